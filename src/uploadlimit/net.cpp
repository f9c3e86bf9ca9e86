/*
 * Opens, wraps and secures sockets behind one byte-stream interface. dialTCP yields a blocking
 * descriptor that suits tcpConn, whose reads and writes block in the kernel; TlsClient::handshake
 * makes its descriptor non-blocking and drives OpenSSL through a custom BIO. Waits that have a
 * time limit or a context go through waitFd, which polls in rounds. Read deadlines are atomics, so
 * one thread can set them while another reads. A TLS session also needs a mutex, because reader
 * and writer share one SSL object.
 */
#include "uploadlimit/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/format.h"
#include "base/oserror.h"
#include "uploadlimit/url.h"

namespace velmora::uploadlimit::net {

// The extern declaration in the header gives this external linkage; const alone would keep it
// local to this file.
const Error ErrTimeout("tiempo de espera agotado");

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How often waits that cannot be woken otherwise look at their context.
constexpr Duration kCancelCheck = 50ms;

// Turns the time left into poll's argument: -1 waits without end, 0 only looks. A sliced wait is
// cut to 50 ms, so 120 ms left becomes rounds of about 50, 50 and 20.
int pollMillis(std::optional<SteadyTime> deadline, bool sliced) {
  if (!deadline && !sliced) return -1;
  Duration left = deadline ? *deadline - Clock::now() : Duration::max();
  if (sliced) left = std::min(left, kCancelCheck);
  if (left <= Duration::zero()) return 0;
  // Rounds up, so 0.4 ms left becomes 1. Rounding down would give 0 and keep waitFd spinning until
  // the deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Waits until fd is ready for `events`. With ctx, returns its error once it
// ends; with a deadline, ErrTimeout once it passes.
Error waitFd(int fd, short events, std::optional<SteadyTime> deadline, const Context* ctx = nullptr) {
  for (;;) {
    // The context is tested first: when it has ended and the deadline has passed too, the caller
    // gets the context's error, not ErrTimeout.
    if (ctx && ctx->done()) return ctx->err();
    if (deadline && Clock::now() >= *deadline) return ErrTimeout;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, pollMillis(deadline, ctx != nullptr));
    // This includes POLLERR and POLLHUP, which poll reports unasked; the caller's next socket call
    // then finds the real outcome. A result of 0 means the slice or the deadline ran out, and the
    // next round tells which.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return osError("poll", "", errno);
  }
}

// Needs a blocking descriptor: without a read deadline, recv and send do the waiting themselves,
// and EAGAIN would count as a failure here.
class TcpConn : public Conn {
 public:
  explicit TcpConn(Fd fd) : fd_(std::move(fd)) {}

  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      // Read anew on each round. A deadline set while recv is already blocked does not interrupt
      // that recv.
      if (auto d = deadline_.load(); d != SteadyTime::max())
        if (Error e = waitFd(fd_.get(), POLLIN, d)) return fail(e);
      ssize_t r = ::recv(fd_.get(), buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return fail(osError("leyendo de la conexión", "", errno));
    }
  }

  Error write(std::string_view data, size_t& written) override {
    written = 0;
    while (written < data.size()) {
      // send may take less than it was given, so each round goes on from written. MSG_NOSIGNAL
      // turns a write to a closed connection into EPIPE; SIGPIPE would by default end the process.
      ssize_t r = ::send(fd_.get(), data.data() + written, data.size() - written, MSG_NOSIGNAL);
      if (r >= 0) {
        written += static_cast<size_t>(r);
      } else if (errno != EINTR) {
        return osError("escribiendo en la conexión", "", errno);
      }
    }
    return {};
  }

  Error closeWrite() override {
    // ENOTCONN means the connection is already gone, so there is no sending side left to end.
    if (::shutdown(fd_.get(), SHUT_WR) != 0 && errno != ENOTCONN) return osError("cerrando la conexión", "", errno);
    return {};
  }

