/*
 * Tests tunnels that reach the storage through a second, upstream proxy, played here by small
 * servers on loopback. FakeUpstream records what it was asked and gives a fixed answer, while
 * TlsUpstream does the same job behind a certificate made for the test. Each test starts a Proxy
 * with via(), opens a CONNECT through it and looks at what the client gets back and, where it
 * matters, at the head the upstream saw. The buckets have no limit, so pacing plays no part.
 */
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "testproxy.h"
#include "tests/lab/certs.h"
#include "tests/support/envcompat.h"
#include "tests/support/tempdir.h"

namespace velmora::uploadlimit {
namespace {

using namespace testnet;

// A CONNECT proxy that records the request's head, answers with `answer`
// and then echoes.
class FakeUpstream {
 public:
  // The server's threads use mu_, heads_ and answer_, so server_ is declared last: it starts after
  // them and stops before they go. An answer other than 200 is sent without an echo after it.
  explicit FakeUpstream(std::string answer)
      : answer_(std::move(answer)), server_([this](Native fd) {
          std::string head = readUntil(fd, "\r\n\r\n");
          {
            std::lock_guard l(mu_);
            heads_.push_back(head);
          }
          sendAll(fd, answer_);
          if (answer_.starts_with("HTTP/1.1 200")) echo(fd);
        }) {}
  // `userinfo` goes in as it stands and must bring its own "@" and percent-encoding.
  std::string url(const std::string& userinfo = "") const {
    return "http://" + userinfo + "127.0.0.1:" + std::to_string(server_.port());
  }
  std::string head() {
    std::lock_guard l(mu_);
    return heads_.empty() ? "" : heads_.back();
  }

