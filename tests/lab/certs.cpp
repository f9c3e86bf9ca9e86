/*
 * Builds a two-level certificate chain in memory with OpenSSL and writes it out as PEM. makeCerts
 * generates both key pairs, has newCert fill in the fields the two certificates share, then sets
 * the issuer, adds extensions through addExt and signs with the CA key. Signing comes last because
 * the signature covers all the other fields. Results reach disk through writePem; the CA's private
 * key is not written, so nothing more can be signed by that CA once makeCerts returns.
 */
#include "certs.h"

#include <functional>
#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/files.h"
#include "base/format.h"

namespace velmora::lab {

namespace {

// Deleter that carries the OpenSSL free function as a template argument, so the unique_ptr needs
// no stored function pointer.
template <typename T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Free<X509, X509_free>>;

Error sslError(const char* what) { return errorf("certificados de prueba: %s falló", what); }

// Turns a value in OpenSSL's configuration syntax into an extension of cert. The issuer supplies
// the data for "keyid", while "hash" is computed from cert's own public key, which must already be
// set.
Error addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return sslError(OBJ_nid2sn(nid));
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

// Leaves the issuer, extensions and signature to the caller.
Result<Cert> newCert(EVP_PKEY* key, const std::string& commonName) {
  Cert cert(X509_new());
  if (!cert) return fail(sslError("X509_new"));
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear (0xff becomes 0x7f), the serial fits 16 bytes in DER without a leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  return cert;
}

// The PEM text through a new file of its own in the same folder, renamed
// into place.
Error writePem(const std::string& path, mode_t mode, const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, Free<BIO, BIO_free_all>> mem(BIO_new(BIO_s_mem()));
  if (!mem || write(mem.get()) != 1) return errorf("certificados de prueba: no se pudo escribir %s", path);
  char* data = nullptr;
  // data points into the BIO's own buffer, so mem must outlive the write below.
  long n = BIO_get_mem_data(mem.get(), &data);
  FileSystem& fs = FileSystem::real();
  std::string tmp;
  auto fd = fs.createTemp(parentDir(path), ".pem-", mode, tmp);
  if (!fd) return errorf("certificados de prueba: no se pudo crear %s: %w", path, fd.error());
  Error err = fs.writeAll(*fd, std::string_view(data, static_cast<size_t>(n)), tmp);
  // The file is closed even after a failed write, and the first error is the one kept.
  if (Error e = fs.close(*fd, tmp); !err) err = e;
  if (!err) err = fs.rename(tmp, path);
  if (err) {
    (void)fs.remove(tmp);
    return errorf("certificados de prueba: no se pudo escribir %s: %w", path, err);
  }
  return {};
}

}  // namespace

Result<CertFiles> makeCerts(const std::string& dir, const std::vector<std::string>& dnsNames,
                            const std::vector<std::string>& ips) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return fail(sslError("EVP_EC_gen"));

  auto ca = newCert(caKey.get(), "velmora test CA");
  if (!ca) return fail(ca.error());
  X509_set_issuer_name(ca->get(), X509_get_subject_name(ca->get()));
  // The subject key identifier must be in the CA before the server certificate's "keyid" is built
  // from it.
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            {NID_key_usage, "critical,keyCertSign,cRLSign"},
                            {NID_subject_key_identifier, "hash"}})
    if (Error e = addExt(ca->get(), ca->get(), nid, value)) return fail(e);
  if (!X509_sign(ca->get(), caKey.get(), EVP_sha256())) return fail(sslError("X509_sign"));

  auto server = newCert(serverKey.get(), dnsNames.empty() ? "velmora test server" : dnsNames.front());
  if (!server) return fail(server.error());
  X509_set_issuer_name(server->get(), X509_get_subject_name(ca->get()));
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  for (auto [nid, value] : {std::pair{NID_basic_constraints, std::string("critical,CA:FALSE")},
                            {NID_key_usage, std::string("critical,digitalSignature")},
                            {NID_ext_key_usage, std::string("serverAuth")},
                            {NID_authority_key_identifier, std::string("keyid")},
                            {NID_subject_alt_name, san}})
    if (Error e = addExt(server->get(), ca->get(), nid, value)) return fail(e);
  if (!X509_sign(server->get(), caKey.get(), EVP_sha256())) return fail(sslError("X509_sign"));

  CertFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  if (Error e = writePem(files.caCert, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); })) return fail(e);
  if (Error e = writePem(files.serverCert, 0644, [&](BIO* b) { return PEM_write_bio_X509(b, server->get()); }))
    return fail(e);
  // No cipher or passphrase is given, so the key is stored unencrypted and relies on mode 0600.
  if (Error e = writePem(files.serverKey, 0600, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }))
    return fail(e);
  return files;
}

}  // namespace velmora::lab
