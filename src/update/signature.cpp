// The release's signature and checksum list, checked with OpenSSL.
#include <cerrno>
#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "update/internal.h"

namespace velmora::update {

namespace {

bool isHexDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  text = trim(text);
  if (text.size() % 4 != 0 ||
      text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
          std::string_view::npos)
    return fail(Error("base64 ilegal"));
  size_t pad = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // Only the one or two "=" counted as padding may appear, so "====" and "TQ=A" are refused here
  // although both pass the alphabet check.
  if (text.substr(0, text.size() - pad).find('=') != std::string_view::npos) return fail(Error("base64 ilegal"));
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
  if (n < 0) return fail(Error("base64 ilegal"));
  // EVP_DecodeBlock counts whole groups of three, padding included: "TQ==" returns 3 with a pad of
  // 2, which leaves the one byte "M".
  out.resize(size_t(n) - pad);
  return out;
}

Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto der = decodeBase64(text);
  if (!der) return fail(errorf("la clave pública de los releases no es base64: %w", der.error()));
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* raw = d2i_PUBKEY(nullptr, &p, long(der->size()));
  // d2i_PUBKEY moves p past the bytes it read, so p must land exactly at the end: a key with
  // anything after it is refused. EVP_PKEY_free accepts the null of a failed parse.
  if (!raw || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    EVP_PKEY_free(raw);
    return fail(errorf("la clave pública de los releases no es válida: %w", Error("no es una clave PKIX")));
  }
  // Owned from here on, so the return below for another key type frees it.
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  if (EVP_PKEY_base_id(raw) != EVP_PKEY_EC) return fail(Error("la clave pública de los releases no es ECDSA"));
  PublicKey k;
  k.key_ = std::move(key);
  return k;
}

Error verifySignature(const PublicKey& key, std::string_view data, std::string_view signatureText) {
  auto sig = decodeBase64(signatureText);
  if (!sig) return errorf("la firma no es base64: %w", sig.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Both calls return 1 for success alone; 0 for a mismatch and other values for errors end in the
  // same refusal.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Error("la firma no corresponde a la clave de los releases");
  return {};
}

std::map<std::string, std::string> parseChecksums(std::string_view text) {
  std::map<std::string, std::string> sums;
  for (std::string_view line : split(text, '\n')) {
    line = trimRight(line, "\r\n");
    // 67 is the shortest useful line: 64 digits, two blanks and a name of one character. The
    // length test comes first so that the substr calls stay within the line.
    if (line.size() < 67 || line.substr(64, 2) != "  ") continue;
    std::string_view digest = line.substr(0, 64), name = line.substr(66);
    if (!isHexDigest(digest) || name.empty() || name.find_first_of(kSpace) != std::string_view::npos) continue;
    sums[std::string(name)] = std::string(digest);
  }
  return sums;
}

Result<std::string> fileDigest(const std::string& path) {
  errno = 0;  // what the stream's failed open leaves, and nothing older
  std::ifstream f(utf8Path(path), std::ios::binary);
  if (!f) return fail(osError("open", path, errno ? errno : ENOENT));
  Sha256 h;
  // The last read usually comes up short and sets failbit, yet gcount still tells its bytes: 70000
  // bytes arrive as 65536 and then 4464.
  char buf[64 << 10];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) h.update(std::string_view(buf, size_t(f.gcount())));
  // Running into the end sets eofbit and failbit but not badbit.
  if (f.bad()) return fail(osError("read", path, EIO));
  return h.hex();
}

}  // namespace velmora::update
