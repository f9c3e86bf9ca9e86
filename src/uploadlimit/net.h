// Sockets for the local proxy: connections that two threads may read and
// write at once, loopback listening, timed dialing and TLS towards upstream
// proxies.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_method_st BIO_METHOD;

namespace velmora::uploadlimit::net {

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
  // Reads fail with a time-out error after this moment; none: wait forever.
  virtual void setReadDeadline(std::optional<SteadyTime> t) = 0;
};

// A plain TCP connection.
std::unique_ptr<Conn> tcpConn(Fd fd);

// A Conn that forwards to `c`, which must outlive it.
std::unique_ptr<Conn> borrow(Conn& c);

// Reads return `buffered` first, then what `inner` reads; everything else
// goes to `inner`.
std::unique_ptr<Conn> bufferedConn(std::unique_ptr<Conn> inner, std::string buffered);

// The error reads give when their deadline passed.
extern const Error ErrTimeout;

// Connects to host:port, trying each address in turn, until `timeout`
// passes or ctx ends.
Result<Fd> dialTCP(const Context& ctx, const std::string& host, const std::string& port, Duration timeout);

// A listening socket on 127.0.0.1 with a port chosen by the system.
Result<Fd> listenLoopback(int& port);

// TLS client settings: the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), TLS 1.2 or later, host name checked. Built on
// first use.
class TlsClient {
 public:
  TlsClient() = default;
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Runs the handshake over fd with `serverName` checked against the
  // certificate; gives up when ctx ends or its deadline passes.
  Result<std::unique_ptr<Conn>> handshake(const Context& ctx, Fd fd, const std::string& serverName);

 private:
  Result<std::pair<SSL_CTX*, BIO_METHOD*>> context();
  std::mutex mu_;
  // Guarded by mu_:
  SSL_CTX* ctx_ = nullptr;
  BIO_METHOD* bio_ = nullptr;
};

}  // namespace velmora::uploadlimit::net
