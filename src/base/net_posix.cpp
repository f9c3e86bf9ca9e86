/*
 * Dials, listens and moves bytes over TCP on POSIX systems. A dial resolves the host, gathers the
 * addresses and lets connectEach run connectOne on them in turn; the winning descriptor can then
 * go to tcpConn for reading and writing. Connects, reads and writes share waitFd for their
 * waiting, but only a connect also watches a context there. The listener blocks in accept4
 * instead, and is ended by a flag followed by a shutdown. That flag and each connection's deadline
 * are atomic, because other threads may set them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/net.h"
#include "base/net_internal.h"
#include "base/oserror.h"
#include "base/url.h"

namespace velmora::net {

namespace {

using Clock = std::chrono::steady_clock;

// Keep-alive probes on idle connections, as other clients send them.
constexpr int kKeepAliveSeconds = 60;

int pollMillis(std::optional<SteadyTime> deadline, bool sliced) {
  if (!deadline && !sliced) return -1;
  Duration left = deadline ? *deadline - Clock::now() : Duration::max();
  if (sliced) left = std::min(left, kCancelCheck);
  if (left <= Duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits until fd is ready for `events`. With ctx, returns its error once it
// ends; with a deadline, ErrTimeout once it passes.
Error waitFd(int fd, short events, std::optional<SteadyTime> deadline, const Context* ctx = nullptr) {
  // An interrupted poll or a finished slice comes round again, with the time left computed afresh.
  // The context is looked at before the deadline, so its error wins when both have ended.
  for (;;) {
    if (ctx && ctx->done()) return ctx->err();
    if (deadline && Clock::now() >= *deadline) return ErrTimeout;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, pollMillis(deadline, ctx != nullptr));
    // Errors and hang-ups count as ready too; the caller's next socket call finds out which it
    // was.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return osError("poll", "", errno);
  }
}

// EWOULDBLOCK is EAGAIN on Linux, not everywhere.
bool wouldBlock(int e) { return e == EAGAIN || (EWOULDBLOCK != EAGAIN && e == EWOULDBLOCK); }

// Every call tries at once and waits for the socket only when it would
// block, so that a deadline bounds the wait and wake() ends it.
class TcpConn : public Conn {
 public:
  explicit TcpConn(Fd fd) : fd_(std::move(fd)) {}

  // The deadline matters only once recv would block: bytes already there are returned even after
  // it passed. A result of 0 is the end of the stream.
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::recv(fd_.get(), buf, n, MSG_DONTWAIT);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) return fail(osError("leyendo de la conexión", "", errno));
      if (Error e = waitFd(fd_.get(), POLLIN, deadline())) return fail(e);
    }
  }

  Error write(std::string_view data, size_t& written) override {
    written = 0;
    while (written < data.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the peer closed would raise SIGPIPE, which
      // ends the process by default; this way it is an EPIPE error. A send may take only part: if
      // 60 of 100 bytes go out, the next round offers the other 40.
      ssize_t r = ::send(fd_.get(), data.data() + written, data.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (r >= 0) {
        written += static_cast<size_t>(r);
        continue;
      }
      if (errno == EINTR) continue;
      if (!wouldBlock(errno)) return osError("escribiendo en la conexión", "", errno);
      if (Error e = waitFd(fd_.get(), POLLOUT, deadline())) return e;
    }
    return {};
  }

  Error closeWrite() override {
    if (::shutdown(fd_.get(), SHUT_WR) != 0 && errno != ENOTCONN) return osError("cerrando la conexión", "", errno);
    return {};
  }

  // Only shuts down and leaves the descriptor open, so its number cannot be reused while another
  // thread is still inside a call on it.
  void wake() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  // A wait already in progress keeps the timeout it started with; the new deadline counts from the
  // next call that has to wait.
  void setDeadline(std::optional<SteadyTime> t) override { deadline_ = t.value_or(SteadyTime::max()); }

  bool readable() override {
    pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
    // Any nonzero result counts, a failed poll included, so a connection in doubt is reported as
    // readable.
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  std::optional<SteadyTime> deadline() const {
    auto d = deadline_.load();
    return d == SteadyTime::max() ? std::nullopt : std::optional(d);
  }

  Fd fd_;
  // The maximum time stands for no deadline, which keeps the value a single atomic.
  std::atomic<SteadyTime> deadline_{SteadyTime::max()};
};

void tuneSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int secs = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// Errors read "conectando con <addr>: ..." with the operating system's text
// or the wait's error.
Error connectOne(const Context& ctx, const addrinfo& ai, const std::string& addr, SteadyTime deadline, Fd& out) {
  constexpr std::string_view op = "conectando con";
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) return osError(op, addr, errno);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return osError(op, addr, errno);
    // Becoming writable only says that the attempt ended, not how. SO_ERROR holds the outcome: a
    // refused connect also arrives here as ready, then gives ECONNREFUSED.
    if (Error e = waitFd(fd.get(), POLLOUT, deadline, &ctx)) return errorf("%s %s: %w", op, addr, e);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return osError(op, addr, soerr);
  }
  // Blocking again: the proxy's accepted and dialled sockets behave alike;
  // every call that must not wait says so itself.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  tuneSocket(fd.get());
  // Set only on success; on every earlier return fd closes the half-made socket.
  out = std::move(fd);
  return {};
}

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// What getaddrinfo answered: the list or the failure's text.
struct Answer {
  AddrList list{nullptr, ::freeaddrinfo};
  Error err;
};

Answer getaddrinfoNow(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the system may list the same address once for each type, and each would
  // be tried.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  Answer a;
  // errno carries the reason only for EAI_SYSTEM; other codes have their own text from
  // gai_strerror.
  if (int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); r != 0)
    a.err = r == EAI_SYSTEM ? osError("resolviendo", host, errno)
                            : Error(format("resolviendo %s: %s", host, gai_strerror(r)));
  else
    a.list.reset(list);
  return a;
}

}  // namespace

struct TcpDialer::Lookups : LookupThreads<Answer> {};

std::unique_ptr<Conn> tcpConn(Fd fd) { return std::make_unique<TcpConn>(std::move(fd)); }

TcpDialer::TcpDialer() : lookups_(std::make_unique<Lookups>()) {}
TcpDialer::~TcpDialer() = default;

Result<Fd> TcpDialer::dial(const Context& ctx, const std::string& host, const std::string& port, SteadyTime deadline) {
  Answer found =
      lookup(*lookups_, ctx, host, port, deadline, [](const std::string& h, const std::string& p, bool numeric) {
        return getaddrinfoNow(h, p, numeric ? AI_NUMERICHOST : 0);
      });
  if (found.err) return fail(found.err);
  std::vector<const addrinfo*> addrs;
  // These point into found.list, which has to live until connectEach returns.
  for (const addrinfo* ai = found.list.get(); ai; ai = ai->ai_next) addrs.push_back(ai);
  std::string addr = joinHostPort(host, port);
  // With three addresses and 9 s left, the first gets 3 s; if it fails after 1 s, the second gets
  // half of the remaining 8 s.
  return connectEach(ctx, addrs, addr, deadline, [&](const addrinfo& ai, SteadyTime until, Socket& out) {
    return connectOne(ctx, ai, addr, until, out);
  });
}

struct Listener::Impl {
  Fd fd;
  std::atomic<bool> stopped{false};
};

Listener::Listener(std::unique_ptr<Impl> impl, int port) : impl_(std::move(impl)), port_(port) {}
Listener::~Listener() = default;

Result<std::unique_ptr<Listener>> Listener::loopback() {
  auto impl = std::make_unique<Impl>();
  int port = 0;
  auto fd = listenLoopback(port);
  if (!fd) return fail(fd.error());
  impl->fd = std::move(*fd);
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Listener>(new Listener(std::move(impl), port));
}

Result<Socket> Listener::accept() {
  for (;;) {
    if (impl_->stopped) return fail(ErrStopped);
    Fd conn(::accept4(impl_->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) return conn;
    // Checked again because stop makes the waiting accept4 fail: that failure has to read as
    // ErrStopped, not as a system error. The check above covers calls made after stop.
    if (impl_->stopped) return fail(ErrStopped);
    // A peer that gave up while queued is no fault of the listener, so the next one is waited for.
    if (errno != EINTR && errno != ECONNABORTED) return fail(osError("aceptando en", "127.0.0.1", errno));
  }
}

// Shutting a listening socket down ends a waiting accept.
void Listener::stop() {
  // The flag comes before the shutdown; the other way round, a woken accept could still find it
  // false and report the system's error.
  impl_->stopped = true;
  ::shutdown(impl_->fd.get(), SHUT_RDWR);
}

Result<Fd> listenLoopback(int& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(osError("escuchando en", "127.0.0.1", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), SOMAXCONN) != 0)
    return fail(osError("escuchando en", "127.0.0.1", errno));
  // Binding to port 0 let the system choose, so the real number has to be read back. The caller's
  // port is set only when every step worked.
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return fail(osError("escuchando en", "127.0.0.1", errno));
  port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace velmora::net
