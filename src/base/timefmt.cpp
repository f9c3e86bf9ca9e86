/*
 * Turns nanosecond instants into RFC 3339 texts and back. The format functions differ only in the
 * offset and fraction count they hand to render, which does the writing. The parser checks the
 * shape of the text first, then the ranges, and last folds the parts into one count of seconds.
 */
#include "base/timefmt.h"

#include <ctime>
#include <limits>

#include "base/format.h"

namespace velmora {
namespace {

using namespace std::chrono;

// Zeros go on the left up to width; a longer number is kept whole. v must not be negative, or the
// sign would land after the zeros.
void pad(std::string& out, long long v, int width) {
  std::string s = std::to_string(v);
  if (static_cast<int>(s.size()) < width) out.append(width - s.size(), '0');
  out += s;
}

// Date and clock of t shifted by the offset, then the fraction (fracDigits
// fixed, or -1 for up to nine with trailing zeros dropped) and the offset.
std::string render(Time t, int offset, int fracDigits) {
  // Integer arithmetic on the count: the extremes of Time must not overflow.
  long long ns = t.time_since_epoch().count();
  long long secs = ns / 1000000000LL, nanos = ns % 1000000000LL;
  // Division rounds towards zero, so a time before 1970 needs a step down: -500000000 ns gives 0
  // and -500000000, then -1 and 500000000, which is 23:59:59.5 of the day before.
  if (nanos < 0) secs -= 1, nanos += 1000000000LL;
  secs += offset;
  long long dayCount = secs / 86400, secOfDay = secs % 86400;
  // The same step for days: second -1 becomes day -1, second 86399.
  if (secOfDay < 0) dayCount -= 1, secOfDay += 86400;
  year_month_day ymd{sys_days(days(dayCount))};
  auto secsOfDay = seconds(secOfDay);
  std::string out;
  out.reserve(40);
  pad(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  pad(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  pad(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  pad(out, secsOfDay.count() / 3600, 2);
  out += ':';
  pad(out, secsOfDay.count() / 60 % 60, 2);
  out += ':';
  pad(out, secsOfDay.count() % 60, 2);
  if (fracDigits > 0) {
    std::string frac;
    pad(frac, nanos, 9);
    out += '.';
    // The fraction is cut, not rounded: 999999999 ns with three digits reads .999, and no carry
    // into the seconds is needed.
    out += frac.substr(0, static_cast<size_t>(fracDigits));
  } else if (fracDigits < 0 && nanos != 0) {
    std::string frac;
    pad(frac, nanos, 9);
    // nanos is not 0 here, so at least one digit remains: 120000000 leaves "12", and 1 leaves
    // "000000001".
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    out += offset < 0 ? '-' : '+';
    int a = offset < 0 ? -offset : offset;
    pad(out, a / 3600, 2);
    out += ':';
    pad(out, a / 60 % 60, 2);
  }
  return out;
}

// Reads exactly n digits at pos; a text that is too short gives false, so the caller need not
// check the length first.
bool digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string formatRFC3339(Time t, int offsetSeconds) { return render(t, offsetSeconds, -1); }
std::string formatRFC3339Local(Time t) { return render(t, localOffset(t), -1); }
std::string formatLogTime(Time t) { return render(t, localOffset(t), 3); }
std::string formatRFC3339Seconds(Time t) { return render(t, 0, 0); }

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(Error("parsing time " + quote(s) + " as RFC 3339: invalid syntax")); };
  int y, mo, d, h, mi, sec;
  // The size test must come before the first s[...]. The shortest valid text, ending in "Z", has
  // 20 bytes, so s[19] below exists too.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) ||
      s[16] != ':' || !digits(s, 17, 2, sec))
    return bad();
  size_t pos = 19;
  long long nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    if (pos == start) return bad();
    // Nine rounds whatever the length: ".5" is filled up to 500000000, and later digits are not
    // read.
    for (size_t i = 0; i < 9; i++) nanos = nanos * 10 + (start + i < pos ? s[start + i] - '0' : 0);
  }
  int offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, om))
      return bad();
    if (oh > 23 || om > 59) return bad();
    // The sign covers hours and minutes together: "-03:30" gives -12600.
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59)
    return fail(Error("parsing time " + quote(s) + ": value out of range"));
  // Seconds since the epoch fit easily; nanoseconds cover 1678 to 2261 only,
  // so times beyond that saturate (an instant that far away only compares).
  long long secs = (sys_days(ymd).time_since_epoch().count() * 86400LL) + h * 3600LL + mi * 60LL + sec - offset;
  // This is 9223372035, one second less than fits, so that adding up to 999999999 nanos below
  // cannot overflow.
  constexpr long long kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000LL - 1;
  if (secs > kMaxSecs) return Time::max();
  if (secs < -kMaxSecs) return Time::min();
  return Time(seconds(secs) + nanoseconds(nanos));
}

}  // namespace velmora
