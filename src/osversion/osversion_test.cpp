/*
 * Checks the text helpers against fixed inputs, and Get() against the machine that runs the tests.
 * The describe() table covers quoted, escaped and missing fields, and the clean() cases put a
 * character just inside, across and beyond the 100-byte limit.
 */
#include "osversion/osversion.h"

#include <gtest/gtest.h>

namespace velmora::osversion {
namespace {

TEST(Describe, NamesTheSystemAndTheKernel) {
  struct Case {
    const char* name;
    const char* osRelease;
    const char* kernel;
    std::string want;
  } cases[] = {
      {"pretty name", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"},
      {"name and version", "# comment\nNAME='Rocky Linux'\nVERSION_ID=9.3\n", "5.14.0",
       "Rocky Linux 9.3, kernel 5.14.0"},
      {"escapes", "PRETTY_NAME=\"Say \\\"hi\\\"\"", "", "Say \"hi\""},
      {"no os-release", "", "6.1.0", "Linux 6.1.0"},
      {"nothing", "", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(describe(tc.osRelease, tc.kernel), tc.want);
  }
}

TEST(Clean, CollapsesSpacesAndCutsAtAWholeCharacter) {
  EXPECT_EQ(clean("  a \t\n b  "), "a b");
  EXPECT_EQ(clean(std::string(150, 'x')), std::string(100, 'x'));
  // "ñ" is two bytes: a cut between them drops the half.
  EXPECT_EQ(clean(std::string(99, 'x') + "ñ"), std::string(99, 'x'));
  // 98 bytes plus the two of "ñ" make exactly 100, so nothing is cut.
  EXPECT_EQ(clean(std::string(98, 'x') + "ñ"), std::string(98, 'x') + "ñ");
  // "€" takes three bytes: the cut at 100 leaves two of them after the 98, and both must go.
  EXPECT_EQ(clean(std::string(98, 'x') + "€"), std::string(98, 'x'));
  // Blanks left at the cut are trimmed.
  EXPECT_EQ(clean(std::string(99, 'x') + " yz"), std::string(99, 'x'));
}

// Passes as soon as one source, os-release or uname, gives some text.
TEST(Get, ReadsThisMachine) { EXPECT_FALSE(Get().empty()); }

TEST(WindowsVersion, MajorMinorBuild) {
  EXPECT_EQ(windowsVersion(10, 0, 19045), "10.0.19045");
  EXPECT_EQ(windowsVersion(6, 1, 7601), "6.1.7601");
  EXPECT_EQ(windowsVersion(0, 1, 2), "");
}

}  // namespace
}  // namespace velmora::osversion