  // shutdown, unlike close, keeps the descriptor number taken, so a thread still inside recv or
  // send cannot land on a new socket with the same number.
  void wake() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  void setReadDeadline(std::optional<SteadyTime> t) override { deadline_ = t.value_or(SteadyTime::max()); }

 private:
  Fd fd_;
  // SteadyTime::max() stands for no deadline, which lets a single atomic hold both cases.
  std::atomic<SteadyTime> deadline_{SteadyTime::max()};
};

// Replays bytes that were already taken from the stream. With 10 bytes buffered and reads of 4,
// the results are 4, 4 and 2, and the next read goes to inner_. One call never mixes both sources,
// so it does not block while it still has bytes to give. Only read touches buffered_ and pos_, so
// with a single reading thread they need no lock.
class BufferedConn : public Conn {
 public:
  BufferedConn(std::unique_ptr<Conn> inner, std::string buffered)
      : inner_(std::move(inner)), buffered_(std::move(buffered)) {}

  Result<size_t> read(char* buf, size_t n) override {
    if (pos_ < buffered_.size()) {
      size_t k = std::min(n, buffered_.size() - pos_);
      std::memcpy(buf, buffered_.data() + pos_, k);
      pos_ += k;
      // Swapping with an empty string releases the memory, which clear() need not do.
      if (pos_ == buffered_.size()) std::string().swap(buffered_), pos_ = 0;
      return k;
    }
    return inner_->read(buf, n);
  }
  Error write(std::string_view data, size_t& written) override { return inner_->write(data, written); }
  Error closeWrite() override { return inner_->closeWrite(); }
  void wake() override { inner_->wake(); }
  void setReadDeadline(std::optional<SteadyTime> t) override { inner_->setReadDeadline(t); }

 private:
  std::unique_ptr<Conn> inner_;
  std::string buffered_;
  size_t pos_ = 0;
};

// For code that wants to own a Conn when the real owner is elsewhere: destroying this wrapper
// leaves c_ open.
class Borrowed : public Conn {
 public:
  explicit Borrowed(Conn& c) : c_(c) {}
  Result<size_t> read(char* buf, size_t n) override { return c_.read(buf, n); }
  Error write(std::string_view data, size_t& written) override { return c_.write(data, written); }
  Error closeWrite() override { return c_.closeWrite(); }
  void wake() override { c_.wake(); }
  void setReadDeadline(std::optional<SteadyTime> t) override { c_.setReadDeadline(t); }

 private:
  Conn& c_;
};

// A socket BIO that never raises SIGPIPE: OpenSSL's own writes with write(2).
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// A call to repeat. EWOULDBLOCK is EAGAIN on Linux, not everywhere.
bool tryAgain(int err) {
  if (err == EAGAIN || err == EINTR) return true;
  return EWOULDBLOCK != EAGAIN && err == EWOULDBLOCK;
}

