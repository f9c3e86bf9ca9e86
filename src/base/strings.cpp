/*
 * Folds, compares, trims, cuts up and hex-encodes byte strings. The case functions go through two
 * byte mappers that know ASCII letters only, so UTF-8 bytes pass unchanged. The trimming and
 * splitting functions copy no text: their views point into the caller's bytes, which must outlive
 * them.
 */
#include "base/strings.h"

#include <algorithm>

namespace velmora {

namespace {

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool isSpace(char c) { return kSpace.find(c) != std::string_view::npos; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lowerByte);
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), upperByte);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerByte(x) == lowerByte(y); });
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFold(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s, std::string_view cut) {
  size_t b = s.find_first_not_of(cut);
  // Nothing but cut bytes: the result is an empty view at the end of s, and the subtraction below
  // never meets npos.
  if (b == std::string_view::npos) return s.substr(s.size());
  return s.substr(b, s.find_last_not_of(cut) - b + 1);
}

std::string_view trimRight(std::string_view s, std::string_view cut) {
  size_t e = s.find_last_not_of(cut);
  return s.substr(0, e == std::string_view::npos ? 0 : e + 1);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    // Without a separator, substr has just taken the whole rest, which may be empty.
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> fields(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  for (size_t b = s.find_first_not_of(seps); b != std::string_view::npos; b = s.find_first_not_of(seps, b)) {
    // A last run with no separator after it gives npos, which min turns into the size of s.
    size_t e = std::min(s.find_first_of(seps, b), s.size());
    out.push_back(s.substr(b, e - b));
    b = e;
  }
  return out;
}

std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  // Unsigned, or a byte such as 0xFF could shift to a negative index; here it gives 15 twice,
  // "ff".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

}  // namespace velmora
