/*
 * Pins down the edge cases of the stream helpers: how much of a tail survives, which lines count
 * as warnings and how they read, and what happens to lines cut across writes or left without a
 * line feed. The tests also read the buffers directly, to check the bounds on what is stored as
 * well as what is returned.
 */
#include <gtest/gtest.h>

#include "base/format.h"
#include "restic/internal.h"

namespace velmora::restic {
namespace {

TEST(TailBufferTest, KeepsTheLastBytes) {
  struct Case {
    size_t max;
    std::vector<std::string> writes;
    std::string want;
  };
  // With a limit of 3, writing "0123456789" leaves "789"; adding "x" makes "789x", and the oldest
  // byte goes, leaving "89x".
  std::vector<Case> cases{
      {100, {}, ""},
      {100, {"  ab\n"}, "ab"},
      {3, {"abc", "def", "gh"}, "fgh"},
      {3, {"x", "0123456789"}, "789"},
      {3, {"0123456789", "x"}, "89x"},
      {100, {"\n\n a", "b "}, "ab"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.want);
    tailBuffer t(tc.max);
    for (const auto& w : tc.writes) t.Write(w);
    EXPECT_EQ(t.String(), tc.want);
    EXPECT_LE(t.buf.size(), t.max);
  }
}

TEST(ParseWarningTest, Lines) {
  struct Case {
    std::string line, want;
  };
  // Covers the fallback order for the text: the inner message, the outer one, then a fixed phrase.
  // Other JSON message types give nothing, while plain text and JSON of the wrong shape come back
  // trimmed but otherwise unchanged.
  std::vector<Case> cases{
      // restic 0.18 as root reading /proc/N/mem
      {R"({"message_type":"error","error":{"message":"failed to save /proc/7/mem: read /proc/7/mem: input/output error"},"during":"archival","item":"/proc/7/mem"})",
       "failed to save /proc/7/mem: read /proc/7/mem: input/output error"},
      {R"({"message_type":"error","error":{"message":"access denied"},"during":"scan","item":"C:\\x.txt"})",
       "C:\\x.txt: access denied"},
      {R"({"message_type":"error","error":{"message":""},"message":"top level","item":"/a"})", "/a: top level"},
      {R"({"message_type":"error","error":null,"item":"/a"})", "/a: no se pudo leer"},
      {R"({"message_type":"error"})", "no se pudo leer"},
      {R"(  {"message_type":"status","percent_done":0.5}  )", ""},
      {R"({"message_type":"verbose_status","action":"new","item":"/a"})", ""},
      {"  Fatal: unable to open config file: Stat: 403 Forbidden \n",
       "Fatal: unable to open config file: Stat: 403 Forbidden"},
      {"\x1b[2Ksignal interrupt received, cleaning up", "\x1b[2Ksignal interrupt received, cleaning up"},
      {R"({"message_type":"error","error":"text instead of object"})",
       R"({"message_type":"error","error":"text instead of object"})"},
      {R"(["an","array"])", R"(["an","array"])"},
      {"null", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.line);
    EXPECT_EQ(parseWarning(tc.line), tc.want);
  }
}

TEST(WarningCollectorTest, KeepsFortyEightAndCountsTheRest) {
  warningCollector w;
  std::string all;
  for (int i = 0; i < 60; ++i)
    all += format(R"({"message_type":"error","error":{"message":"permission denied"},"item":"/d/f%d"})", i) + "\n";
  all += R"({"message_type":"status"})"
         "\n";
  // Written in awkward pieces: lines are split across writes.
  for (size_t i = 0; i < all.size(); i += 7) w.Write(std::string_view(all).substr(i, 7));
  // 60 errors less the 48 kept leaves 12. The status line at the end gives no warning, so it must
  // not raise that to 13.
  auto list = w.list();
  ASSERT_EQ(list.size(), 49u);
  EXPECT_EQ(list[0], "/d/f0: permission denied");
  EXPECT_EQ(list[47], "/d/f47: permission denied");
  EXPECT_EQ(list[48], "y 12 errores más");
  EXPECT_EQ(w.warnings.size(), 48u);  // the summary entry is not kept
}

TEST(WarningCollectorTest, LastLineWithoutLineFeed) {
  warningCollector w;
  // The carriage return is removed and the blank line gives no entry. The last line has no line
  // feed, so it is complete only when the list is asked for.
  w.Write("primera\r\n\nsegunda sin salto");
  EXPECT_EQ(w.list(), (std::vector<std::string>{"primera", "segunda sin salto"}));
  // Asking again must not add the unfinished line a second time.
  EXPECT_EQ(w.list(), (std::vector<std::string>{"primera", "segunda sin salto"}));
}

}  // namespace
}  // namespace velmora::restic