// The retry flag is what makes SSL_get_error answer WANT_WRITE instead of a hard failure. It is
// cleared first, because a flag left from an earlier call would make a real error look repeatable.
int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(bioFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && tryAgain(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(bioFd(b), data, static_cast<size_t>(len), 0);
  if (n < 0 && tryAgain(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// Nothing is buffered here, so a flush succeeds at once. The handshake flushes its BIO and would
// fail on a 0.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// A BIO that is not marked as initialised refuses reads and writes.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Takes the oldest error of this thread's queue and drops the rest, so that nothing stale is
// blamed on a later call.
std::string tlsErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "error de TLS";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// TLS over a non-blocking socket. OpenSSL does not allow two threads in one
// session at once, so every call into it holds mu_ while the waits for the
// socket happen outside it.
class TlsConn : public Conn {
 public:
  TlsConn(Fd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}
  // Frees the session and its BIO first. The BIO has no destroy callback and leaves the socket
  // alone; fd_ is released afterwards as a member.
  ~TlsConn() override { SSL_free(ssl_); }

  // The handshake, before the connection is shared.
  Error connect(const Context& ctx) {
    for (;;) {
      int r = SSL_connect(ssl_);
      if (r == 1) return {};
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (Error e = waitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx.deadline(), &ctx)) return e;
        continue;
      }
      // A rejected certificate also ends SSL_connect with a general error, so the verification
      // result is asked first to give the more exact text.
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) return Error(format("certificado no válido: %s", X509_verify_cert_error_string(verify)));
      return Error(format("negociando TLS: %s", tlsErrorText()));
    }
  }

  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      int r, err;
      {
        std::lock_guard l(mu_);
        // SSL_read takes an int, so larger requests are clamped; the caller just gets a shorter
        // read.
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT32_MAX)));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        // SSL_get_error also looks at the thread's error queue, so leftovers could distort the
        // result of the next call on this thread.
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) ERR_clear_error();
      }
      if (r > 0) return static_cast<size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return fail(Error("leyendo de la conexión TLS: se cortó"));
      auto d = deadline_.load();
      // OpenSSL names the direction it needs, and a read may have to send first. mu_ is free
      // during the wait, so the writing thread can go on.
      if (Error e = waitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                           d == SteadyTime::max() ? std::nullopt : std::optional(d)))
        return fail(e);
    }
  }

  Error write(std::string_view data, size_t& written) override {
    written = 0;
    while (written < data.size()) {
      int r, err;
      {
        std::lock_guard l(mu_);
        // After a WANT result the loop comes back with the same data and length, since written has
        // not moved; OpenSSL requires this of a repeated write.
        r = SSL_write(ssl_, data.data() + written,
                      static_cast<int>(std::min<size_t>(data.size() - written, INT32_MAX)));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) ERR_clear_error();
      }
      if (r > 0) {
        written += static_cast<size_t>(r);
        continue;
      }
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return Error("escribiendo en la conexión TLS: se cortó");
      if (Error e = waitFd(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, std::nullopt)) return e;
    }
    return {};
  }

  Error closeWrite() override {
    std::lock_guard l(mu_);
    SSL_shutdown(ssl_);  // sends close_notify; the answer is not awaited
    ERR_clear_error();
    return {};
  }

  // Touches the socket and not ssl_, so it needs no mu_. A poll blocked on the socket returns, and
  // the next SSL call sees the end.
  void wake() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  void setReadDeadline(std::optional<SteadyTime> t) override { deadline_ = t.value_or(SteadyTime::max()); }

 private:
  Fd fd_;
  std::mutex mu_;
  SSL* ssl_;  // guarded by mu_ once shared
  std::atomic<SteadyTime> deadline_{SteadyTime::max()};
};

// Errors read "conectando con <addr>: ..." with the operating system's text
// or the wait's error.
Error connectOne(const Context& ctx, const addrinfo& ai, const std::string& addr, SteadyTime deadline, Fd& out) {
  constexpr std::string_view op = "conectando con";
  // Non-blocking only so that waitFd can end the attempt on the deadline or the context; a
  // blocking connect would follow the kernel's own time-out.
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) return osError(op, addr, errno);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return osError(op, addr, errno);
    if (Error e = waitFd(fd.get(), POLLOUT, deadline, &ctx)) return errorf("%s %s: %w", op, addr, e);
    // Writable only says that the attempt is over. SO_ERROR tells whether it succeeded, and a
    // refused connection shows up here.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return osError(op, addr, soerr);
  }
  // Back to blocking mode, which TcpConn depends on.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  out = std::move(fd);
  return {};
}

}  // namespace

std::unique_ptr<Conn> tcpConn(Fd fd) { return std::make_unique<TcpConn>(std::move(fd)); }

std::unique_ptr<Conn> borrow(Conn& c) { return std::make_unique<Borrowed>(c); }

std::unique_ptr<Conn> bufferedConn(std::unique_ptr<Conn> inner, std::string buffered) {
  if (buffered.empty()) return inner;
  return std::make_unique<BufferedConn>(std::move(inner), std::move(buffered));
}

