/*
 * Runs LineSplitter with a limit of eight bytes and compares the (text, cut) pairs that reach the
 * sink with those expected. The table test repeats each input with several piece sizes, so that a
 * result which depends on where the writes happen to split shows up. The second test looks at
 * timing instead: when a cut line is delivered, and whether one splitter can serve a new stream
 * after finish.
 */
#include "base/lines.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Lines = std::vector<std::pair<std::string, bool>>;  // text, cut

// Feeds `in` in pieces of `chunk` bytes to a splitter for lines of at most 8 bytes.
Lines split8(std::string_view in, size_t chunk) {
  Lines got;
  LineSink sink = [&](std::string_view line, bool cut) { got.emplace_back(line, cut); };
  LineSplitter s(8);
  // Empty input makes no write at all, so that case tests finish alone.
  for (size_t i = 0; i < in.size(); i += chunk) s.write(in.substr(i, chunk), sink);
  s.finish(sink);
  return got;
}

TEST(LineSplitterTest, LinesAndLimit) {
  struct Case {
    std::string name, in;
    Lines want;
  };
  std::vector<Case> cases{
      {"nothing", "", {}},
      {"a lone line feed", "\n", {{"", false}}},
      {"last line without line feed", "a\nb", {{"a", false}, {"b", false}}},
      {"empty lines kept, carriage returns dropped", "\n\r\nx\r\n", {{"", false}, {"", false}, {"x", false}}},
      {"only the carriage return before the line feed goes", "a\rb\r\r\n", {{"a\rb\r", false}}},
      {"a line of exactly the limit", "12345678\nz\n", {{"12345678", false}, {"z", false}}},
      {"the carriage return is not counted", "12345678\r\nz", {{"12345678", false}, {"z", false}}},
      {"nor at the end of the stream", "12345678\r", {{"12345678", false}}},
      {"one byte more is cut and its rest dropped", "123456789abc\nz\n", {{"12345678", true}, {"z", false}}},
      {"a carriage return inside the line counts", "12345678\rx\n", {{"12345678", true}}},
      {"an over-long last line", "1234567890", {{"12345678", true}}},
      {"an over-long line of many pieces",
       std::string(100, 'x') + "\n" + std::string(20, 'y'),
       {{"xxxxxxxx", true}, {"yyyyyyyy", true}}},
  };
  for (const Case& tc : cases) {
    // The last size passes the whole input in one write; the + 1 also keeps the step above zero
    // for empty input, where split8 would otherwise ask for pieces of nothing.
    for (size_t chunk : {size_t(1), size_t(2), size_t(3), size_t(7), tc.in.size() + 1}) {
      SCOPED_TRACE(tc.name + ", pieces of " + std::to_string(chunk));
      EXPECT_EQ(split8(tc.in, chunk), tc.want);
    }
  }
}

TEST(LineSplitterTest, TooLongIsKnownBeforeTheLineEnds) {
  Lines got;
  LineSink sink = [&](std::string_view line, bool cut) { got.emplace_back(line, cut); };
  LineSplitter s(8);
  // "ok" is delivered here, while "1234" has to wait inside the splitter for the next write.
  s.write("ok\n1234", sink);
  s.write("567890", sink);  // the tenth byte of a line without line feed yet
  EXPECT_EQ(got, (Lines{{"ok", false}, {"12345678", true}}));
  // The mebibyte of z still belongs to the cut line and adds no entry; "next" has no line feed, so
  // it is finish that delivers it.
  s.write(std::string(1 << 20, 'z') + "\nnext", sink);
  s.finish(sink);
  EXPECT_EQ(got, (Lines{{"ok", false}, {"12345678", true}, {"next", false}}));

  // After finish a new stream starts, even from the middle of a dropped line.
  s.write("0123456789", sink);
  // Without this call "fresh" would continue the over-long line and be dropped with it.
  s.finish(sink);
  s.write("fresh\n", sink);
  EXPECT_EQ(got.back(), (std::pair<std::string, bool>{"fresh", false}));
}

}  // namespace
}  // namespace velmora
