/*
 * Converts between nanosecond counts and text such as "1h30m". Parsing reads number and unit pairs
 * from left to right and adds them up as an unsigned magnitude, applying the sign at the end;
 * formatting also works on the magnitude and puts the sign in front last. Going through uint64_t
 * lets both directions handle the lowest int64_t, whose magnitude has no positive counterpart.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/format.h"

namespace velmora {
namespace {

// 2^63, one more than the largest int64_t: a magnitude that only a negative duration may have.
constexpr uint64_t kMax = uint64_t{1} << 63;

// Returns the unit in nanoseconds, or 0 for an unknown one.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ull * 1000000000;
  if (u == "h") return 3600ull * 1000000000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Fraction digits of v/10^prec without trailing zeros, e.g. ".25"; empty when 0.
std::string fraction(uint64_t& v, int prec) {
  // v is also divided by 10^prec in place, and callers rely on it: 1500000000 with prec 9 returns
  // ".5" and leaves 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  auto invalid = [&] { return fail(Error("time: invalid duration " + quote(orig))); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Checked before multiplying, so v * 10 plus a digit cannot wrap around 64 bits.
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); i++) {
        // Fraction digits beyond what f can hold are dropped, not refused; scale stops growing
        // with f so that their ratio stays right.
        if (overflow || f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    // A digit is needed on at least one side of the dot: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, so a trailing space becomes part of it.
    for (i = 0; i < s.size() && s[i] != '.' && !isDigit(s[i]); i++) {
    }
    if (i == 0) return fail(Error("time: missing unit in duration " + quote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitOf(u);
    if (unit == 0) return fail(Error("time: unknown unit " + quote(u) + " in duration " + quote(orig)));
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5s", f is 5 and scale 10: 5 * (1000000000 / 10) adds 500000000.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(0 - total));
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, because -n would overflow for the lowest int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000) {
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1000)
      prec = 0, unit = "ns";
    else if (u < 1000000)
      prec = 3, unit = "\xC2\xB5s";
    else
      prec = 6, unit = "ms";
    std::string frac = fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // fraction must run first: it reduces u from nanoseconds to whole seconds. 90 minutes leave
    // 5400, which yields "0s", then "30m", then "1h".
    std::string frac = fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace velmora
