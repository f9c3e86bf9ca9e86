/*
 * Checks formatting and quoting through tables that pair a result or an input with the exact text
 * wanted. The cases cover each verb, missing arguments, a lone percent sign, and bytes that are
 * not valid UTF-8 or not printable.
 */
#include "base/format.h"

#include <chrono>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Verbs) {
  // Serves both %v, which prints the bare text, and %q, which puts it in quotes.
  Error err("falló");
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%s y %s", "a", std::string("b")), "a y b"},
      {format("%d/%d", -3, uint64_t{18446744073709551615u}), "-3/18446744073709551615"},
      {format("%v %v %v", 5min, 1500ms, err), "5m0s 1.5s falló"},
      {format("%v %v", true, int64_t{42}), "true 42"},
      {format("%q", "a\"b"), "\"a\\\"b\""},
      {format("%q", err), "\"falló\""},
      {format("100%% %s", "x"), "100% x"},
      {format("%s %s", "solo"), "solo %!s(MISSING)"},
      {format("sin verbos"), "sin verbos"},
      {format("al final %"), "al final %"},
      {format("%w", Error()), "%!v(<nil>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, QuoteEscapes) {
  // The input is a std::string because one case starts with a zero byte; its explicit length of 3
  // keeps the bytes after it.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"a\\b", "\"a\\\\b\""},
      {"\"", "\"\\\"\""},
      {"l\n\t\r\a\b\f\v", "\"l\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"año ñandú 日本 €", "\"año ñandú 日本 €\""},
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},                  // truncated sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xc2\x85", "\"\\u0085\""},              // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},          // line separator
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space is not printable
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // format character
      {"😀", "\"😀\""},
  };
  for (const auto& c : cases) {
    // Names the input when a case fails, as the loop shares one check.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace velmora
