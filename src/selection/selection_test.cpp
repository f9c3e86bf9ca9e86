/*
 * Checks the rules that work on text alone, with no file touched: how extensions are normalized
 * and matched, and how winpath cleans, extends, splits and joins Windows paths. Most tests are
 * tables of an input and its expected result. Since the winpath functions take plain strings,
 * their cases run on any system.
 */
#include "selection/selection.h"

#include <gtest/gtest.h>

#include "selection/winpath.h"

namespace velmora::selection {
namespace {

TEST(ExtensionsTest, NormalizeAndMatch) {
  // Eight entries give five: the lone dot and the two blank ones drop out, while the repeated
  // ".pdf" stays.
  EXPECT_EQ(normalizeExtensions({" .PDF", "docx", "Pdf", ".", "", "  ", "..gz", ".tar.gz"}),
            (std::vector<std::string>{".pdf", ".docx", ".pdf", "..gz", ".tar.gz"}));
  auto exts = normalizeExtensions({" .PDF", "docx"});
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"Report.PDF", true}, {"a.docx", true},    {"a.pdf.bak", false}, {".pdf", true},
      {"pdf", false},       {"dir/x.Pdf", true}, {"x.pdf/y", false},
  };
  // "pdf" fails for lack of the dot, and "x.pdf/y" fails because only its last element, "y", is
  // tested.
  for (const auto& c : cases) EXPECT_EQ(matchesExtension(c.name, exts), c.want) << c.name;
  EXPECT_TRUE(matchesExtension("anything", {}));
  auto gz = normalizeExtensions({"gz", "tar.gz"});
  EXPECT_TRUE(matchesExtension("a.tar.gz", {".gz"}));
  EXPECT_TRUE(matchesExtension("a.tar.gz", {".tar.gz"}));
}

// Windows paths as the walk reads them, on every system.
TEST(WindowsPaths, CleanedAsWindowsReadsThem) {
  struct Case {
    const char* path;
    const char* clean;
  } cases[] = {
      {"C:\\Users\\Ana\\", "C:\\Users\\Ana"},
      {"C:/Users//Ana/./Docs/../Fotos", "C:\\Users\\Ana\\Fotos"},
      {"c:\\..\\..\\x", "c:\\x"},
      {"D:/", "D:\\"},
      {"C:", "C:"},
      {"C:datos\\..\\..\\x", "C:..\\x"},
      {"\\\\srv\\share\\a\\..\\..\\b", "\\\\srv\\share\\b"},
      {"//srv/share/", "\\\\srv\\share"},
      {"\\\\?\\C:\\a\\.\\b\\", "\\\\?\\C:\\a\\b"},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0"},
      {"//?/unc//srv///share/x/", "\\\\?\\unc\\srv\\share\\x"},
      {"\\\\srv", "\\\\srv"},
      {"\\datos\\..\\..", "\\"},
      {"datos/../../x", "..\\x"},
      {"./g:x", ".\\g:x"},
      {"", "."},
  };
  // ".." cannot climb above a drive's root or a share, but is kept in relative paths such as
  // "C:..\x". "D:\" keeps its separator, as "D:" alone means the current folder of that drive.
  // ".\g:x" keeps its dot, or it would read as a path on drive g.
  for (const auto& c : cases) EXPECT_EQ(winpath::clean(c.path), c.clean) << c.path;
}

TEST(WindowsPaths, LongPathsGetTheExtendedForm) {
  // "C:\" plus 250 letters is 253 characters: still under the 260 of a plain Windows path, yet
  // already given the prefix.
  const std::string deep = std::string(250, 'a');
  struct Case {
    std::string path, name;
  } cases[] = {
      {"C:\\" + deep, "\\\\?\\C:\\" + deep},
      {"C:/x/../" + deep + "/", "\\\\?\\C:\\" + deep},
      {"\\\\srv\\share\\" + deep, "\\\\?\\UNC\\srv\\share\\" + deep},
      {"\\\\?\\C:\\" + deep, "\\\\?\\C:\\" + deep},
      {"datos\\" + deep, "datos\\" + deep},  // relative: as it is
      {"C:\\datos\\x.", "C:\\datos\\x."},    // short: the system's own reading
  };
  // Windows does not resolve ".." or forward slashes after the prefix, so "C:/x/../" has to be
  // cleaned before it is added.
  for (const auto& c : cases) EXPECT_EQ(winpath::systemName(c.path), c.name) << c.path;
}

TEST(WindowsPaths, NamesAndJoins) {
  EXPECT_EQ(winpath::lastName("C:\\datos\\Informe.PDF"), "Informe.PDF");
  EXPECT_EQ(winpath::lastName("C:/datos/a.pdf"), "a.pdf");
  EXPECT_EQ(winpath::lastName("C:a.pdf"), "a.pdf");
  EXPECT_EQ(winpath::lastName("C:\\"), "");
  EXPECT_EQ(winpath::join("C:\\", "x"), "C:\\x");
  EXPECT_EQ(winpath::join("C:\\datos", "x"), "C:\\datos\\x");
  EXPECT_EQ(winpath::join("\\\\srv\\share", "x"), "\\\\srv\\share\\x");
  // No separator is added after a bare drive: "C:\x" would mean the root instead of the drive's
  // current folder.
  EXPECT_EQ(winpath::join("C:", "x"), "C:x");
}

}  // namespace
}  // namespace velmora::selection
