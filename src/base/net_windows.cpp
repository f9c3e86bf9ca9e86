// Winsock behind net.h. Reads and writes are overlapped operations waited for
// together with the connection's wake-up event and its deadline, so that one
// thread may read while another writes and neither waits past a wake().
#include <winsock2.h>
// winsock2.h first: these need its types.
#include <mstcpip.h>
#include <mswsock.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "base/format.h"
#include "base/handle_windows.h"
#include "base/net.h"
#include "base/net_internal.h"
#include "base/oserror.h"
#include "base/url.h"
#include "base/wide.h"

namespace velmora::net {

void Socket::reset(Native s) noexcept {
  if (s_ != kNone && s_ != s) ::closesocket(static_cast<SOCKET>(s_));
  s_ = s;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr ULONG kKeepAliveMillis = 60000;

// Winsock is started once for the process and never stopped: sockets may
// outlive any one user of this file.
bool startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

Error wsaError(std::string_view op, std::string_view path, int code = ::WSAGetLastError()) {
  return winError(op, path, static_cast<unsigned long>(code));
}

// Milliseconds to wait for, at most until `deadline` and never past what a
// wait can take; the caller waits again while time is left.
DWORD waitMillis(std::optional<SteadyTime> deadline) {
  if (!deadline) return INFINITE;
  Duration left = *deadline - Clock::now();
  if (left <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(ms, 0x7fffffff));
}

// A new socket that child processes do not inherit, for overlapped use.
Socket newSocket(int family) {
  return Socket(
      ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

bool setBlocking(SOCKET s, bool blocking) {
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(s, FIONBIO, &nonBlocking) == 0;
}

// One overlapped operation at a time per direction: its event, created once.
struct Direction {
  Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

class TcpConn : public Conn {
 public:
  explicit TcpConn(Socket s) : s_(std::move(s)), wake_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (woken_) return size_t{0};  // as a shut-down socket reads
    return transfer(reading_, buf, n, true);
  }

  Error write(std::string_view data, size_t& written) override {
    written = 0;
    while (written < data.size()) {
      if (woken_) return winError("escribiendo en la conexión", "", WSAESHUTDOWN);
      auto n = transfer(writing_, const_cast<char*>(data.data() + written), data.size() - written, false);
      if (!n) return n.error();
      written += *n;
    }
    return {};
  }

  Error closeWrite() override {
    if (::shutdown(sock(), SD_SEND) != 0 && ::WSAGetLastError() != WSAENOTCONN)
      return wsaError("cerrando la conexión", "");
    return {};
  }

  void wake() override {
    woken_ = true;
    ::SetEvent(wake_.get());
    ::shutdown(sock(), SD_BOTH);
  }

  void setDeadline(std::optional<SteadyTime> t) override { deadline_ = t.value_or(SteadyTime::max()); }

  bool readable() override {
    WSAPOLLFD p{sock(), POLLRDNORM, 0};
    return ::WSAPoll(&p, 1, 0) != 0;
  }

 private:
  SOCKET sock() const { return static_cast<SOCKET>(s_.get()); }

  std::optional<SteadyTime> deadline() const {
    auto d = deadline_.load();
    return d == SteadyTime::max() ? std::nullopt : std::optional(d);
  }

  // Starts the operation and waits for it, the wake-up or the deadline; a
  // cancelled operation is waited for before its buffer is given back.
  Result<size_t> transfer(Direction& dir, char* buf, size_t n, bool reading) {
    const std::string_view op = reading ? "leyendo de la conexión" : "escribiendo en la conexión";
    if (!dir.event || !wake_) return fail(winError(op, "", ERROR_INVALID_HANDLE));
    OVERLAPPED ov{};
    ov.hEvent = dir.event.get();
    ::ResetEvent(ov.hEvent);
    WSABUF b{static_cast<ULONG>(std::min<size_t>(n, 1u << 30)), buf};
    DWORD flags = 0;
    int r = reading ? ::WSARecv(sock(), &b, 1, nullptr, &flags, &ov, nullptr)
                    : ::WSASend(sock(), &b, 1, nullptr, 0, &ov, nullptr);
    if (r != 0 && ::WSAGetLastError() != WSA_IO_PENDING) return fail(wsaError(op, ""));
    bool timedOut = false;
    for (;;) {
      HANDLE waits[2] = {ov.hEvent, wake_.get()};
      DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, waitMillis(deadline()));
      if (w == WAIT_OBJECT_0) break;
      if (w == WAIT_TIMEOUT) {
        auto d = deadline();
        if (d && Clock::now() < *d) continue;  // the wait was shorter than the time left
        timedOut = true;
      }
      ::CancelIoEx(reinterpret_cast<HANDLE>(sock()), &ov);
      break;
    }
    DWORD done = 0;
    if (::WSAGetOverlappedResult(sock(), &ov, &done, TRUE, &flags)) return static_cast<size_t>(done);
    int e = ::WSAGetLastError();
    if (e == WSA_OPERATION_ABORTED) {
      if (timedOut) return fail(ErrTimeout);
      if (reading) return size_t{0};
      return fail(winError(op, "", WSAESHUTDOWN));
    }
    return fail(wsaError(op, "", e));
  }

  Socket s_;
  Handle wake_;
  std::atomic<bool> woken_{false};
  Direction reading_, writing_;
  std::atomic<SteadyTime> deadline_{SteadyTime::max()};
};

void tuneSocket(SOCKET s) {
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  // Keep-alive probes on idle connections, as other clients send them; this
  // form works on every Windows version.
  tcp_keepalive ka{1, kKeepAliveMillis, kKeepAliveMillis};
  DWORD got = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr);
}

// Waits until a non-blocking connect ends, in slices that look at ctx.
Error waitConnected(SOCKET s, SteadyTime deadline, const Context& ctx) {
  for (;;) {
    if (ctx.done()) return ctx.err();
    Duration left = deadline - Clock::now();
    if (left <= Duration::zero()) return ErrTimeout;
    auto slice = std::chrono::duration_cast<std::chrono::microseconds>(std::min(left, kCancelCheck));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval tv{0, static_cast<long>(slice.count())};
    int r = ::select(0, nullptr, &writable, &failed, &tv);
    if (r > 0) return {};
    if (r < 0) return wsaError("select", "");
  }
}

// Errors read "conectando con <addr>: ..." with the system's text or the
// wait's error.
Error connectOne(const Context& ctx, const ADDRINFOW& ai, const std::string& addr, SteadyTime deadline, Socket& out) {
  constexpr std::string_view op = "conectando con";
  Socket s = newSocket(ai.ai_family);
  if (!s) return wsaError(op, addr);
  SOCKET raw = static_cast<SOCKET>(s.get());
  if (!setBlocking(raw, false)) return wsaError(op, addr);
  if (::connect(raw, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return wsaError(op, addr);
    if (Error e = waitConnected(raw, deadline, ctx)) return errorf("%s %s: %w", op, addr, e);
    int soerr = 0;
    int len = sizeof soerr;
    if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soerr), &len) != 0)
      soerr = ::WSAGetLastError();
    if (soerr != 0) return wsaError(op, addr, soerr);
  }
  // Blocking again, like the accepted sockets; overlapped calls never wait.
  if (!setBlocking(raw, true)) return wsaError(op, addr);
  tuneSocket(raw);
  out = std::move(s);
  return {};
}