 private:
  std::string answer_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  Server server_;
};

TEST(ProxyChain, HttpUpstreamGetsTheTargetAndItsOwnCredentials) {
  // HELLO can arrive in the same read as the answer's head. The proxy must pass it on as the first
  // bytes of the tunnel and not drop it with the head.
  FakeUpstream up("HTTP/1.1 200 OK\r\n\r\nHELLO");  // bytes right behind the answer
  for (std::string userinfo : {"", "user%40corp:p%3Ass@"}) {
    SCOPED_TRACE(userinfo);
    auto p = start(std::make_shared<Bucket>(0), via(up.url(userinfo)));
    auto t = connectThrough(*p, "storage.invalid:443");
    ASSERT_EQ(t->answer.status, 200);
    EXPECT_EQ(readN(t->fd.get(), 5), "HELLO");
    ASSERT_TRUE(sendAll(t->fd.get(), "ping"));
    EXPECT_EQ(readN(t->fd.get(), 4), "ping");
    std::string head = up.head();
    EXPECT_TRUE(head.starts_with("CONNECT storage.invalid:443 HTTP/1.1\r\n")) << head;
    EXPECT_NE(head.find("Host: storage.invalid:443\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find(token(*p)), std::string::npos) << "the local token went upstream";
    bool withUser = !userinfo.empty();
    // The credentials are decoded before they are encoded again: "user%40corp:p%3Ass" gives the
    // user "user@corp" and the password "p:ss". Without userinfo this header must not appear.
    EXPECT_EQ(head.find("Proxy-Authorization: Basic " + base64("user@corp:p:ss") + "\r\n") != std::string::npos,
              withUser)
        << head;
  }
}

TEST(ProxyChain, UpstreamRefusalAnswers502NamingTargetAndStatus) {
  struct Case {
    const char* answer;
    const char* status;
  };
  // The 503 comes without a reason phrase, and the standard one is filled in. The body is compared
  // whole, so the "login" sent with the 407 must not reach the client.
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 5\r\n\r\nlogin",
       "407 Proxy Authentication Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", "403 Forbidden"},
      {"HTTP/1.1 503 \r\n\r\n", "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeUpstream up(c.answer);
    auto p = start(std::make_shared<Bucket>(0), via(up.url()));
    // No port is given here, yet the message names storage.invalid:443.
    auto t = connectThrough(*p, "storage.invalid");
    EXPECT_EQ(t->answer.status, 502);
    EXPECT_EQ(t->answer.body,
              std::string("velmora: el proxy del host rechazó la conexión a storage.invalid:443: ") + c.status + "\n");
  }
  // An answer that is not HTTP has no status to quote, so it is reported as a failure of the
  // upstream itself, still with 502.
  FakeUpstream garbage("SSH-2.0-OpenSSH\r\n\r\n");
  auto p = start(std::make_shared<Bucket>(0), via(garbage.url()));
  auto t = connectThrough(*p, "storage.invalid");
  EXPECT_EQ(t->answer.status, 502);
  EXPECT_TRUE(t->answer.body.starts_with("velmora: proxy del host: ")) << t->answer.body;
}

// A throw-away CA and a server certificate for "localhost" only.
class Certs {
 public:
  // A failure leaves files_ empty, which ok() reports. The files live in dir_, so their paths are
  // good only as long as this object.
  Certs() {
    auto made = lab::makeCerts(dir_.path(), {"localhost"}, {});
    if (made) files_ = *made;
  }
  bool ok() const { return !files_.caCert.empty(); }
  const lab::CertFiles& files() const { return files_; }

 private:
  testing::TempDir dir_{"velmora-certs"};
  lab::CertFiles files_;
};

// A CONNECT proxy behind TLS that echoes once it answered 200.
class TlsUpstream {
 public:
  explicit TlsUpstream(const Certs& certs)
      : ctx_(makeContext(certs), SSL_CTX_free), server_([this](Native fd) { serve(fd); }) {}
  int port() const { return server_.port(); }

 private:
  static SSL_CTX* makeContext(const Certs& certs) {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(c, certs.files().serverCert.c_str());
    SSL_CTX_use_PrivateKey_file(c, certs.files().serverKey.c_str(), SSL_FILETYPE_PEM);
    return c;
  }
  void serve(Native fd) {
    lab::sock::ignoreBrokenPipe();  // a write to a closed peer must not end the test program
    SSL* s = SSL_new(ctx_.get());
    SSL_set_fd(s, static_cast<int>(fd));  // OpenSSL takes a Windows socket as an int too
    if (SSL_accept(s) == 1) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && SSL_read(s, &c, 1) == 1) head += c;
      std::string ok = "HTTP/1.1 200 OK\r\n\r\n";
      SSL_write(s, ok.data(), static_cast<int>(ok.size()));
      char buf[4096];
      for (int n; (n = SSL_read(s, buf, sizeof buf)) > 0;) SSL_write(s, buf, n);
      SSL_shutdown(s);
    }
    SSL_free(s);
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  Server server_;  // stopped first: its threads use ctx_
};

class ScopedEnv {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. A
  // variable that was not set before is removed again at the end, not left empty.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ProxyChain, HttpsUpstreamIsVerified) {
  Certs certs, stranger;
  ASSERT_TRUE(certs.ok() && stranger.ok()) << "the test certificates could not be made";
  TlsUpstream up(certs);
  std::string port = std::to_string(up.port());
  struct Case {
    const char* name;
    std::string ca;
    std::string upstream;
    std::string failure;  // empty: the tunnel works
  };
  const Case cases[] = {
      {"trusted and named", certs.files().caCert, "https://localhost:" + port, ""},
      {"name not in the certificate", certs.files().caCert, "https://127.0.0.1:" + port,
       "velmora: proxy del host: certificado no válido: "},
      {"unknown authority", stranger.files().caCert, "https://localhost:" + port,
       "velmora: proxy del host: certificado no válido: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to be in place before start: the Proxy constructor takes its TLS settings from the
    // environment. Being declared first, it is also restored after the proxy has gone.
    ScopedEnv env("SSL_CERT_FILE", c.ca);
    auto p = start(std::make_shared<Bucket>(0), via(c.upstream));
    auto t = connectThrough(*p, "storage.invalid:443");
    if (!c.failure.empty()) {
      EXPECT_EQ(t->answer.status, 502);
      EXPECT_TRUE(t->answer.body.starts_with(c.failure)) << t->answer.body;
      continue;
    }
    ASSERT_EQ(t->answer.status, 200) << t->answer.body;
    std::string block(50000, 'z');
    ASSERT_TRUE(sendAll(t->fd.get(), block));
    EXPECT_EQ(readN(t->fd.get(), block.size()), block);
    // The count is the client's payload alone: neither the CONNECT head nor what TLS adds on the
    // way to the upstream is in it.
    EXPECT_EQ(p->Sent(), 50000);
  }
}

}  // namespace
}  // namespace velmora::uploadlimit
