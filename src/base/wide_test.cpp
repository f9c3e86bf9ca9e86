#include "base/wide.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(WideTest, RoundTripsAndReplacesBadInput) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"copia", L"copia"},
      {"Año/Ñandú/数据", L"A\u00f1o/\u00d1and\u00fa/\u6570\u636e"},
      {"\xf0\x9f\x92\xbe", L"\U0001F4BE"},  // outside the first plane: a surrogate pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(widen(c.utf8), c.utf16);
    EXPECT_EQ(narrow(c.utf16), c.utf8);
  }
  EXPECT_EQ(widen("a\xff"), L"a\ufffd");
  EXPECT_EQ(narrow(std::wstring(L"b") + wchar_t(0xD800)), "b\xef\xbf\xbd");
}

}  // namespace
}  // namespace velmora
