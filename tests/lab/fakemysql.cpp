/*
 * Plays a MariaDB server on loopback, far enough for a client to log in, ask for the version and
 * list databases. An acceptor thread gives each client a thread running serve: greeting, optional
 * TLS, optional change of login plugin, then commands until the client leaves. The channel class
 * frames and numbers the packets and passes the raw bytes it receives to a record shared by the
 * clients. Login answers are read but not checked. Destruction ends the acceptor before the
 * clients, since the acceptor is what adds them.
 */
#include "tests/lab/fakemysql.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "base/format.h"
#include "base/oserror.h"
#include "tests/lab/certs.h"

namespace velmora::lab {

namespace {

// Set in the greeting to offer TLS, and in the client's short answer to ask for it.
constexpr uint32_t kClientSSL = 0x0800;
// MySQL 4.1 protocol, long flags, secure connection, transactions, several
// results and login plugins; no TLS unless offered.
constexpr uint32_t kCapabilities = 0x0001 | 0x0004 | 0x0008 | 0x0200 | 0x2000 | 0x8000 | 0x20000 | 0x80000;
constexpr size_t kNameLength = 63;
constexpr size_t kMaxPacket = 16 << 20;

// Integers go out low byte first: 0x0102 becomes 02 01.
void put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}

void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

// A length-encoded string of fewer than 251 bytes.
void putText(std::string& s, std::string_view v) {
  // The length fits in this one byte; a 63-byte name starts with 0x3f. Longer strings need a
  // marker byte first, as the big row in serve has.
  s += static_cast<char>(v.size());
  s += v;
}

// Three length bytes, low first, then the sequence number: 70000 is 0x011170 and goes out as 70 11
// 01.
void header(std::string& out, size_t len, uint8_t seq) {
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>((len >> 8) & 0xff);
  out += static_cast<char>((len >> 16) & 0xff);
  out += static_cast<char>(seq);
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One client: the socket, TLS once started, and the packets' sequence.
class channel {
 public:
  // The descriptor is borrowed: serve's Fd owns and closes it.
  channel(int fd, std::function<void(std::string_view)> record) : fd_(fd), record_(std::move(record)) {}
  ~channel() {
    // Frees the BIO as well, but BIO_NOCLOSE leaves the socket open for its owner.
    if (ssl_) SSL_free(ssl_);
  }
  // Not copyable: ssl_ must be freed once, and the BIO callback holds a pointer to this object.
  channel(const channel&) = delete;
  channel& operator=(const channel&) = delete;

  bool startTLS(SSL_CTX* ctx) {
    BIO* bio = BIO_new_socket(fd_, BIO_NOCLOSE);
    if (!bio) return false;
    // What the socket gives OpenSSL is recorded as it came: encrypted.
    BIO_set_callback_ex(bio, [](BIO* b, int oper, const char* argp, size_t, int, long, int ret, size_t* processed) {
      // OpenSSL calls this before and after each operation; data is there only after a successful
      // read, and its size is in processed, not in ret.
      if (oper == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed)
        static_cast<channel*>(static_cast<void*>(BIO_get_callback_arg(b)))->record_(std::string_view(argp, *processed));
      return static_cast<long>(ret);
    });
    BIO_set_callback_arg(bio, static_cast<char*>(static_cast<void*>(this)));
    ssl_ = SSL_new(ctx);
    if (!ssl_) {
      // No SSL object owns the BIO yet, so it is freed here.
      BIO_free(bio);
      return false;
    }
    // One BIO serves both directions, and ssl_ owns it from now on.
    SSL_set_bio(ssl_, bio, bio);
    return SSL_accept(ssl_) == 1;
  }

  // One packet's payload; none once the client is gone.
  std::optional<std::string> read() {
    std::string head(4, '\0');
    if (!readExact(head.data(), 4)) return std::nullopt;
    // Each byte becomes unsigned first; a signed char of 0x80 or more would otherwise spoil the
    // length.
    size_t len = static_cast<uint8_t>(head[0]) | static_cast<uint8_t>(head[1]) << 8 |
                 static_cast<size_t>(static_cast<uint8_t>(head[2])) << 16;
    // The reply carries on from the client's number: a command numbered 0 is answered from 1. The
    // counter wraps from 255 to 0.
    seq_ = static_cast<uint8_t>(head[3]) + 1;
    if (len > kMaxPacket) return std::nullopt;
    std::string payload(len, '\0');
    if (!readExact(payload.data(), len)) return std::nullopt;
    return payload;
  }

  // Appends one packet to `out`, numbered in turn.
  void packet(std::string& out, std::string_view payload) {
    header(out, payload.size(), seq_++);
    out += payload;
  }

  // A payload of any size, in packets of at most 16 MiB - 1 (a last one
  // shorter, empty when the payload fills them exactly).
  void packets(std::string& out, std::string_view payload) {
    constexpr size_t kMax = 0xffffff;
    for (;;) {
      size_t n = std::min(payload.size(), kMax);
      packet(out, payload.substr(0, n));
      payload.remove_prefix(n);
      // A full packet tells the reader that more follows, so only a shorter one ends the payload.
      if (n < kMax) return;
    }
  }

  bool write(std::string_view data) {
    while (!data.empty()) {
      // A call may take only part of the data, hence the loop. MSG_NOSIGNAL avoids SIGPIPE on a
      // plain socket; SSL_write has no such flag, which is why start ignores the signal when TLS
      // is on.
      ssize_t n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                       : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool send(std::string_view payload) {
    std::string out;
    packet(out, payload);
    return write(out);
  }

 private:
  bool readExact(char* buf, size_t n) {
    for (size_t done = 0; done < n;) {
      ssize_t got =
          ssl_ ? SSL_read(ssl_, buf + done, static_cast<int>(n - done)) : ::recv(fd_, buf + done, n - done, 0);
      // Zero means the client closed; a negative value covers errors and the receive time-out set
      // in acceptLoop.
      if (got <= 0) return false;
      // Under TLS the BIO callback records instead; recording here too would add the decrypted
      // text.
      if (!ssl_) record_(std::string_view(buf + done, static_cast<size_t>(got)));
      done += static_cast<size_t>(got);
    }
    return true;
  }

  int fd_;
  std::function<void(std::string_view)> record_;
  SSL* ssl_ = nullptr;
  uint8_t seq_ = 0;
};

std::string greeting(bool tls) {
  const uint32_t caps = kCapabilities | (tls ? kClientSSL : 0);
  std::string g;
  g += static_cast<char>(10);
  // MariaDB puts "5.5.5-" before its version in the greeting; the VERSION() query answers without
  // it.
  g += std::string("5.5.5-10.11.6-MariaDB-fake") + '\0';
  put32(g, 7);      // connection id
  g += "abcdefgh";  // scramble, first part
  g += '\0';
  put16(g, caps & 0xffff);
  g += static_cast<char>(33);  // utf8
  put16(g, 0x0002);            // autocommit
  // The upper half of the capabilities; the lower half went out before the character set.
  put16(g, caps >> 16);
  // 8 bytes in the first part, 12 in the second and the closing zero make 21.
  g += static_cast<char>(21);  // scramble length
  g += std::string(10, '\0');
  g += std::string("ijklmnopqrst") + '\0';  // scramble, second part
  g += std::string("mysql_native_password") + '\0';
  return g;
}

std::string ok() {
  // The OK marker, then zero affected rows and a zero insert id; the status and the warning count
  // follow.
  std::string p = {0, 0, 0};
  put16(p, 0x0002);
  put16(p, 0);
  return p;
}

std::string eof() {
  std::string p = {static_cast<char>(0xfe)};
  // Warnings come before the status here, the reverse of ok().
  put16(p, 0);
  put16(p, 0x0002);
  return p;
}

std::string column(std::string_view name) {
  std::string c;
  putText(c, "def");
  putText(c, "");
  putText(c, "");
  putText(c, "");
  putText(c, name);
  putText(c, "");
  // Counts the fixed bytes that follow: 2 + 4 + 1 + 2 + 1 + 2 = 12.
  c += static_cast<char>(0x0c);
  put16(c, 33);
  put32(c, 256);
  c += static_cast<char>(0xfd);  // VAR_STRING
  put16(c, 0);
  c += '\0';
  put16(c, 0);
  return c;
}

}  // namespace

Result<std::unique_ptr<FakeMySQL>> FakeMySQL::start(const std::string& dir, FakeMySQLOptions opts) {
  std::unique_ptr<FakeMySQL> f(new FakeMySQL);
  f->opts_ = std::move(opts);
  if (f->opts_.tls) {
    // OpenSSL writes to the socket with write(): a client that hung up must
    // not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    auto certs = makeCerts(dir, {"localhost"}, {"127.0.0.1"});
    if (!certs) return fail(certs.error());
    f->caPEM_ = readAll(certs->caCert);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs->serverCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs->serverKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      return fail(Error("fake MySQL: the certificate did not load"));
    }
    f->tlsContext_ = ctx;
  }
  f->listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!f->listener_) return fail(osError("socket", "", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the system picks a free one and getsockname reads it back.
  if (::bind(f->listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(f->listener_.get(), 16) != 0 ||
      ::getsockname(f->listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return fail(osError("bind", "127.0.0.1", errno));
  f->port_ = ntohs(a.sin_port);
  // Started last, because the thread uses the listener, the options and the TLS context set above.
  f->acceptor_ = std::thread([p = f.get()] { p->acceptLoop(); });
  return f;
}

FakeMySQL::~FakeMySQL() {
  // Set before the shutdown, so that a connection accepted in the meantime is closed instead of
  // served.
  stopping_ = true;
  ::shutdown(listener_.get(), SHUT_RDWR);
  // Once the acceptor has ended, open_ and conns_ no longer grow.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard l(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : conns_) t.join();
  // Comes after the joins because client threads create their TLS sessions from this context; it
  // is null without TLS.
  SSL_CTX_free(static_cast<SSL_CTX*>(tlsContext_));
}

std::string FakeMySQL::received() const {
  std::lock_guard l(receivedMu_);
  return received_;
}

void FakeMySQL::acceptLoop() {
  for (;;) {
    int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    // This is also how the loop ends: the destructor's shutdown makes accept fail.
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping_) {
      ::close(c);
      return;
    }
    timeval limit{30, 0};  // a client that goes quiet never holds a thread for long
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    // Counts connections before any login; logins_ counts those that got through it.
    ++connections_;
    std::lock_guard l(mu_);
    open_.push_back(c);
    conns_.emplace_back([this, c] { serve(Fd(c)); });
  }
}

void FakeMySQL::serve(Fd conn) {
  // The lock is needed because client threads append to the same record.
  channel ch(conn.get(), [this](std::string_view s) {
    std::lock_guard l(receivedMu_);
    received_.append(s);
  });
  if (!ch.send(greeting(opts_.tls))) return;
  auto answer = ch.read();
  if (!answer) return;
  // A short answer asking for TLS comes first when the server offers it.
  if (opts_.tls && answer->size() == 32 && (static_cast<uint8_t>((*answer)[1]) << 8 & kClientSSL)) {
    if (!ch.startTLS(static_cast<SSL_CTX*>(tlsContext_))) return;
    // After the handshake the client sends its full login answer, now encrypted, in place of the
    // short one.
    if (!(answer = ch.read())) return;
  }
  if (opts_.authSwitch == "mysql_clear_password") {
    // A packet starting with 0xfe asks the client to use the named plugin; its reply is read to
    // keep the exchange in step.
    if (!ch.send(std::string("\xfe") + "mysql_clear_password" + '\0') || !ch.read()) return;
  } else if (opts_.authSwitch == "dialog") {
    if (!ch.send(std::string("\xfe") + "dialog" + '\0' + "\x04Password: ") || !ch.read()) return;
  } else if (!opts_.authSwitch.empty()) {
    if (!ch.send(std::string("\xfe") + opts_.authSwitch + '\0') || !ch.read()) return;
  }
  if (!ch.send(ok())) return;
  ++logins_;

  while (auto command = ch.read()) {
    if (command->empty() || (*command)[0] == 0x01) return;  // COM_QUIT
    std::string query = command->substr(1);
    // Other commands, such as session settings, need no rows and get a plain OK.
    if (query.find("VERSION()") == std::string::npos && query.find("SHOW DATABASES") == std::string::npos) {
      if (!ch.send(ok())) return;
      continue;
    }
    const bool version = query.find("VERSION()") != std::string::npos;
    std::string out;
    // A result set is the column count, the column definition, an EOF, the rows and a second EOF.
    ch.packet(out, std::string(1, '\1'));
    ch.packet(out, column(version ? "VERSION()" : "Database"));
    ch.packet(out, eof());
    std::string row;
    if (version) {
      putText(row, "10.11.6-MariaDB-fake");
      ch.packet(out, row);
    } else if (opts_.firstNameBytes > 0) {
      // 0xfe announces an eight-byte length, written as two halves, low first. A name of
      // 20,000,000 bytes makes a payload of 20,000,009, sent as packets of 16,777,215 and
      // 3,222,794 bytes.
      std::string big = {static_cast<char>(0xfe)};
      put32(big, static_cast<uint32_t>(opts_.firstNameBytes));
      put32(big, static_cast<uint32_t>(opts_.firstNameBytes >> 32));
      big.append(opts_.firstNameBytes, 'n');
      ch.packets(out, big);
      if (!ch.write(out)) return;
      // Added only after a successful write, and includes packet headers and the column
      // definition.
      namesSent_ += out.size();
      out.clear();
    } else if (opts_.databaseNameBytes == 0) {
      for (const char* name : {"uno", "dos", "information_schema"}) {
        row.clear();
        putText(row, name);
        ch.packet(out, row);
      }
    } else {
      // Names of 63 bytes, sent in pieces of about 1 MiB until the total is
      // reached or the client is gone.
      for (uint64_t n = 0, sent = 0; sent < opts_.databaseNameBytes; ++n, sent += kNameLength) {
        std::string name = format("base_%d", static_cast<int64_t>(n));
        // The number keeps names distinct: "base_0" is followed by 57 x's.
        name.resize(kNameLength, 'x');
        row.clear();
        putText(row, name);
        ch.packet(out, row);
        if (out.size() >= (1 << 20)) {
          if (!ch.write(out)) return;
          namesSent_ += out.size();
          out.clear();
        }
      }
    }
    // The closing EOF goes out together with any rows not yet written.
    ch.packet(out, eof());
    if (!ch.write(out)) return;
  }
}

}  // namespace velmora::lab
