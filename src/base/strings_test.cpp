/*
 * Checks the text helpers, mostly with tables of inputs and expected results that a loop walks
 * through. Related functions share a row, so one input shows where they differ, and SCOPED_TRACE
 * names the row in a failure. The rows lean towards the edges: empty input, NUL and non-ASCII
 * bytes, separators at either end.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Views = std::vector<std::string_view>;

TEST(StringsTest, CaseIsAsciiOnly) {
  struct Case {
    std::string in, lower, upper;
  };
  // The explicit length 4 keeps the NUL inside the string; built from the bare literal it would
  // end after "A".
  std::vector<Case> cases{
      {"HTTPS_Proxy-9", "https_proxy-9", "HTTPS_PROXY-9"},
      {"ÁRBOL.Pdf", "Árbol.pdf", "ÁRBOL.PDF"},  // UTF-8 bytes untouched
      {std::string("A\0b\xff", 4), std::string("a\0b\xff", 4), std::string("A\0B\xff", 4)},
      {"", "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(lower(tc.in), tc.lower);
    EXPECT_EQ(upper(tc.in), tc.upper);
  }
}

TEST(StringsTest, FoldedComparison) {
  struct Case {
    std::string_view a, b;
    bool equal, prefix;  // equalFold(a, b), hasPrefixFold(a, b)
  };
  std::vector<Case> cases{
      {"Content-Length", "content-length", true, true},
      {"HTTPS://host", "https://", false, true},
      {"http://host", "https://", false, false},
      {"Á", "á", false, false},  // only ASCII letters fold
      {"ab", "abc", false, false},
      {"[", "{", false, false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"", "", true, true},
      {"x", "", false, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.a) + " / " + std::string(tc.b));
    EXPECT_EQ(equalFold(tc.a, tc.b), tc.equal);
    EXPECT_EQ(equalFold(tc.b, tc.a), tc.equal);
    EXPECT_EQ(hasPrefixFold(tc.a, tc.b), tc.prefix);
  }
}

TEST(StringsTest, Trim) {
  struct Case {
    std::string_view in, cut, both, right;
  };
  std::vector<Case> cases{
      {" \t\r\n\v\fa b\f\v\n\r\t ", kSpace, "a b", " \t\r\n\v\fa b"},
      {"   ", kSpace, "", ""},
      {"", kSpace, "", ""},
      {"\xc2\xa0x", kSpace, "\xc2\xa0x", "\xc2\xa0x"},  // no Unicode spaces
      {"//a/b//", "/", "a/b", "//a/b"},
      {"https://x/\n ", "\n ", "https://x/", "https://x/"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.in));
    EXPECT_EQ(trim(tc.in, tc.cut), tc.both);
    EXPECT_EQ(trimRight(tc.in, tc.cut), tc.right);
  }
  EXPECT_TRUE(isSpace('\v'));
  // kSpace takes its length from a literal, which stops before the terminating NUL, so NUL is not
  // among the spaces.
  EXPECT_FALSE(isSpace('\0'));
}

TEST(StringsTest, SplitAndFields) {
  struct Case {
    std::string_view in;
    Views split, fields;  // split on '\n'; fields on white space
  };
  // The same input shows both rules: "\n\n" has two separators, hence three empty pieces, but no
  // run of other bytes, hence no fields.
  std::vector<Case> cases{
      {"a\nb", {"a", "b"}, {"a", "b"}},
      {"a\n", {"a", ""}, {"a"}},
      {"\n\n", {"", "", ""}, {}},
      {"", {""}, {}},
      {"  successfully removed\t2 locks \n",
       {"  successfully removed\t2 locks ", ""},
       {"successfully", "removed", "2", "locks"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.in));
    EXPECT_EQ(split(tc.in, '\n'), tc.split);
    EXPECT_EQ(fields(tc.in), tc.fields);
  }
  // Other separators: NO_PROXY lists, mountinfo lines (only spaces separate).
  EXPECT_EQ(split(",a,,b", ','), (Views{"", "a", "", "b"}));
  // The tab stays inside "/a\tb" here; the default separators would cut that field in two.
  EXPECT_EQ(fields("36 35 98:0 /a\tb /mnt - ext3", " "), (Views{"36", "35", "98:0", "/a\tb", "/mnt", "-", "ext3"}));
}

TEST(StringsTest, Encodings) {
  struct Case {
    std::string in, hex, base64;
  };
  // Inputs of one, two and three bytes cover the base64 endings: two padding signs, one and none.
  // The last row shows that small bytes keep their leading zero in hexadecimal.
  std::vector<Case> cases{
      {"", "", ""},
      {"f", "66", "Zg=="},
      {"fo", "666f", "Zm8="},
      {"foo", "666f6f", "Zm9v"},
      {"velmora:t\xff", "76656c6d6f72613a74ff", "dmVsbW9yYTp0/w=="},
      {std::string("\0\x10\xfe", 3), "0010fe", "ABD+"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.hex);
    EXPECT_EQ(hexLower(tc.in), tc.hex);
    EXPECT_EQ(base64(tc.in), tc.base64);
  }
}

TEST(StringsTest, Base64OfALongInputIsOneLine) {
  // Longer than the encoder's block: the blocks join without padding between them.
  std::string in((3 << 20) + 4, 'a'), want;
  // The 3145732 bytes make 1048577 full groups of "aaa", each "YWFh", and leave one "a", which
  // takes the two padding signs below.
  for (size_t i = 0; i < in.size() / 3; ++i) want += "YWFh";
  want += "YQ==";
  EXPECT_EQ(base64(in), want);
}

}  // namespace
}  // namespace velmora
