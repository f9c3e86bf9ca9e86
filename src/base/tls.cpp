// TLS over a Conn: OpenSSL works on two memory buffers and this file moves
// the bytes between them and the inner connection, so that TLS runs over
// anything, and one thread may read while another writes.
#include "base/tls.h"

#include <algorithm>
#include <climits>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/format.h"
#include "base/tls_roots.h"
#include "base/url.h"

namespace velmora::net {

namespace {

constexpr size_t kReadChunk = 16384 + 512;  // one TLS record and its framing
constexpr size_t kWriteChunk = 65536;       // plaintext per SSL_write

std::string tlsErrorText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "error de TLS";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool isAddress(const std::string& name) { return parseIP(name).has_value(); }

// Locks: writeMu_ orders what goes out on the inner connection and is taken
// before mu_, which guards the TLS engine and its buffers. The inner
// connection is read without either lock (one reader at a time) and written
// under writeMu_ only.
class TlsConn : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> inner, SSL* ssl) : inner_(std::move(inner)), ssl_(ssl) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (in_ && out_) {
      BIO_set_mem_eof_return(in_, -1);  // empty means "more to come", not the end
      SSL_set_bio(ssl_, in_, out_);
    }
  }
  ~TlsConn() override {
    if (!in_ || !out_) {
      BIO_free(in_);
      BIO_free(out_);
    }
    SSL_free(ssl_);
  }
  bool ready() const { return in_ && out_; }

  // Before the connection is shared: one thread.
  Error connect() {
    for (;;) {
      int r = SSL_connect(ssl_);
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      if (Error e = sendPending()) return errorf("negociando TLS: %w", e);
      if (r == 1) return {};
      if (err == SSL_ERROR_WANT_READ) {
        if (Error e = fill()) return errorf("negociando TLS: %w", e);
        continue;
      }
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        ERR_clear_error();
        return Error(format("certificado no válido: %s", X509_verify_cert_error_string(verify)));
      }
      if (eof_) return Error("negociando TLS: el servidor cortó la conexión");
      return Error(format("negociando TLS: %s", tlsErrorText()));
    }
  }

  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      int r, err;
      {
        std::lock_guard l(mu_);
        r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
        err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) ERR_clear_error();
      }
      sendWhatReadingMade();
      if (r > 0) return static_cast<size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err != SSL_ERROR_WANT_READ) return fail(Error("leyendo de la conexión TLS: se cortó"));
      if (Error e = fill()) return fail(e);
    }
  }

  Error write(std::string_view data, size_t& written) override {
    written = 0;
    Error err;
    {
      std::lock_guard w(writeMu_);
      while (written < data.size() && !err) {
        int r;
        std::string records;
        {
          std::lock_guard l(mu_);
          r = SSL_write(ssl_, data.data() + written, static_cast<int>(std::min(data.size() - written, kWriteChunk)));
          if (r <= 0) ERR_clear_error();
          records = takeOut();
        }
        if (r <= 0) {
          err = Error("escribiendo en la conexión TLS: se cortó");
          break;
        }
        size_t sent = 0;
        err = inner_->write(records, sent);
        if (!err) written += static_cast<size_t>(r);
      }
    }
    sendWhatReadingMade();
    return err;
  }

  Error closeWrite() override {
    {
      std::lock_guard w(writeMu_);
      std::string records;
      {
        std::lock_guard l(mu_);
        SSL_shutdown(ssl_);  // close_notify; the peer's answer is not awaited
        ERR_clear_error();
        records = takeOut();
      }
      size_t sent = 0;
      if (Error e = inner_->write(records, sent)) return e;
    }
    return inner_->closeWrite();
  }

  void wake() override { inner_->wake(); }
  void setDeadline(std::optional<SteadyTime> t) override { inner_->setDeadline(t); }

  bool readable() override {
    for (;;) {
      {
        std::lock_guard l(mu_);
        char c;
        int r = SSL_peek(ssl_, &c, 1);
        int err = r > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
        if (err != SSL_ERROR_NONE) ERR_clear_error();
        if (err != SSL_ERROR_WANT_READ) return true;  // data, the end or a failure
      }
      sendWhatReadingMade();
      if (!inner_->readable()) return false;
      if (fill()) return true;
    }
  }

 private:
  // Everything the engine wrote. mu_ held.
  std::string takeOut() {
    std::string s(BIO_ctrl_pending(out_), '\0');
    if (!s.empty()) s.resize(static_cast<size_t>(std::max(0, BIO_read(out_, s.data(), static_cast<int>(s.size())))));
    return s;
  }

  // Reads once from the inner connection into the engine. At the end of
  // the stream the engine is told so.
  Error fill() {
    char buf[kReadChunk];
    auto n = inner_->read(buf, sizeof buf);
    if (!n) return n.error();
    std::lock_guard l(mu_);
    if (*n == 0) {
      eof_ = true;
      BIO_set_mem_eof_return(in_, 0);
    } else {
      BIO_write(in_, buf, static_cast<int>(*n));
    }
    return {};
  }

  // Before the connection is shared.
  Error sendPending() {
    std::string records = takeOut();
    size_t sent = 0;
    return records.empty() ? Error() : inner_->write(records, sent);
  }

  // Reading may make the engine answer (a key update). A writer that holds
  // writeMu_ sends those bytes with its own before it lets go; the reader
  // never waits for it, or the two could wait for each other.
  void sendWhatReadingMade() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (BIO_ctrl_pending(out_) == 0) return;
      }
      std::unique_lock w(writeMu_, std::try_to_lock);
      if (!w.owns_lock()) return;
      std::string records;
      {
        std::lock_guard l(mu_);
        records = takeOut();
      }
      size_t sent = 0;
      if (inner_->write(records, sent)) return;  // the next read or write sees the failure
    }
  }

  std::unique_ptr<Conn> inner_;
  std::mutex writeMu_;
  std::mutex mu_;
  SSL* ssl_;
  BIO* in_ = nullptr;   // owned by ssl_ once set
  BIO* out_ = nullptr;  // owned by ssl_ once set
  bool eof_ = false;    // guarded by mu_
};

}  // namespace

