/*
 * Builds signed release folders and serves them over HTTP. makeSigningKey yields a key pair as
 * text, sign parses the private half again on each call, and writeRelease hashes the assets into
 * one list and signs that list, so the signature covers the assets through their hashes. The
 * OpenSSL objects are held by unique_ptr with their own free functions, which covers the early
 * returns.
 */
#include "release.h"

#include <memory>

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/strings.h"

namespace velmora::lab {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
// freed.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, size_t(n));
}

}  // namespace

Result<SigningKey> makeSigningKey() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return fail(Error("no se pudo crear la clave de firma"));
  // Null makes i2d_PUBKEY allocate the buffer, which then has to go back through OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key.get(), &der);
  if (n <= 0) return fail(Error("no se pudo exportar la clave pública"));
  SigningKey out;
  out.publicBase64 = base64(std::string_view(reinterpret_cast<char*>(der), size_t(n)));
  OPENSSL_free(der);
  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail(Error("no se pudo exportar la clave privada"));
  out.privatePem = bioText(bio.get());
  return out;
}

Result<std::string> sign(const SigningKey& key, std::string_view data) {
  Bio bio(BIO_new_mem_buf(key.privatePem.data(), int(key.privatePem.size())), BIO_free);
  Key k(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  if (!k) return fail(Error("clave privada ilegible"));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The first EVP_DigestSign has no buffer and reports the largest size; the second writes the
  // signature and its real length. A DER ECDSA signature varies in length (at most 72 bytes on
  // P-256), hence the resize.
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, k.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return fail(Error("no se pudo firmar"));
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return fail(Error("no se pudo firmar"));
  sig.resize(len);
  return base64(sig);
}

Error writeRelease(const std::string& root, const std::string& version,
                   const std::map<std::string, std::string>& assets, const SigningKey& key,
                   const std::string& lineEnd) {
  std::string dir = joinPath(root, version);
  if (Error e = FileSystem::real().makeDirs(dir, 0755)) return e;
  std::string sums;
  for (const auto& [name, content] : assets) {
    sums += sha256Hex(content) + "  " + name + lineEnd;
    if (Error e = writeFileAtomic(dir, name, content)) return e;
  }
  // Signs the exact bytes of the list, so a lineEnd of "\r\n" is signed too. When signing fails,
  // this call writes no SHA256SUMS.
  auto sig = sign(key, sums);
  if (!sig) return sig.error();
  if (Error e = writeFileAtomic(dir, "SHA256SUMS", sums)) return e;
  return writeFileAtomic(dir, "SHA256SUMS.sig", *sig + "\n");
}

Handler serveFolder(const std::string& root) {
  return [root](const ServerRequest& r) {
    // Any ".." in the path gives 404, even in a name like "a..b". The rest is joined as plain
    // text: root "/r" and path "/1.0/a" read "/r/1.0/a".
    if (r.path.find("..") != std::string::npos) return Reply{404, {}, ""};
    auto body = readFile(root + r.path);
    if (!body) return Reply{404, {}, ""};
    return Reply{200, {{"Content-Type", "application/octet-stream"}}, std::move(*body)};
  };
}

}  // namespace velmora::lab