Result<Fd> dialTCP(const Context& ctx, const std::string& host, const std::string& port, Duration timeout) {
  std::string addr = joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int r = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); r != 0)
    return fail(r == EAI_SYSTEM ? osError("resolviendo", host, errno)
                                : Error(format("resolviendo %s: %s", host, gai_strerror(r))));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  // One deadline serves all addresses: with a timeout of 30 s, a first address that takes 20
  // leaves 10 for the next. An earlier deadline in ctx wins.
  SteadyTime deadline = Clock::now() + timeout;
  if (auto d = ctx.deadline()) deadline = std::min(deadline, *d);
  Error last;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Fd fd;
    last = connectOne(ctx, *ai, addr, deadline, fd);
    if (!last) return fd;
    // Further addresses would fail at once, and their error would replace the one that tells what
    // happened.
    if (ctx.done() || Clock::now() >= deadline) break;
  }
  return fail(last);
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
  // Binding to port 0 lets the system choose; getsockname is the way to learn which port it took.
  socklen_t len = sizeof sa;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return fail(osError("escuchando en", "127.0.0.1", errno));
  port = ntohs(sa.sin_port);
  return fd;
}

// Connections made by handshake must be gone by now: an SSL keeps its own reference to the
// context, but a BIO holds a plain pointer to its method.
TlsClient::~TlsClient() {
  SSL_CTX_free(ctx_);
  BIO_meth_free(bio_);
}

// Holds mu_ while building, so concurrent first handshakes wait and share one result. A failure
// stores nothing, and the next call tries again.
Result<std::pair<SSL_CTX*, BIO_METHOD*>> TlsClient::context() {
  std::lock_guard l(mu_);
  if (ctx_) return std::pair(ctx_, bio_);
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) return fail(Error(format("preparando TLS: %s", tlsErrorText())));
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  // Partial writes let SSL_write return after each record, so `written` in TlsConn::write keeps up
  // with what went out.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_default_verify_paths(c) != 1) {
    SSL_CTX_free(c);
    return fail(Error(format("leyendo los certificados del sistema: %s", tlsErrorText())));
  }
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velmora socket");
  if (!m) {
    SSL_CTX_free(c);
    return fail(Error(format("preparando TLS: %s", tlsErrorText())));
  }
  BIO_meth_set_write(m, bioWrite);
  BIO_meth_set_read(m, bioRead);
  BIO_meth_set_ctrl(m, bioCtrl);
  BIO_meth_set_create(m, bioCreate);
  // Stored only once both parts exist, so a non-null ctx_ implies a usable bio_.
  ctx_ = c;
  bio_ = m;
  return std::pair(ctx_, bio_);
}

Result<std::unique_ptr<Conn>> TlsClient::handshake(const Context& ctx, Fd fd, const std::string& serverName) {
  auto c = context();
  if (!c) return fail(c.error());
  auto [sslCtx, bioMethod] = *c;
  SSL* ssl = SSL_new(sslCtx);
  if (!ssl) return fail(Error(format("preparando TLS: %s", tlsErrorText())));
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  BIO* bio = BIO_new(bioMethod);
  if (!bio) {
    SSL_free(ssl);
    return fail(Error(format("preparando TLS: %s", tlsErrorText())));
  }
  // The BIO keeps just the number, which stays valid when the Fd moves into TlsConn below.
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd.get())));
  // Passing the same BIO for both directions hands over a single reference; from here SSL_free
  // releases it.
  SSL_set_bio(ssl, bio, bio);
  auto conn = std::make_unique<TlsConn>(std::move(fd), ssl);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  unsigned char ip[16];
  bool literal = inet_pton(AF_INET, serverName.c_str(), ip) == 1 || inet_pton(AF_INET6, serverName.c_str(), ip) == 1;
  // An address is matched against the certificate's IP entries and sent without SNI, which allows
  // only host names. For a name, partial wildcards such as "f*.example.com" are refused. All this
  // must be set before connect runs the handshake.
  if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
  }
  if (Error e = conn->connect(ctx)) return fail(e);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace velmora::uploadlimit::net
