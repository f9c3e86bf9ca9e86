/*
 * Runs the detector against real shell scripts in a temporary tools folder, then checks the
 * ownership and mode rules on real files. The fixture blanks the PATH and versioned-folder
 * searches, while Output and Check stay unset, so Detect starts the scripts itself and applies
 * CheckTool. The last two tests call CheckTool and MakeDir directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "dbtools/dbtools.h"
#include "tests/support/tempdir.h"

namespace velmora::dbtools {
namespace {

using namespace std::chrono_literals;

// Real programs: shell scripts in a tools folder.
class RealTools : public ::testing::Test {
 protected:
  void script(const std::string& name, const std::string& body) {
    // The unnamed stream closes at the end of this statement, before chmod and before the script
    // is run; Linux refuses to execute a file still open for writing.
    std::ofstream(dir_.file(name)) << "#!/bin/sh\n" << body;
    ::chmod(dir_.file(name).c_str(), 0755);
  }
  Detector detector() {
    Detector d;
    d.Dir = dir_.path();
    // Without these two, a dump program installed on the test machine could be found and change
    // the expected count.
    d.LookPath = [](const std::string&) { return std::string(); };
    d.Glob = [](const std::string&) { return std::vector<std::string>{}; };
    return d;
  }
  velmora::testing::TempDir dir_{"velmora-dbtools"};
};

TEST_F(RealTools, ReadsBothStreamsAndSkipsFailuresAndHangs) {
  script("mysqldump", "echo 'mysqldump  Ver 8.0.36 for Linux' >&2\n");  // version on stderr
  // The version is readable, but exit status 2 disqualifies the program.
  script("mariadb-dump", "echo 'mariadb-dump from 11.4.2-MariaDB'; exit 2\n");
  // exec turns the shell itself into sleep, so no child of the shell is left holding the output
  // open.
  script("pg_dump", "exec sleep 30\n");
  Detector d = detector();
  d.VersionLimit = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto tools = d.Detect({});
  // One run at the default limit of 10 s would already break this bound, so passing shows that
  // VersionLimit was applied.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Engine, "mysql");
  EXPECT_EQ(tools[0].Version, "8.0.36");
  EXPECT_EQ(tools[0].Path, dir_.file("mysqldump"));
}

// Root runs these programs: one that another user could have replaced is
// never run, and the reason is told.
TEST_F(RealTools, RefusesProgramsOthersCouldChange) {
  struct Case {
    const char* name;
    mode_t dirMode, fileMode;
    const char* reason;  // empty: the tool is found
  };
  // 0775 adds the group's write bit (020) and 0757 that of others (002). The sticky bit in 01777
  // stops users from deleting each other's files but not from adding their own, so it does not
  // excuse the folder.
  const Case cases[] = {
      {"owner only", 0755, 0755, ""},
      {"file writable by group", 0755, 0775, "otros usuarios pueden modificar"},
      {"file writable by others", 0755, 0757, "otros usuarios pueden modificar"},
      {"folder writable by others", 0777, 0755, "otros usuarios pueden modificar"},
      {"sticky folder writable by all", 01777, 0755, "otros usuarios pueden modificar"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    script("pg_dump", "echo 'pg_dump (PostgreSQL) 16.2'\n");
    ASSERT_EQ(::chmod(dir_.file("pg_dump").c_str(), tc.fileMode), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), tc.dirMode), 0);
    Detector d = detector();
    std::vector<std::pair<std::string, std::string>> refused;
    d.Refused = [&](const std::string& path, const Error& why) { refused.emplace_back(path, why.text()); };
    auto tools = d.Detect({});
    // Restored before the assertions below, which may leave the test early, so that the next round
    // and the folder's removal start from a private folder.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
    if (*tc.reason == 0) {
      ASSERT_EQ(tools.size(), 1u);
      EXPECT_EQ(tools[0].Path, dir_.file("pg_dump"));
      EXPECT_TRUE(refused.empty());
      continue;
    }
    EXPECT_TRUE(tools.empty());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].first, dir_.file("pg_dump"));
    EXPECT_NE(refused[0].second.find(tc.reason), std::string::npos) << refused[0].second;
  }
}

TEST(CheckTool, OwnerAndPlace) {
  velmora::testing::TempDir dir("velmora-tools-owner");
  std::string sub = dir.file("bin"), tool = dir.file("bin/mysqldump");
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  std::ofstream(tool) << "x";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  // A trailing slash on the folder must not make the tool look as if it lay outside.
  EXPECT_FALSE(CheckTool(dir.path() + "/", tool));
  // A folder between the root and the program counts too.
  ASSERT_EQ(::chmod(sub.c_str(), 0775), 0);
  // The message names the folder at fault, not the program.
  EXPECT_NE(CheckTool(dir.path(), tool).text().find(sub), std::string::npos);
  ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
  // Giving a file to another user needs root, so this part runs only then.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tool.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CheckTool(dir.path(), tool).text(), tool + " pertenece al usuario 65534 y no a root");
  }
  // "other" was not created: its place alone decides the answer.
  EXPECT_EQ(CheckTool(sub, dir.file("other")).text(), dir.file("other") + " no está dentro de " + sub);
}

TEST(MakeDir, IsOpenToReadingWhateverTheUmask) {
  velmora::testing::TempDir dir("velmora-tools-mkdir");
  std::string tools = dir.file("opt/velmora/tools");
  // Under 0077 a plain mkdir with 0755 would give 0700. The second call, under another umask, must
  // accept the folders that exist. The umask belongs to the whole process, so it is put back
  // before any assertion can return.
  mode_t old = ::umask(0077);
  Error err = MakeDir(tools);
  ::umask(0002);
  Error again = MakeDir(tools);
  ::umask(old);
  ASSERT_FALSE(err) << err.text();
  EXPECT_FALSE(again);
  for (const std::string& p : {dir.file("opt"), dir.file("opt/velmora"), tools}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask 07777 includes the setuid, setgid and sticky bits, so a stray one fails the
    // comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p;
  }
  std::ofstream(dir.file("file")) << "x";
  EXPECT_EQ(MakeDir(dir.file("file")).text(), dir.file("file") + " no es una carpeta");
}

}  // namespace
}  // namespace velmora::dbtools
