/*
 * Builds message text from a format string and typed arguments, and quotes text so that
 * unprintable or broken bytes become visible. formatArgs walks the format once and hands each verb
 * with the next argument to appendArg, which writes by the argument's kind more than by the verb.
 * Quoting goes through decodeRune one sequence at a time. Errors given to %w are also copied into
 * the caller's list, from which errorf builds the wrapping error.
 */
#include "base/format.h"

#include "base/duration.h"
#include "base/printable.h"

namespace velmora {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or -1 with length 1 for an invalid byte (overlong, surrogate, out of range).
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n;
  int32_t cp, min;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so they fall
  // through to invalid. For ñ (C3 B1), the lead gives 3, and 3 shifted by six bits plus 0x31 is
  // 0xF1.
  if (b >= 0xC2 && b <= 0xDF)
    n = 2, cp = b & 0x1F, min = 0x80;
  else if (b >= 0xE0 && b <= 0xEF)
    n = 3, cp = b & 0x0F, min = 0x800;
  else if (b >= 0xF0 && b <= 0xF4)
    n = 4, cp = b & 0x07, min = 0x10000;
  else
    return {-1, 1};
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  // min catches longer overlong forms: E0 80 AF decodes to 0x2F, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool printable(std::string_view rune, int32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return isGraphicRune(rune, cp);
}

void appendEscapedRune(std::string& out, int32_t cp) {
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += "\\x";
    out += kHex[cp >> 4];
    out += kHex[cp & 0xF];
    return;
  }
  int digits = cp < 0x10000 ? 4 : 8;
  out += digits == 4 ? "\\u" : "\\U";
  for (int k = digits - 1; k >= 0; k--) out += kHex[(cp >> (4 * k)) & 0xF];
}

void appendArg(std::string& out, char verb, const FormatArg& a, std::vector<Error>* wrapped) {
  using K = FormatArg::Kind;
  if (verb == 'q') {
    // Other kinds are first written as %v and then quoted, so 42 becomes "42" with its quotes.
    out += quote(a.kind() == K::Text || a.kind() == K::Err ? a.text() : format("%v", a));
    return;
  }
  switch (a.kind()) {
    case K::Text:
      out += a.text();
      return;
    case K::Int:
      out += std::to_string(a.integer());
      return;
    case K::Uint:
      out += std::to_string(a.unsignedInteger());
      return;
    case K::Bool:
      out += a.integer() ? "true" : "false";
      return;
    case K::Interval:
      // %d gives the raw nanoseconds, so 1500ms is 1500000000; other verbs give 1.5s.
      if (verb == 'd')
        out += std::to_string(a.integer());
      else
        out += formatDuration(std::chrono::nanoseconds(a.integer()));
      return;
    case K::Err:
      out += a.error()->ok() ? "%!v(<nil>)" : a.text();
      // An error that is ok prints as nil and is not wrapped; a null list means the caller wants
      // text only.
      if (verb == 'w' && wrapped && *a.error()) wrapped->push_back(*a.error());
      return;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [cp, n] = decodeRune(s, i);
    if (cp < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (printable(s.substr(i, n), cp)) {
      out.append(s.substr(i, n));
    } else {
      appendEscapedRune(out, cp);
    }
    // An invalid byte has length 1, so the loop moves on by one byte and can pick up a valid
    // sequence right after it.
    i += n;
  }
  out += '"';
  return out;
}

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    // A percent sign at the very end has no verb and is copied as it is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A verb without an argument leaves a mark in the text instead of failing; arguments beyond
    // the last verb are ignored.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    appendArg(out, verb, *next++, wrapped);
  }
  return out;
}

}  // namespace velmora
