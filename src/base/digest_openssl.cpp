/*
 * Base64 and SHA-256 on top of OpenSSL. The class hashes data that arrives in pieces: the
 * constructor starts the digest, update feeds it, and hex ends it; sha256Hex does the same for
 * data held whole.
 */
#include <new>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/files.h"
#include "base/strings.h"

namespace velmora {

std::string base64(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in blocks of whole triples.
  constexpr size_t kBlock = 3 << 20;
  // Padding can appear in the last block alone, since the earlier ones are multiples of three
  // bytes; the pieces therefore join into one valid encoding.
  for (size_t at = 0; at < bytes.size(); at += kBlock) {
    std::string_view part = bytes.substr(at, kBlock);
    size_t done = out.size();
    // The extra byte is for the NUL that EVP_EncodeBlock appends, trimmed below. For 4 bytes: 4 *
    // (6 / 3) + 1 = 9, then cut to 8.
    out.resize(done + 4 * ((part.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + done),
                            reinterpret_cast<const unsigned char*>(part.data()), static_cast<int>(part.size()));
    out.resize(done + static_cast<size_t>(n));
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return hexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

void Sha256::freeCtx::operator()(evp_md_ctx_st* c) const { EVP_MD_CTX_free(c); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Only an exhausted heap makes these fail: as any allocation would.
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (!data.empty()) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Sha256::hex() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Finalizing ends the digest: neither update nor hex may follow.
  EVP_DigestFinal_ex(ctx_.get(), d, &n);
  return hexLower(std::string_view(reinterpret_cast<const char*>(d), n));
}

}  // namespace velmora
