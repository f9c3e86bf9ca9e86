/*
 * Checks the folder rules against a machine held in maps and sets, so neither a registry nor a
 * disk is touched. The first test fills in profiles, hives and existing directories, then compares
 * the whole answer of windowsFolders as one text, which also pins its order. The second passes
 * single strings to expandWindows, cleanWindows and baseWindows.
 */
#include "browse/winfolders.h"

#include <set>

#include <gtest/gtest.h>

namespace velmora::browse {
namespace {

// A Windows machine in memory.
class FakeMachine : public windowsSource {
 public:
  Result<std::vector<windowsProfile>> profiles() const override {
    if (broken) return fail(Error("acceso denegado"));
    return list;
  }
  std::pair<windowsHive, bool> hive(const std::string& sid) const override {
    auto it = hives.find(sid);
    // A SID without an entry yields an empty hive and false, which stands for a user who is not
    // signed in.
    return it == hives.end() ? std::pair(windowsHive{}, false) : std::pair(it->second, true);
  }
  // The match is exact, case included, so C:\Users\ana and C:\Users\Ana are two separate folders
  // here.
  bool isDir(const std::string& path) const override { return dirs.contains(path); }
  std::string getenv(const std::string& name) const override {
    auto it = env.find(name);
    return it == env.end() ? "" : it->second;
  }

