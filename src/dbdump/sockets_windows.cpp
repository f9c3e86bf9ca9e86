/*
 * Runs non-blocking Winsock sockets on WSAPoll, in short slices so that the end of the context is
 * noticed between them. dialServer starts Winsock, resolves the name and tries the addresses in
 * turn, using the same sliced wait for each connection. sendSome and recvSome make one call each
 * and report when it would block, leaving the waiting to the caller.
 */
#include <winsock2.h>
// winsock2.h first: ws2tcpip.h needs its types.
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "dbdump/inspect_internal.h"
#include "dbdump/sockets.h"

namespace velmora::dbdump {

namespace {

using Clock = std::chrono::steady_clock;

// WSAPoll cannot wait for an event beside the socket: a wait looks at its
// context this often.
constexpr auto kCancelCheck = std::chrono::milliseconds(50);

// Once for the process and never stopped; the client libraries start it for
// themselves too.
bool startWinsock() {
  // The static's initializer runs once even with several threads calling, and its result is kept:
  // a failed start is not tried again.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// The system's words for a Winsock error.
std::string wsaText(int code) {
  std::string text = winError("socket", "", static_cast<unsigned long>(code)).text();
  // Drops everything through the first ": " of winError's text, since the callers put their own
  // words before it.
  return text.substr(text.find(": ") + 2);
}

}  // namespace

socketWaiter::socketWaiter(const Context& ctx) : ctx_(ctx) {}

Result<short> socketWaiter::wait(socketHandle s, short events, std::optional<Duration> timeout) {
  auto until = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  // WSAPoll refuses POLLPRI; urgent data is never waited for here.
  const SHORT want = static_cast<SHORT>((events & kReadable ? POLLRDNORM : 0) | (events & kWritable ? POLLWRNORM : 0));
  for (;;) {
    if (ctx_.done()) return fail(ctx_.err());
    // A slice never outlasts the timeout: 120 ms are waited as 50, 50 and about 20, and the next
    // pass finds nothing left and returns 0. Without a timeout the slices go on until an event or
    // the end of the context.
    auto slice = std::chrono::milliseconds(kCancelCheck);
    if (until) {
      // Rounded up, so that a remaining fraction of a millisecond is still waited for and not
      // taken as the end.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
      if (left.count() <= 0) return short{0};
      slice = std::min(slice, left);
    }
    WSAPOLLFD fd{static_cast<SOCKET>(s), want, 0};
    int n = ::WSAPoll(&fd, 1, static_cast<INT>(slice.count()));
    if (n == SOCKET_ERROR) return fail(winError("WSAPoll", "", static_cast<unsigned long>(::WSAGetLastError())));
    // Checked before the events, so an ended context wins even when the socket became ready in the
    // same slice.
    if (ctx_.done()) return fail(ctx_.err());
    // The end of a slice is not the caller's timeout; only the check above decides that.
    if (n == 0 || fd.revents == 0) continue;
    return static_cast<short>((fd.revents & POLLRDNORM ? kReadable : 0) | (fd.revents & POLLWRNORM ? kWritable : 0) |
                              (fd.revents & (POLLHUP | POLLERR | POLLNVAL) ? kClosed : 0));
  }
}

Result<net::Socket> dialServer(socketWaiter& w, const std::string& host, int port) {
  if (!startWinsock()) return fail(networkFailure("no se pudo iniciar Winsock", false));
  ADDRINFOW hints{}, *list = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  std::wstring service = std::to_wstring(port);
  if (int rc = ::GetAddrInfoW(widen(host).c_str(), service.c_str(), &hints, &list); rc != 0)
    return fail(networkFailure(format("no se pudo resolver %s: %s", host, wsaText(rc)), false));
  Error last = networkFailure(format("%s no tiene direcciones", host), false);
  for (ADDRINFOW* a = list; a; a = a->ai_next) {
    // The handle is not inheritable, so programs started by this process do not hold the
    // connection open.
    net::Socket s(::WSASocketW(a->ai_family, a->ai_socktype, a->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
    if (!s) continue;
    u_long nonBlocking = 1;
    SOCKET raw = static_cast<SOCKET>(s.get());
    // Set before connect, which then returns at once with WSAEWOULDBLOCK and leaves the waiting to
    // w, where the context can end it.
    if (::ioctlsocket(raw, FIONBIO, &nonBlocking) != 0) continue;
    if (::connect(raw, a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
      last = networkFailure(format("no se pudo conectar a %s:%d: %s", host, port, wsaText(::WSAGetLastError())), false);
      continue;
    }
    auto got = w.wait(s.get(), kWritable);
    if (!got) {
      // The wait itself failed, for instance because the context ended, so the remaining addresses
      // are skipped.
      last = got.error();
      break;
    }
    int soErr = 0;
    int len = sizeof soErr;
    // The wait also ends on kClosed alone, so a connection counts as made only when SO_ERROR is
    // clear and the socket is writable.
    if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) == 0 && soErr == 0 &&
        (*got & kWritable)) {
      ::FreeAddrInfoW(list);
      return s;
    }
    last = networkFailure(format("no se pudo conectar a %s:%d: %s", host, port, wsaText(soErr)), false);
  }
  ::FreeAddrInfoW(list);
  return fail(last);
}

Result<size_t> sendSome(socketHandle s, std::string_view data) {
  // Winsock takes the length as an int, so a call offers at most 1 MiB; 3 MiB need three calls or
  // more, and the caller advances by the count returned.
  int n = ::send(static_cast<SOCKET>(s), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), 0);
  if (n >= 0) return static_cast<size_t>(n);
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return size_t{0};
  return fail(Error("envío fallido"));
}

Result<std::optional<size_t>> recvSome(socketHandle s, char* buf, size_t n) {
  // The same 1 MiB limit applies here, so a larger buffer may be filled only in part; readExact
  // keeps asking until it has everything.
  int got = ::recv(static_cast<SOCKET>(s), buf, static_cast<int>(std::min<size_t>(n, 1 << 20)), 0);
  if (got >= 0) return std::optional(static_cast<size_t>(got));
  if (::WSAGetLastError() == WSAEWOULDBLOCK) return std::optional<size_t>();
  return fail(Error("conexión cortada"));
}

void shutdownSocket(socketHandle s) {
  // Ends the traffic without closing the handle, which stays with its owner.
  if (static_cast<SOCKET>(s) != INVALID_SOCKET) ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

bool hostResolves(const std::string& host) {
  // This may be the first socket call of the process, and GetAddrInfoW fails until Winsock has
  // started.
  if (!startWinsock()) return false;
  ADDRINFOW hints{}, *list = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::GetAddrInfoW(widen(host).c_str(), nullptr, &hints, &list) != 0) return false;
  ::FreeAddrInfoW(list);
  return true;
}

}  // namespace velmora::dbdump
