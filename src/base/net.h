// Sockets for the HTTP client and the local proxy: byte streams that one
// thread may read while another writes, with a deadline and a wake-up from
// any thread; TCP dialling whose name lookup and connect give up when the
// caller's context ends or its deadline passes; loopback listening.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace velmora::net {

#ifdef _WIN32
// An owned Windows socket, closed with closesocket when its owner goes; moved
// but never copied. Like Fd otherwise.
class Socket {
 public:
  using Native = std::uintptr_t;  // SOCKET
  static constexpr Native kNone = ~Native(0);

  Socket() = default;
  explicit Socket(Native s) noexcept : s_(s) {}
  Socket(Socket&& o) noexcept : s_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  Native get() const { return s_; }
  explicit operator bool() const { return s_ != kNone; }
  [[nodiscard]] Native release() noexcept {
    Native s = s_;
    s_ = kNone;
    return s;
  }
  void reset(Native s = kNone) noexcept;

 private:
  Native s_ = kNone;
};
#else
// A socket is a file descriptor.
using Socket = Fd;
#endif

// A byte stream. One thread may read while another writes; wake may be
// called from any thread at any time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Bytes read into buf; 0 at the end of the stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
  // Writes all of data; `written` counts what went out, also on failure.
  virtual Error write(std::string_view data, size_t& written) = 0;
  // Ends the sending side: the peer reads the end of the stream.
  virtual Error closeWrite() = 0;
  // Shuts the connection down without releasing it: blocked reads and
  // writes on other threads return soon.
  virtual void wake() = 0;
  // Reads and writes fail with ErrTimeout once this moment passed; none:
  // they wait as long as it takes.
  virtual void setDeadline(std::optional<SteadyTime> t) = 0;
  // True when a read would return at once (bytes, the end of the stream or
  // a failure). For a kept connection waiting for its next request any of
  // these means it cannot be used. TLS records that carry no data (session
  // tickets) are taken in and do not count. Not while another thread reads.
  virtual bool readable() = 0;
};

// A plain TCP connection.
std::unique_ptr<Conn> tcpConn(Socket s);

// A Conn that forwards to `c`, which must outlive it.
std::unique_ptr<Conn> borrow(Conn& c);

// Reads return `buffered` first, then what `inner` reads; everything else
// goes to `inner`.
std::unique_ptr<Conn> bufferedConn(std::unique_ptr<Conn> inner, std::string buffered);

// The error reads and writes give when their deadline passed.
extern const Error ErrTimeout;

// Opens a TCP connection to host:port before `deadline`; fails as soon as
// ctx ends.
using TcpDial = std::function<Result<Socket>(const Context& ctx, const std::string& host, const std::string& port,
                                             SteadyTime deadline)>;

// The system's resolver and TCP connect. A name lookup that the caller stops
// waiting for (its context ended, its deadline passed) finishes on its own
// thread, which the next dial or the destructor joins: the destructor may
// wait for the resolver's own time limit. Addresses are tried in turn, each
// with an equal share of the time left (at least 2 s). Safe for concurrent
// use.
class TcpDialer {
 public:
  TcpDialer();
  ~TcpDialer();
  TcpDialer(const TcpDialer&) = delete;
  TcpDialer& operator=(const TcpDialer&) = delete;

  // Errors read "resolviendo <host>: ..." or "conectando con <addr>: ...".
  Result<Socket> dial(const Context& ctx, const std::string& host, const std::string& port, SteadyTime deadline);

 private:
  struct Lookups;
  std::unique_ptr<Lookups> lookups_;
};

// A listening socket on 127.0.0.1 with a port chosen by the system.
Result<Socket> listenLoopback(int& port);

// A listening socket on 127.0.0.1 whose accept another thread can end.
// accept is for one thread at a time; stop for any thread at any time.
class Listener {
 public:
  // Listens at once, on a port the system chooses.
  static Result<std::unique_ptr<Listener>> loopback();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // The next connection, a blocking socket; ErrStopped once stop was called.
  Result<Socket> accept();
  // Ends a waiting accept and every later one.
  void stop();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

// What Listener::accept gives once stopped.
extern const Error ErrStopped;

}  // namespace velmora::net