  bool broken = false;
  std::vector<windowsProfile> list;
  std::map<std::string, windowsHive> hives;
  std::set<std::string> dirs;
  // USERPROFILE here is the agent's own. A lookup that fell through to it would turn
  // %USERPROFILE%\x into C:\Users\agente\x, whose Documents is in dirs, and an extra line would
  // show up in the result.
  std::map<std::string, std::string> env{{"SystemDrive", "C:"}, {"USERPROFILE", "C:\\Users\\agente"}};
};

std::string str(const std::vector<api::UserFolder>& v) {
  std::string out;
  for (const auto& f : v) out += f.User + " " + f.Kind + " " + f.Path + "\n";
  return out;
}

const char kAna[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
const char kAnaUpper[] = "S-1-12-1-1-2-3-4";
const char kBob[] = "s-1-5-21-1-2-3-1002";

TEST(WindowsFolders, ProfilesShellFoldersAndVariables) {
  FakeMachine m;
  m.list = {
      {"S-1-5-18", "%systemroot%\\system32\\config\\systemprofile"},
      {"S-1-5-21-1-2-3-500", "C:\\Users\\Public"},
      {"S-1-5-21-1-2-3-501", "C:\\Users\\TEMP.PC01"},
      {"S-1-5-21-1-2-3-502", "%USERPROFILE%\\x"},  // never from the agent's environment
      {"S-1-5-21-1-2", "C:\\Users\\corto"},
      {kAna, "%SystemDrive%\\Users\\ana\\"},
      {kAnaUpper, "C:/Users/Ana"},
      {kBob, "C:\\Users\\bob"},
      {"S-1-5-21-9-9-9-9", "C:\\Users\\nadie"},  // folder missing
  };
  // Public and corto have a Documents folder listed although no line is expected for them, so the
  // result would show it if their profiles got through.
  m.dirs = {"C:\\Users\\ana",
            "C:\\Users\\ana\\OneDrive\\Documentos",
            "C:\\Users\\ana\\Desktop",
            "C:\\Users\\ana\\Pictures",
            "C:\\Users\\ana\\Downloads",
            "D:\\Fotos",
            "C:\\Users\\Ana",
            "C:\\Users\\Ana\\Documents",
            "C:\\Users\\bob",
            "C:\\Users\\bob\\Documents",
            "C:\\Users\\bob\\Downloads",
            "C:\\Users\\Public\\Documents",
            "C:\\Users\\corto\\Documents",
            "C:\\Users\\agente\\x\\Documents"};
  windowsHive ana;
  // The spaces around the Personal value must not reach the result. ONEDRIVE is set nowhere, so
  // the last entry cannot be expanded and the expected folder is the plain Downloads.
  ana.UserShellFolders = {{"Personal", " %USERPROFILE%\\OneDrive\\Documentos "},
                          {"Desktop", "\\\\nas\\escritorios\\ana"},  // a share: left out
                          {"My Pictures", "%FOTOS%"},
                          {"{374DE290-123F-4565-9164-39C4925E467B}", "%ONEDRIVE%\\Bajadas"}};
  // The local Desktop exists in dirs, yet no desktop line is expected: this value does not step in
  // for the share named above.
  ana.ShellFolders = {{"Desktop", "C:\\Users\\ana\\Desktop"}, {"My Pictures", "%FOTOS%\\x"}};
  // FOTOS expands against the built-in six and the machine; OneDriveCommercial
  // names another user variable and is not expanded.
  ana.Environment = {
      {"fotos", "D:\\Fotos"}, {"OneDriveCommercial", "%ONEDRIVE%\\Empresa"}, {"USERPROFILE", "Z:\\otra"}};
  m.hives[kAna] = ana;
  windowsHive bob;
  // Neither Personal value leads to a listed folder: ONEDRIVE is unset and Documentos is not in
  // dirs. The expected answer is therefore bob's default Documents.
  bob.UserShellFolders = {{"Personal", "%ONEDRIVE%\\Docs"}};
  bob.ShellFolders = {{"Personal", "%USERPROFILE%\\Documentos"},
                      {"{374DE290-123F-4565-9164-39C4925E467B}", "C:\\Users\\bob\\Bajadas"}};
  m.hives[kBob] = bob;
  m.dirs.insert("C:\\Users\\bob\\Bajadas");

  auto got = windowsFolders(m);
  // Ana has no hive, so only her default folder appears, and capital A sorts before ana. Kinds do
  // not follow the alphabet: pictures comes before downloads.
  EXPECT_EQ(str(got),
            "Ana documents C:\\Users\\Ana\\Documents\n"
            "ana documents C:\\Users\\ana\\OneDrive\\Documentos\n"
            "ana pictures D:\\Fotos\n"
            "ana downloads C:\\Users\\ana\\Downloads\n"
            "bob documents C:\\Users\\bob\\Documents\n"
            "bob downloads C:\\Users\\bob\\Bajadas\n");

  // A failed profile read gives an empty list, not an error.
  m.broken = true;
  EXPECT_TRUE(windowsFolders(m).empty());
}

TEST(WindowsFolders, TextRules) {
  FakeMachine m;
  windowsVars vars{{"USERPROFILE", "C:\\Users\\ana"}};
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"sin variables", "sin variables"}, {"%userprofile%\\Docs", "C:\\Users\\ana\\Docs"},
      {"%SystemDrive%\\x", "C:\\x"},      {"%TEMP%\\x", std::nullopt},  // a per-user name, never the agent's
      {"%NOEXISTE%\\x", std::nullopt},                                  // empty value
      {"50%% off", std::nullopt},                                       // empty name
      {"%USERPROFILE", std::nullopt},                                   // unclosed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expandWindows(c.in, vars, m), c.want);
  }
  EXPECT_EQ(cleanWindows("C:/Users/ana//"), "C:\\Users\\ana");
  EXPECT_EQ(cleanWindows("C:\\Users\\"), "C:\\Users");
  // A bare drive gains its backslash, because on Windows "C:" alone means the current directory of
  // that drive.
  EXPECT_EQ(cleanWindows("C:"), "C:\\");
  EXPECT_EQ(cleanWindows("C:\\\\"), "C:\\");
  EXPECT_EQ(baseWindows("C:\\Users\\ana\\"), "ana");
  // Without a separator there is no last component to return.
  EXPECT_EQ(baseWindows("ana"), "");
}

}  // namespace
}  // namespace velmora::browse
