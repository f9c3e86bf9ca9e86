// A hostile MySQL server for tests: a real TCP server on loopback that speaks
// just enough of the MySQL protocol to log a client in and answer its
// queries, and misbehaves as told: it offers no TLS, or asks for the
// password in clear after the handshake, or answers SHOW DATABASES with an
// endless stream of names. It keeps every byte it receives as it came off
// the wire (TLS records stay encrypted), so a test can look for a password
// in it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace velmora::lab {

struct FakeMySQLOptions {
  // Offer TLS, with a certificate for 127.0.0.1 from a throw-away CA.
  bool tls = false;
  // After the client's handshake answer, switch to this login:
  // "mysql_clear_password", "dialog" (which asks for the password) or any
  // other plugin's name (the client must find that plugin itself); empty:
  // accept whatever the client answered.
  std::string authSwitch;
  // SHOW DATABASES sends names that add up to about this many bytes (64 bytes
  // each); 0: three names.
  uint64_t databaseNameBytes = 0;
  // When not 0, SHOW DATABASES starts with one name this long (a row spread
  // over packets of 16 MiB).
  uint64_t firstNameBytes = 0;
};

class FakeMySQL {
 public:
  // Listens on 127.0.0.1; `dir` receives the certificates.
  static Result<std::unique_ptr<FakeMySQL>> start(const std::string& dir, FakeMySQLOptions opts);
  ~FakeMySQL();
  FakeMySQL(const FakeMySQL&) = delete;
  FakeMySQL& operator=(const FakeMySQL&) = delete;

  int port() const { return port_; }
  // The CA of the server's certificate (with tls), as PEM text.
  const std::string& caPEM() const { return caPEM_; }
  // Every byte received so far, from every connection, as it came.
  std::string received() const;
  // What it did: connections accepted, logins answered with OK, bytes of
  // database names sent.
  int connections() const { return connections_; }
  int logins() const { return logins_; }
  uint64_t namesSent() const { return namesSent_; }

 private:
  FakeMySQL() = default;
  void acceptLoop();
  void serve(Fd conn);

  FakeMySQLOptions opts_;
  Fd listener_;
  int port_ = 0;
  std::string caPEM_, certFile_, keyFile_;
  void* tlsContext_ = nullptr;  // SSL_CTX
  std::thread acceptor_;
  std::mutex mu_;                   // guards the two below
  std::vector<std::thread> conns_;  // one per connection, joined on destruction
  std::vector<int> open_;           // their sockets, shut down on destruction
  mutable std::mutex receivedMu_;
  std::string received_;
  std::atomic<int> connections_{0}, logins_{0};
  std::atomic<uint64_t> namesSent_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace velmora::lab
