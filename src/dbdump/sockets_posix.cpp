/*
 * Runs non-blocking sockets on poll, with an eventfd beside the socket so that the end of the
 * context interrupts a wait at once. dialServer uses that same wait for its connections, so
 * cancelling also stops a connection attempt. sendSome and recvSome never wait: when they report
 * that nothing moved, the caller goes to socketWaiter::wait and tries again.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/oserror.h"
#include "dbdump/inspect_internal.h"
#include "dbdump/sockets.h"

namespace velmora::dbdump {

namespace {

short pollEvents(short events) {
  return static_cast<short>((events & kReadable ? POLLIN : 0) | (events & kWritable ? POLLOUT : 0) |
                            (events & kUrgent ? POLLPRI : 0));
}

// poll reports POLLHUP, POLLERR and POLLNVAL even when they were not asked for, so kClosed can
// come back from any wait.
short seen(short revents) {
  return static_cast<short>((revents & POLLIN ? kReadable : 0) | (revents & POLLOUT ? kWritable : 0) |
                            (revents & POLLPRI ? kUrgent : 0) |
                            (revents & (POLLHUP | POLLERR | POLLNVAL) ? kClosed : 0));
}

}  // namespace

// The eventfd's counter is never read back, so once written it stays readable and later polls wake
// too.
socketWaiter::socketWaiter(const Context& ctx) : ctx_(ctx), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  reg_ = ctx_.onCancel([fd = wake_.get()] {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });
}

Result<short> socketWaiter::wait(socketHandle s, short events, std::optional<Duration> timeout) {
  // The end is fixed once, so a poll restarted after EINTR waits only for what is left and not the
  // whole timeout again.
  auto until = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  for (;;) {
    if (ctx_.done()) return fail(ctx_.err());
    int ms = -1;
    if (until) {
      // Rounded up: with 0.4 ms left poll gets 1, where 0 would report the timeout early. Without
      // a timeout ms stays -1, which waits indefinitely.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{s, pollEvents(events), 0}, {wake_.get(), POLLIN, 0}};
    int n = ::poll(fds, wake_ ? 2 : 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("poll", "", errno));
    // Looked at before the results, so a context that ended during the poll wins over both a
    // timeout and a ready socket.
    if (ctx_.done()) return fail(ctx_.err());
    if (n == 0) return short{0};
    // When only the eventfd woke the poll, the loop goes round to the context check.
    if (fds[0].revents) return seen(fds[0].revents);
  }
}

Result<net::Socket> dialServer(socketWaiter& w, const std::string& host, int port) {
  addrinfo hints{}, *list = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list); rc != 0)
    return fail(networkFailure(format("no se pudo resolver %s: %s", host, ::gai_strerror(rc)), false));
  // last holds the latest failure and is returned only if no address accepts.
  Error last = networkFailure(format("%s no tiene direcciones", host), false);
  for (addrinfo* a = list; a; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = networkFailure(format("no se pudo conectar a %s:%d: %s", host, port, std::strerror(errno)), false);
      continue;
    }
    auto got = w.wait(fd.get(), kWritable);
    if (!got) {
      // A failed wait, such as an ended context, would fail for the other addresses too, so they
      // are not tried.
      last = got.error();
      break;
    }
    // A refused connection also ends the wait; SO_ERROR tells it from an established one and gives
    // the reason.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) {
      ::freeaddrinfo(list);
      return fd;
    }
    last = networkFailure(format("no se pudo conectar a %s:%d: %s", host, port, std::strerror(soErr)), false);
  }
  ::freeaddrinfo(list);
  return fail(last);
}

Result<size_t> sendSome(socketHandle s, std::string_view data) {
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which by
  // default ends the process.
  ssize_t n = ::send(s, data.data(), data.size(), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN || errno == EINTR) return size_t{0};
  return fail(Error("envío fallido"));
}

Result<std::optional<size_t>> recvSome(socketHandle s, char* buf, size_t n) {
  ssize_t got = ::recv(s, buf, n, 0);
  if (got >= 0) return std::optional(static_cast<size_t>(got));
  // An interrupted call counts as nothing there yet: the caller's wait returns at once if data is
  // ready.
  if (errno == EAGAIN || errno == EINTR) return std::optional<size_t>();
  return fail(Error("conexión cortada"));
}

void shutdownSocket(socketHandle s) {
  // Only the connection ends; the descriptor stays open for its owner to close.
  if (s >= 0) ::shutdown(s, SHUT_RDWR);
}

bool hostResolves(const std::string& host) {
  addrinfo hints{}, *list = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  ::freeaddrinfo(list);
  return true;
}

}  // namespace velmora::dbdump
