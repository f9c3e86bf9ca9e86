// OpenSSL's verdict on a database server's certificate, fetched without
// logging in: the engine's request to switch to TLS, a handshake that
// verifies but does not abort, and the verification result. Used only to
// tell why a "verify" connection failed.
#include <memory>
#include <optional>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/env.h"
#include "base/format.h"
#include "base/tls_roots.h"
#include "dbdump/inspect_internal.h"

namespace velmora::dbdump {

namespace {

// The packet header has 24 bits for the length and could announce almost 16 MiB; this bounds what
// is allocated for a greeting.
constexpr size_t kGreetingLimit = 64 << 10;
// The capability bit for TLS, looked for in the server's greeting and set again in the request
// sent back.
constexpr uint32_t kClientSSL = 0x0800;

Error sendAll(socketWaiter& w, socketHandle s, std::string_view data) {
  while (!data.empty()) {
    auto n = sendSome(s, data);
    if (!n) return n.error();
    data.remove_prefix(*n);
    if (*n > 0) continue;
    if (auto got = w.wait(s, kWritable); !got) return got.error();
  }
  return {};
}

Result<std::string> readExact(socketWaiter& w, socketHandle s, size_t size) {
  std::string out(size, '\0');
  for (size_t done = 0; done < size;) {
    auto n = recvSome(s, out.data() + done, size - done);
    if (!n) return fail(n.error());
    if (*n && **n == 0) return fail(Error("conexión cortada"));
    if (*n) {
      done += **n;
      continue;
    }
    if (auto got = w.wait(s, kReadable); !got) return fail(got.error());
  }
  return out;
}

// PostgreSQL's SSLRequest; true when the server answers that it speaks TLS.
bool postgresStartTLS(socketWaiter& w, socketHandle fd) {
  static const char request[8] = {0, 0, 0, 8, 0x04, static_cast<char>(0xd2), 0x16, 0x2f};
  if (sendAll(w, fd, std::string_view(request, sizeof request))) return false;
  auto answer = readExact(w, fd, 1);
  return answer && *answer == "S";
}

// MySQL's greeting, then its SSL request packet (capabilities only: no user)
// when the server offers TLS. False when it offers none; the server's error
// when it refuses the connection.
Result<bool> mysqlStartTLS(socketWaiter& w, socketHandle fd) {
  auto header = readExact(w, fd, 4);
  if (!header) return fail(header.error());
  size_t len = static_cast<uint8_t>((*header)[0]) | static_cast<uint8_t>((*header)[1]) << 8 |
               static_cast<size_t>(static_cast<uint8_t>((*header)[2])) << 16;
  if (len == 0 || len > kGreetingLimit) return fail(Error("el servidor MySQL mandó un saludo inválido"));
  auto greeting = readExact(w, fd, len);
  if (!greeting) return fail(greeting.error());
  const uint8_t kind = static_cast<uint8_t>((*greeting)[0]);
  if (kind == 0xff && greeting->size() >= 3) {
    unsigned number = static_cast<uint8_t>((*greeting)[1]) | static_cast<uint8_t>((*greeting)[2]) << 8;
    return fail(mysqlFailure(number, "HY000", boundedValue(std::string_view(*greeting).substr(3))));
  }
  if (kind != 10) return fail(Error("el servidor MySQL mandó un saludo inválido"));
  size_t at = greeting->find('\0', 1);
  if (at == std::string::npos) return fail(Error("el servidor MySQL mandó un saludo inválido"));
  at += 1 + 4 + 8 + 1;  // thread id, first scramble part, filler
  if (at + 2 > greeting->size()) return fail(Error("el servidor MySQL mandó un saludo inválido"));
  uint32_t caps = static_cast<uint8_t>((*greeting)[at]) | static_cast<uint8_t>((*greeting)[at + 1]) << 8;
  if (!(caps & kClientSSL)) return false;
  // Protocol 4.1, TLS, secure authentication; 16 MiB packets; utf8; no user.
  const uint32_t flags = 0x0200 | kClientSSL | 0x8000 | 0x0001;
  std::string packet = {32, 0, 0, 1};
  for (int i = 0; i < 4; ++i) packet += static_cast<char>((flags >> (8 * i)) & 0xff);
  packet += std::string("\0\0\0\1", 4);
  packet += static_cast<char>(33);
  packet += std::string(23, '\0');
  if (Error e = sendAll(w, fd, packet)) return fail(e);
  return true;
}

struct sslFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(SSL* s) const { SSL_free(s); }
};

// Succeeds when at least one certificate was added. Reading stops at the first block that gives no
// certificate, be it the end of the text or a damaged one.
bool trustPEM(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    added += X509_STORE_add_cert(store, cert) == 1;
    // The store keeps its own reference, so this one has to be released.
    X509_free(cert);
  }
  BIO_free(bio);
  return added > 0;
}

