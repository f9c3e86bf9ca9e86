/*
 * Runs the detector against copies of a helper executable in temporary folders, with real access
 * lists. The fixture's tool() places each copy beside a text file holding its instructions, and
 * detector() blanks the PATH and versioned-folder searches so that the given folder alone counts.
 * The Program Files test builds its own Detector instead, leaving Glob unset to use the system's
 * search. openToEveryone loosens one file or folder for the refusal test.
 */
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/wide.h"
#include "dbtools/dbtools.h"
#include "dbtools/paths.h"
#include "tests/support/tempdir.h"

namespace velmora::dbtools {
namespace {

using namespace std::chrono_literals;

// The stand-in dump program built beside this test (fakedump_windows.cpp).
std::wstring fakeDump() {
  wchar_t self[MAX_PATH];
  // A null module means the running executable, so the helper is found beside it whatever the
  // working directory. The returned length leaves out the terminator and bounds the string below.
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  // The +1 keeps the separator: "C:\b\test.exe" is cut to "C:\b\" before the name is added.
  return dir.substr(0, dir.find_last_of(L"\\/") + 1) + L"velmora_dbtools_fakedump.exe";
}

// Lets Everyone change the file or folder, as a careless installation would.
void openToEveryone(const std::string& path) {
  // old will point into the block returned through sd, so it is not freed by itself and must not
  // be used after sd is released.
  PACL old = nullptr, acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = widen(path);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(
      GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old, nullptr, &sd),
      ERROR_SUCCESS);
  PSID everyone = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-1-0", &everyone));
  EXPLICIT_ACCESSW grant = {};
  grant.grfAccessPermissions = FILE_GENERIC_WRITE | FILE_GENERIC_READ | DELETE;
  // Adds to the entries already in old instead of replacing them, so the account running the test
  // keeps its access.
  grant.grfAccessMode = GRANT_ACCESS;
  // Opening a folder leaves the access lists of the files in it alone, so in the folder case the
  // folder is the one thing at fault.
  grant.grfInheritance = NO_INHERITANCE;
  grant.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  grant.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  grant.Trustee.ptstrName = static_cast<LPWSTR>(everyone);
  EXPECT_EQ(SetEntriesInAclW(1, &grant, old, &acl), ERROR_SUCCESS);
  // data() is used because this call takes a non-const name.
  EXPECT_EQ(SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
            ERROR_SUCCESS);
  LocalFree(acl);
  LocalFree(everyone);
  LocalFree(sd);
}

// Real programs: copies of the stand-in in a tools folder.
class RealToolsWindows : public ::testing::Test {
 protected:
  // <dir>\<name>.exe printing `text` on standard output ("out") or error
  // ("err"), or hanging ("hang"), then exiting with `code`.
  std::string tool(const std::string& dir, const std::string& name, const std::string& how, int code,
                   const std::string& text) {
    std::string exe = dir + "\\" + name + ".exe";
    // FALSE lets an existing copy be overwritten. EXPECT is used because gtest's fatal assertions
    // need a function returning void, and this one returns the path.
    EXPECT_TRUE(CopyFileW(fakeDump().c_str(), widen(exe).c_str(), FALSE)) << "copying the stand-in to " << exe;
    // Three parts: the mode, the exit code, then the text. Binary mode keeps "\r\n" as given; text
    // mode would write "\r\r\n".
    std::ofstream(fsPath(dir + "\\" + name + ".txt"), std::ios::binary) << how << "\n" << code << "\n" << text;
    return exe;
  }
  Detector detector(const std::string& dir) {
    Detector d;
    d.Dir = dir;
    d.LookPath = [](const std::string&) { return std::string(); };
    d.Glob = [](const std::string&) { return std::vector<std::string>{}; };
    return d;
  }
  velmora::testing::TempDir dir_{"velmora-dbtools"};
};

TEST_F(RealToolsWindows, ReadsBothStreamsAndSkipsFailuresAndHangs) {
  std::string mysqldump = tool(dir_.path(), "mysqldump", "err", 0, "mysqldump  Ver 8.0.36 for Win64 on x86_64\r\n");
  tool(dir_.path(), "mariadb-dump", "out", 2, "mariadb-dump from 11.4.2-MariaDB\r\n");
  // Its text and exit code would both be acceptable, so hanging is the one reason to leave it out.
  tool(dir_.path(), "pg_dump", "hang", 0, "pg_dump (PostgreSQL) 16.2\r\n");
  // The folder ends in a forward slash here, yet the path found must equal the one tool() built
  // with a backslash.
  Detector d = detector(dir_.path() + "/");
  d.VersionLimit = 500ms;
  auto started = std::chrono::steady_clock::now();
  auto tools = d.Detect({});
  // The clock starts after the copies are made, so the bound covers detection alone.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Engine, "mysql");
  EXPECT_EQ(tools[0].Bin, "mysqldump.exe");
  EXPECT_EQ(tools[0].Version, "8.0.36");
  EXPECT_EQ(tools[0].Path, mysqldump);
}

// The probe runs with the program search path, the locale and what Windows
// needs to start a program: never a token or key of the agent.
TEST_F(RealToolsWindows, TheVersionProbeSeesNoSecretOfTheAgent) {
  std::string pg = tool(dir_.path(), "pg_dump", "clean", 0, "pg_dump (PostgreSQL) 16.2\r\n");
  // Set in the test's own process, because a child inherits its parent's environment unless it is
  // given another.
  for (const char* v : {"VELMORA_AGENT_TOKEN", "RESTIC_PASSWORD", "AWS_CONTAINER_AUTHORIZATION_TOKEN"})
    ASSERT_TRUE(SetEnvironmentVariableW(widen(v).c_str(), L"secreto"));
  auto tools = detector(dir_.path()).Detect({});
  // A null value deletes the variable. This comes before the assertions, so a failed one does not
  // leave the values to later tests.
  for (const char* v : {"VELMORA_AGENT_TOKEN", "RESTIC_PASSWORD", "AWS_CONTAINER_AUTHORIZATION_TOKEN"})
    SetEnvironmentVariableW(widen(v).c_str(), nullptr);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Path, pg);
}