TlsConfig tlsConfigFrom(const std::function<std::string(const std::string&)>& getenv) {
  return {getenv("SSL_CERT_FILE"), getenv("SSL_CERT_DIR")};
}

TlsClient::~TlsClient() { SSL_CTX_free(ctx_); }

Result<SSL_CTX*> TlsClient::context() {
  std::lock_guard l(mu_);
  if (ctx_) return ctx_;
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (!c) return fail(Error(format("preparando TLS: %s", tlsErrorText())));
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // What cannot be read adds nothing, and the handshake then refuses the
  // server.
  loadTrustedRoots(SSL_CTX_get_cert_store(c), config_);
  ERR_clear_error();
  ctx_ = c;
  return ctx_;
}

Result<std::unique_ptr<Conn>> TlsClient::handshake(const Context& ctx, std::unique_ptr<Conn> inner,
                                                   const std::string& serverName) {
  auto c = context();
  if (!c) return fail(c.error());
  SSL* ssl = SSL_new(*c);
  if (!ssl) return fail(Error(format("preparando TLS: %s", tlsErrorText())));
  auto conn = std::make_unique<TlsConn>(std::move(inner), ssl);
  if (!conn->ready()) return fail(Error(format("preparando TLS: %s", tlsErrorText())));
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (isAddress(serverName)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
  }
  auto reg = ctx.onCancel([raw = conn.get()] { raw->wake(); });
  Error err = conn->connect();
  reg.reset();
  if (ctx.done()) return fail(errorf("negociando TLS: %w", ctx.err()));
  if (err) return fail(err);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace velmora::net