// A TLS handshake that does not stop at a bad certificate, with the roots
// and host name of tls when it verifies; none when the handshake fails.
std::unique_ptr<SSL, sslFree> handshake(socketWaiter& w, SSL_CTX* ctx, socketHandle fd, const std::string& host,
                                        bool verify) {
  std::unique_ptr<SSL, sslFree> ssl(SSL_new(ctx));
  // OpenSSL takes a Windows SOCKET as an int too.
  if (!ssl || SSL_set_fd(ssl.get(), static_cast<int>(fd)) != 1) return nullptr;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
    SSL_set_tlsext_host_name(ssl.get(), host.c_str());
    if (verify && SSL_set1_host(ssl.get(), host.c_str()) != 1) return nullptr;
  }
  for (;;) {
    int r = SSL_connect(ssl.get());
    if (r == 1) return ssl;
    int err = SSL_get_error(ssl.get(), r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return nullptr;
    if (!w.wait(fd, err == SSL_ERROR_WANT_READ ? kReadable : kWritable)) return nullptr;
  }
}

std::unique_ptr<SSL_CTX, sslFree> clientContext() {
  std::unique_ptr<SSL_CTX, sslFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// The verification result of a handshake that does not stop at a bad
// certificate; none when the handshake itself fails.
std::optional<long> handshakeVerdict(socketWaiter& w, socketHandle fd, const std::string& host,
                                     const tlsSettings& tls) {
  auto ctx = clientContext();
  if (!ctx) return std::nullopt;
  if (tls.caPEM.empty()) {
    net::loadTrustedRoots(SSL_CTX_get_cert_store(ctx.get()), net::tlsConfigFrom(processEnv));
  } else if (!trustPEM(ctx.get(), tls.caPEM)) {
    return std::nullopt;
  }
  auto ssl = handshake(w, ctx.get(), fd, host, true);
  if (!ssl) return std::nullopt;
  return SSL_get_verify_result(ssl.get());
}

}  // namespace

Error verifyServerCertificate(const Context& ctx, const std::string& engine, const std::string& host, int port,
                              const tlsSettings& tls) {
  socketWaiter w(ctx);
  auto fd = dialServer(w, host, port);
  if (!fd) return {};
  bool tlsOffered = false;
  if (engine == "postgres") {
    tlsOffered = postgresStartTLS(w, fd->get());
  } else if (auto started = mysqlStartTLS(w, fd->get())) {
    tlsOffered = *started;
  }
  if (!tlsOffered) return {};
  auto verdict = handshakeVerdict(w, fd->get(), host, tls);
  if (!verdict || *verdict == X509_V_OK) return {};
  return certificateFailure(*verdict);
}

Result<std::string> mysqlCertificateFingerprint(const Context& ctx, const std::string& host, int port) {
  socketWaiter w(ctx);
  auto fd = dialServer(w, host, port);
  if (!fd) return fail(fd.error());
  auto started = mysqlStartTLS(w, fd->get());
  if (!started) return fail(started.error());
  if (!*started) return fail(errServerWithoutTLS);
  auto tlsCtx = clientContext();
  if (!tlsCtx) return fail(Error("no se pudo preparar TLS"));
  auto ssl = handshake(w, tlsCtx.get(), fd->get(), host, false);
  if (ctx.done()) return fail(ctx.err());
  if (!ssl) return fail(Error("el servidor MySQL ofrece TLS pero la negociación falló"));
  X509* cert = SSL_get1_peer_certificate(ssl.get());
  if (!cert) return fail(Error("el servidor MySQL no mostró un certificado"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  int ok = X509_digest(cert, EVP_sha1(), md, &n);
  X509_free(cert);
  if (ok != 1) return fail(Error("no se pudo calcular la huella del certificado del servidor"));
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < n; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

}  // namespace velmora::dbdump
