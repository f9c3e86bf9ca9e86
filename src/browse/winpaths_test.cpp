// Windows paths, names and link data as text, on every platform.
#include <cstring>

#include <gtest/gtest.h>

#include "browse/browse.h"
#include "browse/folders.h"

namespace velmora::browse {
namespace {

TEST(WindowsPaths, Cleaning) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"C:/Users/", "C:\\Users"},
      {"C:", "C:\\"},
      {"c:\\", "c:\\"},
      {"C:\\Users\\\\ana\\.\\..\\bea\\", "C:\\Users\\bea"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:/Users/ana/Documentos con ñ", "C:\\Users\\ana\\Documentos con ñ"},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"//srv/share/", "\\\\srv\\share"},
      {"\\\\srv\\share\\a\\..\\..\\b", "\\\\srv\\share\\b"},
      {"Users", std::nullopt},
      {"\\Users", std::nullopt},
      {"/home/ana", std::nullopt},  // a Linux path
      {"C:Users", std::nullopt},    // relative to C:'s current folder
      {"", std::nullopt},
      {"\\\\srv", std::nullopt},
      {"\\\\srv\\", std::nullopt},
      {"\\\\\\srv\\share", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"\\\\.\\pipe\\x", std::nullopt},
      {"//?/C:/x", std::nullopt},
      {std::string("C:\\a\0b", 6), std::nullopt},
      {"1:\\x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanWindowsPath(c.in), c.want);
  }
  // Longer than Windows' old 260 characters: cleaned like any other.
  std::string deep = "C:";
  for (int i = 0; i < 40; ++i) deep += "/carpeta" + std::to_string(i);
  auto cleaned = cleanWindowsPath(deep + "/./");
  ASSERT_TRUE(cleaned);
  EXPECT_GT(cleaned->size(), 260u);
  EXPECT_EQ(cleaned->find('/'), std::string::npos);
  EXPECT_TRUE(cleaned->ends_with("\\carpeta39"));
}

TEST(WindowsNames, UnpairedSurrogatesKeepBytesThatAreNotUTF8) {
  struct Case {
    std::u16string units;
    std::string bytes;
    bool valid;  // UTF-8
  } cases[] = {
      {u"plain", "plain", true},
      {u"\u00f1and\u00fa",
       "\xC3\xB1"
       "and"
       "\xC3\xBA",
       true},
      {u"\U0001F600", "\xF0\x9F\x98\x80", true},
      {u"a\xD800z", "a\xED\xA0\x80z", false},                // a high surrogate alone
      {u"a\xDFFF", "a\xED\xBF\xBF", false},                  // a low one alone
      {u"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80", false},  // in the wrong order
      {u"x\xD83D", "x\xED\xA0\xBD", false},                  // cut at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::string out = "=";
    appendUTF16(c.units, out);
    EXPECT_EQ(out, "=" + c.bytes);
    EXPECT_EQ(toUTF16(c.bytes), c.units);
    EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
  }
  // Other bytes that are not UTF-8 name nothing the system knows.
  EXPECT_EQ(toUTF16("a\xFF"
                    "b\xC0\xAF"),
            u"a\xFFFD"
            u"b\xFFFD\xFFFD");
}

// A REPARSE_DATA_BUFFER as the system answers it.
std::string reparseData(uint32_t tag, std::u16string substitute, std::u16string print, bool relative = false) {
  const bool link = tag == 0xA000000C;
  std::u16string names = substitute + u'\0' + print + u'\0';
  std::string body(link ? 12 : 8, '\0');
  auto put16 = [&](size_t at, size_t v) {
    auto x = static_cast<uint16_t>(v);
    std::memcpy(body.data() + at, &x, 2);
  };
  put16(0, 0);
  put16(2, substitute.size() * 2);
  put16(4, (substitute.size() + 1) * 2);
  put16(6, print.size() * 2);
  if (link) {
    uint32_t flags = relative ? 1 : 0;
    std::memcpy(body.data() + 8, &flags, 4);
  }
  body.append(reinterpret_cast<const char*>(names.data()), names.size() * 2);
  std::string out(8, '\0');
  std::memcpy(out.data(), &tag, 4);
  auto length = static_cast<uint16_t>(body.size());
  std::memcpy(out.data() + 4, &length, 2);
  return out + body;
}

TEST(WindowsLinks, TargetsFromReparseData) {
  constexpr uint32_t kLink = 0xA000000C, kJunction = 0xA0000003;
  const std::string whole = reparseData(kJunction, u"\\??\\C:\\Datos", u"C:\\Datos");
  struct Case {
    const char* what;
    std::string data;
    std::string want;
  } cases[] = {
      {"link", reparseData(kLink, u"\\??\\D:\\Fotos", u"D:\\Fotos"), "D:\\Fotos"},
      {"relative link", reparseData(kLink, u"..\\otra", u"..\\otra", true), "..\\otra"},
      {"junction", whole, "C:\\Datos"},
      {"junction without a print name", reparseData(kJunction, u"\\??\\C:\\Datos", u""), "C:\\Datos"},
      {"to a share", reparseData(kLink, u"\\??\\UNC\\srv\\share\\x", u""), "\\\\srv\\share\\x"},
      {"a volume mounted on a folder", reparseData(kJunction, u"\\??\\Volume{1234}\\", u""), "\\\\?\\Volume{1234}\\"},
      {"not UTF-8 once sent", reparseData(kLink, u"C:\\a\xD800", u""), "C:\\a\xED\xA0\x80"},
      {"another kind", reparseData(0x9000001A, u"x", u"x"), ""},  // a cloud file's placeholder
      {"cut in the head", whole.substr(0, 7), ""},
      {"cut in the offsets", whole.substr(0, 12), ""},
      {"cut in the names", whole.substr(0, whole.size() - 4), "C:\\Datos"},  // the substitute name is whole
      {"cut before any name", whole.substr(0, 20), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reparseTarget(c.data), c.want);
  }
  // Offsets that point outside the data, or names of odd length.
  std::string bad = whole;
  bad[12] = '\xF0';
  bad[8] = '\xF0';
  EXPECT_EQ(reparseTarget(bad), "");
  bad = whole;
  bad[14] = 3;
  EXPECT_EQ(reparseTarget(bad), "C:\\Datos");
}

}  // namespace
}  // namespace velmora::browse
