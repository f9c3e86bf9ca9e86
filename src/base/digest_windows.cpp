/*
 * Base64 written out by hand, and SHA-256 through Windows CNG. A hash object owns two handles, the
 * algorithm provider and the running hash, opened by the constructor and released together with
 * the state. Data goes in through update any number of times, then hex finishes the hash, once.
 */
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <new>

#include "base/files.h"
#include "base/strings.h"

// The header's digest state, here a Windows CNG hash instead of OpenSSL's.
struct evp_md_ctx_st {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The hash goes before the provider it was created from. Null handles are skipped, so a
  // half-built state can be destroyed too.
  ~evp_md_ctx_st() {
    if (hash) BCryptDestroyHash(hash);
    if (alg) BCryptCloseAlgorithmProvider(alg, 0);
  }
};

namespace velmora {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    // Takes the 24 bits six at a time from the top: "Man" is 0x4D616E, giving indexes 19, 22, 5,
    // 46 and so "TWFu".
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  // One or two bytes are left over; the missing bits count as zero. "M" gives "TQ==" and "Ma"
  // gives "TWE=".
  if (size_t rest = bytes.size() - i) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex();
}

void Sha256::freeCtx::operator()(evp_md_ctx_st* c) const { delete c; }

// ctx_ is complete before the body runs, so a throw still frees it and closes whichever handle was
// opened.
Sha256::Sha256() : ctx_(new evp_md_ctx_st) {
  // Only an exhausted system makes these fail: as any allocation would.
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&ctx_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
      !BCRYPT_SUCCESS(BCryptCreateHash(ctx_->alg, &ctx_->hash, nullptr, 0, nullptr, 0, 0)))
    throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  // BCryptHashData takes a 32-bit length.
  while (!data.empty()) {
    // Pieces of at most 1 GiB fit a ULONG; longer input takes several rounds.
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    BCryptHashData(ctx_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

std::string Sha256::hex() {
  unsigned char d[32];
  BCryptFinishHash(ctx_->hash, d, sizeof d, 0);
  return hexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace velmora