using AddrList = std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)>;

struct Answer {
  AddrList list{nullptr, ::FreeAddrInfoW};
  Error err;
};

// The wide call: a host name that is not ASCII is looked up as written.
Answer getaddrinfoNow(const std::string& host, const std::string& port, int flags) {
  Answer a;
  if (!startWinsock()) {
    a.err = wsaError("resolviendo", host);
    return a;
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  ADDRINFOW* list = nullptr;
  if (int r = ::GetAddrInfoW(widen(host).c_str(), widen(port).c_str(), &hints, &list); r != 0)
    a.err = wsaError("resolviendo", host, r);
  else
    a.list.reset(list);
  return a;
}

}  // namespace

struct TcpDialer::Lookups : LookupThreads<Answer> {};

std::unique_ptr<Conn> tcpConn(Socket s) { return std::make_unique<TcpConn>(std::move(s)); }

TcpDialer::TcpDialer() : lookups_(std::make_unique<Lookups>()) {}
TcpDialer::~TcpDialer() = default;

Result<Socket> TcpDialer::dial(const Context& ctx, const std::string& host, const std::string& port,
                               SteadyTime deadline) {
  Answer found =
      lookup(*lookups_, ctx, host, port, deadline, [](const std::string& h, const std::string& p, bool numeric) {
        return getaddrinfoNow(h, p, numeric ? AI_NUMERICHOST : 0);
      });
  if (found.err) return fail(found.err);
  std::vector<const ADDRINFOW*> addrs;
  for (const ADDRINFOW* ai = found.list.get(); ai; ai = ai->ai_next) addrs.push_back(ai);
  std::string addr = joinHostPort(host, port);
  return connectEach(ctx, addrs, addr, deadline, [&](const ADDRINFOW& ai, SteadyTime until, Socket& out) {
    return connectOne(ctx, ai, addr, until, out);
  });
}