// The system's own search of Program Files: versioned folders, highest
// version first, their names matched without regard to case.
TEST_F(RealToolsWindows, ProgramFilesFoldersAreSearchedHighestVersionFirst) {
  // Backslashes throughout, because the paths found are compared with these strings character by
  // character. The spaces in the name exercise paths like the real Program Files.
  std::string root = utf8(fsPath(dir_.dir("Archivos de programa")).make_preferred());
  // "mariadb" is in lower case to test matching without regard to case, and "sin-bin" has no bin
  // folder, so it must add no candidate.
  for (const char* folder : {"PostgreSQL\\9.6\\bin", "PostgreSQL\\16\\bin", "PostgreSQL\\12\\bin", "mariadb 10.11\\bin",
                             "MySQL\\MySQL Server 8.0\\bin", "PostgreSQL\\sin-bin"})
    std::filesystem::create_directories(fsPath(root + "\\" + folder));
  std::string pg96 = tool(root + "\\PostgreSQL\\9.6\\bin", "pg_dump", "out", 0, "pg_dump (PostgreSQL) 9.6.24\r\n");
  std::string pg16 = tool(root + "\\PostgreSQL\\16\\bin", "pg_dump", "out", 0, "pg_dump (PostgreSQL) 16.2\r\n");
  std::string pg12 = tool(root + "\\PostgreSQL\\12\\bin", "pg_dump", "out", 0, "pg_dump (PostgreSQL) 12.1\r\n");
  std::string maria = tool(root + "\\mariadb 10.11\\bin", "mysqldump", "out", 0,
                           "mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB, for Win64\r\n");
  std::string mysql =
      tool(root + "\\MySQL\\MySQL Server 8.0\\bin", "mysqldump", "out", 0, "mysqldump  Ver 8.0.36 for Win64\r\n");
  // Dir stays empty, so no tools folder takes precedence and the order comes from the versioned
  // folders alone.
  Detector d;
  d.ProgramFiles = {root};
  d.LookPath = [](const std::string&) { return std::string(); };
  EXPECT_EQ(d.places("pg_dump"), (std::vector<std::string>{pg16, pg12, pg96}));
  // Both vendors' folders are ranked in one list by version: 10.11 before 8.0.
  EXPECT_EQ(d.places("mysqldump"), (std::vector<std::string>{maria, mysql}));
  auto tools = d.Detect({});
  ASSERT_EQ(tools.size(), 3u);
  // The MariaDB copy comes first in places but names MariaDB in its output, so mysql passes over
  // it to the 8.0 copy.
  EXPECT_EQ(tools[0].Path, mysql);
  EXPECT_EQ(tools[1].Path, maria);
  EXPECT_EQ(tools[1].Engine, "mariadb");
  EXPECT_EQ(tools[2].Path, pg16);
  EXPECT_EQ(tools[2].Version, "16.2");
}

// LocalSystem runs these programs: one that others could have replaced is
// never run, and the reason is told.
TEST_F(RealToolsWindows, RefusesProgramsOthersCouldChange) {
  struct Case {
    const char* name;
    bool openFolder, openFile;
  };
  const Case cases[] = {
      {"only the administrators and the agent's account", false, false},
      {"file Everyone may change", false, true},
      {"folder Everyone may change", true, false},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new folder for each case, so an access list opened in one round does not carry into the
    // next. The "ñ" takes a non-ASCII path through the UTF-8 and wide conversions.
    std::string dir = dir_.dir("caso-" + std::to_string(++n) + " ñ");
    std::string exe = tool(dir, "pg_dump", "out", 0, "pg_dump (PostgreSQL) 16.2\r\n");
    if (tc.openFolder) openToEveryone(dir);
    if (tc.openFile) openToEveryone(exe);
    Detector d = detector(dir);
    std::vector<std::pair<std::string, std::string>> refused;
    d.Refused = [&](const std::string& path, const Error& why) { refused.emplace_back(path, why.text()); };
    auto tools = d.Detect({});
    // Nothing is changed in this case: the access list the temporary folder starts with must
    // already be acceptable.
    if (!tc.openFolder && !tc.openFile) {
      ASSERT_EQ(tools.size(), 1u);
      EXPECT_EQ(tools[0].Path, exe);
      EXPECT_EQ(tools[0].Version, "16.2");
      // gtest builds the message only on failure, when refused has a first entry to index.
      EXPECT_TRUE(refused.empty()) << refused[0].second;
      continue;
    }
    EXPECT_TRUE(tools.empty());
    ASSERT_EQ(refused.size(), 1u);
    // The path reported is the program's in both cases; the reason names what can be changed, the
    // file or its folder.
    EXPECT_EQ(refused[0].first, exe);
    std::string changed = utf8(fsPath(tc.openFile ? exe : dir).lexically_normal());
    // rfind from position 0 can match only at the start, so this is a prefix test. What follows
    // the opening bracket is left unchecked.
    EXPECT_EQ(refused[0].second.rfind("otros usuarios pueden modificar " + changed + " (", 0), 0u) << refused[0].second;
  }
}

}  // namespace
}  // namespace velmora::dbtools
