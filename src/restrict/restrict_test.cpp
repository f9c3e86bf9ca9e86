/*
 * Exercises the path rules and the checker built on them without a real file system. The rule
 * tests call windowsRules and posixRules directly, for splitting a path into a form, joining it
 * back and cutting a pattern to its reach. The checker tests pass restore paths and restricted
 * folders through those rules plus fakeWindows, which answers in place of the system's resolver,
 * and compare the outcome: allowed, refused, inside a restricted folder or containing one.
 */
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/format.h"
#include "restrict/checkcases_test.h"
#include "restrict/restrict.h"

namespace velmora::restrict {
namespace {

// The file system of a Windows server as GetFinalPathNameByHandleW sees it:
// the existing places by their final names, asked for in lower case.
Result<std::string> fakeWindows(const std::string& path) {
  // Lookup is exact, so a key must have the spelling Rules::join gives: lower case, backslashes,
  // and a trailing separator only on a drive root. The target of c:\atajo ends in a backslash on
  // purpose: appending the names below it must not double the separator.
  static const std::map<std::string, std::string> final = {
      {"c:\\", "\\\\?\\C:\\"},
      {"c:\\datos", "\\\\?\\C:\\Datos"},
      {"c:\\datos\\privado", "\\\\?\\C:\\Datos\\Privado"},
      {"c:\\atajo", "\\\\?\\D:\\Finanzas\\"},  // a junction
      {"d:\\", "\\\\?\\D:\\"},
      {"d:\\finanzas", "\\\\?\\D:\\Finanzas"},
      {"\\\\srv\\sh", "\\\\?\\UNC\\srv\\sh"},
  };
  auto it = final.find(path);
  // A miss has to be an error, because that is what tells a place that does not exist yet from one
  // that does. For c:\atajo\nuevo\sub the first two lookups miss and only c:\atajo answers.
  if (it == final.end()) return fail(Error("CreateFileW " + path + ": El sistema no puede encontrar el archivo"));
  return it->second;
}

TEST(WindowsRules, NormaliseDrivesSharesAndPrefixes) {
  const Rules& r = windowsRules();
  // A form is the root (a drive or \\server\share) followed by lower-case names; nullopt means the
  // path is not absolute. In c:\a\..\..\b the first ".." drops a, the second finds only the root
  // and drops nothing, which leaves c: and b. A share needs two real names, so \\srv and
  // \\srv\..\x have no form.
  struct {
    std::string path;
    std::optional<Form> form;
  } cases[] = {
      {"C:\\Datos\\Privado", Form{"c:", "datos", "privado"}},
      {"c:/A/./b//C/", Form{"c:", "a", "b", "c"}},
      {"c:\\a\\..\\..\\b", Form{"c:", "b"}},
      {"C:\\", Form{"c:"}},
      {"\\\\?\\C:\\Datos", Form{"c:", "datos"}},
      {"\\\\?\\UNC\\Srv\\Sh\\x", Form{"\\\\srv\\sh", "x"}},
      {"//srv/sh/x/../y", Form{"\\\\srv\\sh", "y"}},
      {"\\\\srv\\sh\\..\\..", Form{"\\\\srv\\sh"}},
      {"C:\\AÑO\\Ελλάδα\\ПАПКА", Form{"c:", "año", "ελλάδα", "папка"}},
      {"\\\\srv", std::nullopt},
      {"\\\\srv\\..\\x", std::nullopt},
      {"C:", std::nullopt},
      {"c:foo", std::nullopt},
      {"\\foo", std::nullopt},
      {"datos\\x", std::nullopt},
      {"1:\\x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(r.parts(c.path), c.form);
  }
  // A root alone must come back with its separator, since "c:" by itself is not an absolute path
  // to these rules.
  EXPECT_EQ(r.join({"c:"}), "c:\\");
  EXPECT_EQ(r.join({"c:", "a", "b"}), "c:\\a\\b");
  EXPECT_EQ(r.join({"\\\\srv\\sh", "x"}), "\\\\srv\\sh\\x");
  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(r.split("c:\\a\\b\\\\"), Split("c:\\a", "b"));
  EXPECT_EQ(r.split("c:\\a"), Split("c:\\", "a"));
  EXPECT_EQ(r.split("\\a"), Split("\\", "a"));
  // Trimming leaves "c:", which has no separator; the empty parent shows there is nothing further
  // up to try.
  EXPECT_EQ(r.split("c:\\"), Split("", "c:"));
}

TEST(Checker, ResolvesTheLongestExistingPart) {
  checker c(windowsRules(), fakeWindows);
  EXPECT_EQ(c.resolveExisting("c:\\atajo\\nuevo\\sub"), "\\\\?\\D:\\Finanzas\\nuevo\\sub");
  EXPECT_EQ(c.resolveExisting("c:\\datos"), "\\\\?\\C:\\Datos");
  EXPECT_EQ(c.resolveExisting("e:\\nada\\x"), "e:\\nada\\x");  // nothing resolves
  // The typed and the resolved path give the same form here, so it appears once. Through the
  // junction below they differ, and both are kept, the typed one first.
  EXPECT_EQ(c.forms("C:\\Datos\\x"), (std::vector<Form>{{"c:", "datos", "x"}}));
  EXPECT_EQ(c.forms("C:\\Atajo\\x"), (std::vector<Form>{{"c:", "atajo", "x"}, {"d:", "finanzas", "x"}}));
}

TEST(Checker, WindowsRulesAndJunctions) {
  const std::vector<Folder> finanzas = {{"D:\\Finanzas", {}}};
  // The second member of a Folder lists its exceptions, places below it where writing is allowed.
  const std::vector<Folder> privado = {{"C:\\Datos\\Privado", {"C:\\Datos\\Privado\\restore"}}};
  // The message quotes the path with its backslashes doubled, hence four in the source for each
  // one in the path.
  const std::string dotdot = "la ruta \"C:\\\\Datos\\\\..\\\\Finanzas\" tiene `..`: indicá la ruta sin ellos";
  auto notAbsolute = [](const std::string& p) {
    return format("la ruta %q no es una ruta absoluta de este servidor", p);
  };
  // Each row holds a name, the restricted folders, the paths to restore to and the expected
  // outcome, which repeats paths and folders as they were written, not normalised. Names are
  // compared whole, so D:\Finanzas2 is not inside D:\Finanzas. Restricting a whole drive or a bare
  // share has no effect, yet the paths must still be absolute and free of "..". Paths are judged
  // in order: D:\Finanzas\a is reported before the relative path after it.
  runCases(checker(windowsRules(), fakeWindows),
           {
               {"the folder itself", finanzas, {"D:\\Finanzas"}, inside("D:\\Finanzas", "D:\\Finanzas")},
               {"slashes, other case", finanzas, {"d:/finanzas/2024"}, inside("d:/finanzas/2024", "D:\\Finanzas")},
               {"trailing separator", finanzas, {"D:\\FINANZAS\\"}, inside("D:\\FINANZAS\\", "D:\\Finanzas")},
               {"a longer name is another folder", finanzas, {"D:\\Finanzas2", "C:\\Datos"}, allowed()},
               {"the drive contains it", finanzas, {"D:\\"}, contains("D:\\", "D:\\Finanzas")},
               {"inside the exception", privado, {"C:\\Datos\\Privado\\restore\\x"}, allowed()},
               {"beside the exception", privado, {"C:\\Datos\\Privado\\logs"},
                inside("C:\\Datos\\Privado\\logs", "C:\\Datos\\Privado")},
               {"containing ignores exceptions", privado, {"C:\\Datos"}, contains("C:\\Datos", "C:\\Datos\\Privado")},
               {"drive prefix", {{"C:\\Datos", {}}}, {"\\\\?\\C:\\Datos"}, inside("\\\\?\\C:\\Datos", "C:\\Datos")},
               {"share prefix", {{"\\\\srv\\sh\\x", {}}}, {"\\\\?\\UNC\\srv\\sh\\x\\y"},
                inside("\\\\?\\UNC\\srv\\sh\\x\\y", "\\\\srv\\sh\\x")},
               {"through a junction", finanzas, {"C:\\Atajo\\x"}, inside("C:\\Atajo\\x", "D:\\Finanzas")},
               {"not yet below a junction", finanzas, {"C:\\Atajo\\nuevo\\sub"},
                inside("C:\\Atajo\\nuevo\\sub", "D:\\Finanzas")},
               {"the junction's own folder", {{"C:\\Atajo", {}}}, {"D:\\Finanzas\\x"},
                inside("D:\\Finanzas\\x", "C:\\Atajo")},
               {"accented letters in any case", {{"C:\\Año", {}}}, {"c:\\AÑO\\x"}, inside("c:\\AÑO\\x", "C:\\Año")},
               {"dot-dot before anything else", finanzas, {"C:\\Datos\\..\\Finanzas"}, refused(dotdot)},
               {"relative", finanzas, {"Finanzas\\x"}, refused(notAbsolute("Finanzas\\x"))},
               {"drive alone", finanzas, {"C:"}, refused(notAbsolute("C:"))},
               {"single backslash", finanzas, {"\\Finanzas"}, refused(notAbsolute("\\Finanzas"))},
               {"whole drive and bare share ignored", {{"E:\\", {}}, {"\\\\srv\\sh", {}}},
                {"E:\\x", "\\\\srv\\sh\\y"}, allowed()},
               {"rules apply with every folder ignored", {{"E:\\", {}}}, {"E:\\x", "x\\..\\y"},
                refused("la ruta \"x\\\\..\\\\y\" tiene `..`: indicá la ruta sin ellos")},
               {"rules apply without folders", {}, {"relativa"}, refused(notAbsolute("relativa"))},
               {"first problem in path order", finanzas, {"C:\\ok", "D:\\Finanzas\\a", "relativa"},
                inside("D:\\Finanzas\\a", "D:\\Finanzas")},
           });
}

// What a restic include pattern can reach: everything below the part before
// its first character that may match others. Windows folds letters as
// restic's --iinclude does; Linux has the backslash escape.
TEST(Rules, ThePartOfAPatternThatBoundsWhatItMatches) {
  struct Case {
    const Rules& rules;
    std::string pattern, reach;
  } cases[] = {
      {windowsRules(), "C:\\Datos\\x", "C:\\Datos\\x"},
      {windowsRules(), "C:\\Datos\\*.txt", "C:\\Datos\\"},
      {windowsRules(), "c:/datos/[ab]/x", "c:/datos/"},
      {windowsRules(), "C:\\Da?os\\x", "C:\\"},
      {windowsRules(), "C:\\Datos\\a]b", "C:\\Datos\\"},
      {windowsRules(), "C:\\secre\\t", "C:\\secre\\t"},  // a separator here, not an escape
      {windowsRules(), "\\\\?\\C:\\Datos\\x", "\\\\?\\C:\\Datos\\x"},
      {windowsRules(), "\\\\?\\UNC\\srv\\sh\\*", "\\\\?\\UNC\\srv\\sh\\"},
      {windowsRules(), "C:\\Año\\Ελλάδα\\ПАПКА\\x", "C:\\Año\\Ελλάδα\\ПАПКА\\x"},
      {windowsRules(), "C:\\Datos\\\u212Aey", "C:\\Datos\\\u212Aey"},  // the kelvin sign folds to k here too
      {windowsRules(), "C:\\Datos\\\uFF33ecreto", "C:\\Datos\\"},      // fullwidth S: folded only by restic
      {windowsRules(), "C:\\Datos\\\u0531", "C:\\Datos\\"},            // Armenian
      {windowsRules(), "C:\\Datos\\\xff\\x", "C:\\Datos\\"},           // not UTF-8: restic folds it to U+FFFD
      {windowsRules(), "C*", "C*"},
      {posixRules(), "/srv/datos", "/srv/datos"},
      {posixRules(), "/srv/secre\\t", "/srv/"},
      {posixRules(), "/srv/a*b/c", "/srv/"},
      {posixRules(), "/srv/x]", "/srv/"},
      {posixRules(), "/srv/\uFF33", "/srv/\uFF33"},  // no folding here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    // The comparison is exact: the reach keeps the pattern's own letter case and slashes, as in
    // c:/datos/.
    EXPECT_EQ(c.rules.reach(c.pattern), c.reach);
  }
  // What the check makes of it.
  checker c(windowsRules(), fakeWindows);
  // The kelvin sign takes three bytes in UTF-8 and folds to the single byte k, so equal forms can
  // come from paths of different length.
  EXPECT_EQ(windowsRules().parts("C:\\\u212Aey\\x"), windowsRules().parts("c:\\key\\x"));
  // A letter whose folding is unknown widens the reach to C:\Datos\, which contains the restricted
  // folder, so the pattern is reported instead of slipping past as a different name.
  expectOutcome(c.check({windowsRules().reach("C:\\Datos\\\uFF33ecreto")}, {{"C:\\Datos\\secreto", {}}}),
                contains("C:\\Datos\\", "C:\\Datos\\secreto"));
}

// A place checked as the system names it now is reported under the name the
// caller knows.
TEST(Checker, APlaceIsReportedUnderItsKnownName) {
  checker c(windowsRules(), fakeWindows);
  const std::vector<Folder> finanzas = {{"D:\\Finanzas", {}}};
  // Only the second argument is judged; the first just names the place in the outcome. The fake
  // knows nothing of C:\Restaurado, so the conflict can come only from the final name.
  expectOutcome(c.checkAt("C:\\Restaurado", "\\\\?\\D:\\Finanzas\\x", finanzas),
                inside("C:\\Restaurado", "D:\\Finanzas"));
  expectOutcome(c.checkAt("C:\\Restaurado", "\\\\?\\D:\\", finanzas), contains("C:\\Restaurado", "D:\\Finanzas"));
  expectOutcome(c.checkAt("C:\\Restaurado", "\\\\?\\C:\\Restaurado", finanzas), allowed());
}

TEST(Checker, ConflictIsFoundThroughWrapping) {
  checker c(windowsRules(), fakeWindows);
  Error err = errorf("restaurando: %w", c.check({"D:\\"}, {{"D:\\Finanzas", {}}}));
  const Conflict* conflict = As<Conflict>(err);
  // Stops the test here when no Conflict is found in the chain, before the pointer is
  // dereferenced.
  ASSERT_NE(conflict, nullptr);
  EXPECT_TRUE(conflict->Contains);
  EXPECT_EQ(conflict->text(),
            "la restauración escribiría en D:\\, que contiene la carpeta restringida D:\\Finanzas de este servidor: "
            "elegí una carpeta de destino o rutas fuera de ella");
  // With Contains false the text says "inside" and its advice changes too: another destination, or
  // asking the administrator to lift the restriction.
  EXPECT_EQ(Conflict({"C:\\x", "C:\\", false}).text(),
            "la restauración escribiría en C:\\x, que está dentro de la carpeta restringida C:\\ de este servidor: "
            "elegí otra carpeta de destino o pedile al administrador de la organización que la quite de las "
            "restringidas");
}

}  // namespace
}  // namespace velmora::restrict