Result<Socket> listenLoopback(int& port) {
  constexpr std::string_view op = "escuchando en";
  if (!startWinsock()) return fail(wsaError(op, "127.0.0.1"));
  Socket s = newSocket(AF_INET);
  if (!s) return fail(wsaError(op, "127.0.0.1"));
  SOCKET raw = static_cast<SOCKET>(s.get());
  // No other program may take the port over while it is ours.
  BOOL one = TRUE;
  ::setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(raw, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(raw, SOMAXCONN) != 0)
    return fail(wsaError(op, "127.0.0.1"));
  int len = sizeof sa;
  if (::getsockname(raw, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return fail(wsaError(op, "127.0.0.1"));
  port = ntohs(sa.sin_port);
  return s;
}

// Connections come through overlapped AcceptEx calls, waited for together
// with `stopped`. An accept after an FD_ACCEPT event stalls under Wine: when
// an accept takes a connection before its event is posted, the event stays
// recorded, a failed accept does not re-arm it, and later arrivals go
// unreported.
struct Listener::Impl {
  Socket s;
  LPFN_ACCEPTEX acceptEx = nullptr;
  Handle done{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Handle stopped{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> stopping{false};
};

Listener::Listener(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::loopback() {
  auto impl = std::make_unique<Impl>();
  int port = 0;
  auto s = listenLoopback(port);
  if (!s) return fail(s.error());
  impl->s = std::move(*s);
  GUID id = WSAID_ACCEPTEX;
  DWORD got = 0;
  if (!impl->done || !impl->stopped ||
      ::WSAIoctl(static_cast<SOCKET>(impl->s.get()), SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id,
                 &impl->acceptEx, sizeof impl->acceptEx, &got, nullptr, nullptr) != 0)
    return fail(wsaError("escuchando en", "127.0.0.1"));
  return std::unique_ptr<Listener>(new Listener(std::move(impl), port));
}

Result<Socket> Listener::accept() {
  constexpr std::string_view op = "aceptando en";
  SOCKET ls = static_cast<SOCKET>(impl_->s.get());
  // AcceptEx writes both addresses here, each with 16 bytes to spare.
  constexpr DWORD kAddrSpace = sizeof(sockaddr_in6) + 16;
  char addrs[2 * kAddrSpace];
  for (;;) {
    if (impl_->stopping) return fail(ErrStopped);
    Socket conn = newSocket(AF_INET);
    if (!conn) return fail(wsaError(op, "127.0.0.1"));
    SOCKET c = static_cast<SOCKET>(conn.get());
    OVERLAPPED ov{};
    ov.hEvent = impl_->done.get();
    ::ResetEvent(ov.hEvent);
    DWORD n = 0;
    if (!impl_->acceptEx(ls, c, addrs, 0, kAddrSpace, kAddrSpace, &n, &ov) && ::WSAGetLastError() != ERROR_IO_PENDING)
      return fail(wsaError(op, "127.0.0.1"));
    HANDLE waits[2] = {ov.hEvent, impl_->stopped.get()};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
      ::CancelIoEx(reinterpret_cast<HANDLE>(ls), &ov);
    DWORD flags = 0;
    // Waited for in every case: the call owns ov and addrs until it ends.
    bool ok = ::WSAGetOverlappedResult(ls, &ov, &n, TRUE, &flags);
    int e = ok ? 0 : ::WSAGetLastError();
    if (impl_->stopping) return fail(ErrStopped);
    if (ok) {
      // Without the listener's context shutdown and getpeername fail on it.
      if (::setsockopt(c, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<const char*>(&ls), sizeof ls) != 0)
        return fail(wsaError(op, "127.0.0.1"));
      return conn;
    }
    // A peer that gave up before it was taken, or an arrival another call
    // took first: the next one is waited for.
    if (e != WSAECONNRESET && e != WSAEWOULDBLOCK) return fail(wsaError(op, "127.0.0.1", e));
  }
}

void Listener::stop() {
  impl_->stopping = true;
  ::SetEvent(impl_->stopped.get());
}

}  // namespace velmora::net
