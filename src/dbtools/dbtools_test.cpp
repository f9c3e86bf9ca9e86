/*
 * Checks the parsing and search rules without starting a program or reading the disk. The text
 * helpers are compared with literal inputs; the Detector tests take their callbacks from
 * FakeMachine, whose contents decide what exists, what the PATH yields and what a program prints,
 * and whose log shows the order of the runs. The system is passed as a string, so the Windows
 * rules are tested on any build. The Registry test brings its own detector and a clock it can
 * move.
 */
#include "dbtools/dbtools.h"

#include <map>
#include <mutex>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::dbtools {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The result is the bare number: "15.18 (Debian 15.18-0+deb12u1)" gives "15.18". A text without an
// accepted version gives "", and Detect skips a candidate that prints one.
TEST(ParseVersion, FindsTheVersionOfEveryKnownOutput) {
  struct Case {
    std::string output, version;
  } cases[] = {
      {"pg_dump (PostgreSQL) 16.2\n", "16.2"},
      {"pg_dump (PostgreSQL) 16\n", "16"},  // no dot after the PostgreSQL marker
      {"pg_dump (PostgreSQL) 15.18 (Debian 15.18-0+deb12u1)\n", "15.18"},
      {"mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)\n", "8.0.36"},
      // A client version after Ver and the server's after Distrib: Distrib wins.
      {"mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB, for debian-linux-gnu (x86_64)\n", "10.11.6"},
      {"mariadb-dump from 11.4.2-MariaDB, client 10.19 for Linux (x86_64)\n", "11.4.2"},
      {"mysqldump  Ver 8 for Linux\n", ""},  // Ver needs a dot
      {"usage: something else\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(ParseVersion(c.output), c.version);
  }
}

TEST(ProgramEnvironment, KeepsThePathAndTheLocaleOnly) {
  const std::vector<std::string> agent = {
      "PATH=/usr/bin",
      "LANG=es_AR.UTF-8",
      "LC_TIME=C",
      "TZ=America/Cordoba",
      "HOME=/root",
      "VELMORA_AGENT_TOKEN=vla_x",
      "RESTIC_PASSWORD=y",
      "AWS_CONTAINER_AUTHORIZATION_TOKEN=z",
      "SystemRoot=C:\\Windows",
      "Path=C:\\bin",
      "TEMP=C:\\t",
      "=C:=C:\\",
  };
  // Here names are compared exactly, so "PATH" stays and "Path" goes. The entries kept hold their
  // input order.
  EXPECT_EQ(ProgramEnvironment(agent, "linux"),
            (std::vector<std::string>{"PATH=/usr/bin", "LANG=es_AR.UTF-8", "LC_TIME=C", "TZ=America/Cordoba"}));
  // Case is ignored here, so both "PATH" and "Path" pass and neither replaces the other. LC_TIME,
  // kept on Linux, is dropped. The entry "=C:=C:\" has nothing before its first "=" and is left
  // out on both systems.
  EXPECT_EQ(ProgramEnvironment(agent, "windows"),
            (std::vector<std::string>{"PATH=/usr/bin", "LANG=es_AR.UTF-8", "TZ=America/Cordoba",
                                      "SystemRoot=C:\\Windows", "Path=C:\\bin", "TEMP=C:\\t"}));
}

TEST(Major, ReadsTheNumberBeforeTheFirstDot) {
  EXPECT_EQ(Major("16.2"), 16);
  EXPECT_EQ(Major("16"), 16);
  EXPECT_EQ(Major("10.11.6"), 10);
  // The whole part before the dot must be digits; a number further on is not searched for.
  EXPECT_EQ(Major("v16.2"), std::nullopt);
  // An empty part before the dot means no number, not 0.
  EXPECT_EQ(Major(".2"), std::nullopt);
  EXPECT_EQ(Major(""), std::nullopt);
  // 99999999999 is above 2147483647, the largest 32-bit int: the answer is none, not a wrapped or
  // clamped value.
  EXPECT_EQ(Major("99999999999.1"), std::nullopt);
}

TEST(Describe, ListsBinariesAndVersions) {
  EXPECT_EQ(Describe({}), "ninguna");
  // The fields are engine, program name, version and path; the engine and the path do not appear
  // in the text.
  EXPECT_EQ(Describe({{"mysql", "mysqldump.exe", "8.0.36", "C:\\x"}, {"postgres", "pg_dump.exe", "16.2", "C:\\y"}}),
            "mysqldump.exe 8.0.36, pg_dump.exe 16.2");
}

// A machine in memory: files that exist, what each program prints, and the
// order in which programs were run.
struct FakeMachine {
  // Read by Exists and Glob. A program listed in onPath need not be here as well, because the
  // detector tries what LookPath returns without asking Exists.
  std::vector<std::string> files;
  std::map<std::string, std::string> onPath;           // program file name -> path
  // A path missing from this map behaves like a program that exits with an error.
  std::map<std::string, Result<std::string>> outputs;  // path -> --version output
  std::vector<std::string> ran;

  // The callbacks hold a pointer to this object, so it must outlive the detector and stay where it
  // is. In return, outputs added after this call are seen by a detector already made.
  Detector detector(const std::string& system) {
    Detector d;
    d.System = system;
    d.Exists = [this](const std::string& p) { return std::find(files.begin(), files.end(), p) != files.end(); };
    // The paths do not exist on disk, so the default CheckTool would have no real owner or mode to
    // judge.
    d.Check = [](const std::string&, const std::string&) { return Error(); };
    d.LookPath = [this](const std::string& name) { return onPath.count(name) ? onPath[name] : std::string(); };
    d.Glob = [this](const std::string& pattern) {
      // Only the patterns' "*" elements vary; match them loosely.
      std::vector<std::string> out;
      for (const auto& f : files) {
        std::string re = "^";
        for (char c : pattern)
          re += c == '*' ? "[^/\\\\]*"
                         : (std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c) : std::string("\\") + c);
        if (std::regex_match(f, std::regex(re + "$"))) out.push_back(f);
      }
      // Matches come back in the order of files, not sorted, so an ordering the tests see is the
      // detector's work.
      return out;
    };
    d.Output = [this](const Context&, const std::string& path) -> Result<std::string> {
      // Logged before the lookup, so failed runs count in the order too.
      ran.push_back(path);
      if (!outputs.count(path)) return fail(Error("exit status 1"));
      return outputs.at(path);
    };
    return d;
  }
};

TEST(Detector, LinuxSearchesToolsFolderThenPathThenVersionedFoldersNewestFirst) {
  FakeMachine m;
  // 9.6 is listed first on purpose. The expected order 16, 12, 9.6 is numeric; compared as text,
  // "9.6" would come before "16".
  m.files = {"/opt/velmora/tools/pg_dump", "/usr/lib/postgresql/9.6/bin/pg_dump", "/usr/lib/postgresql/16/bin/pg_dump",
             "/usr/lib/postgresql/12/bin/pg_dump"};
  m.onPath = {{"pg_dump", "/usr/bin/pg_dump"}};
  Detector d = m.detector("linux");
  // The trailing slash must not be doubled in the expected path.
  d.Dir = "/opt/velmora/tools/";
  EXPECT_THAT(d.places("pg_dump"),
              ElementsAre("/opt/velmora/tools/pg_dump", "/usr/bin/pg_dump", "/usr/lib/postgresql/16/bin/pg_dump",
                          "/usr/lib/postgresql/12/bin/pg_dump", "/usr/lib/postgresql/9.6/bin/pg_dump"));

  // Nothing answers but the oldest: every candidate is run once, in order.
  m.outputs["/usr/lib/postgresql/9.6/bin/pg_dump"] = "pg_dump (PostgreSQL) 9.6.24\n";
  auto tools = d.Detect({});
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Engine, "postgres");
  EXPECT_EQ(tools[0].Bin, "pg_dump");
  EXPECT_EQ(tools[0].Version, "9.6.24");
  EXPECT_EQ(tools[0].Path, "/usr/lib/postgresql/9.6/bin/pg_dump");
  // Narrows the log to pg_dump, whatever was run for the other engines.
  std::vector<std::string> pgRuns;
  for (const auto& r : m.ran)
    if (r.ends_with("pg_dump")) pgRuns.push_back(r);
  // Equality with places shows that a failed candidate does not end the search and is not tried
  // again.
  EXPECT_EQ(pgRuns, d.places("pg_dump"));
}

TEST(Detector, TheToolsFolderCopyWinsAndOnePathRunsOnce) {
  FakeMachine m;
  m.files = {"/t/mysqldump"};
  // The PATH leads back to the copy in the tools folder, so the same path turns up twice in the
  // search.
  m.onPath = {{"mysqldump", "/t/mysqldump"}, {"mariadb-dump", "/usr/bin/mariadb-dump"}};
  m.outputs["/t/mysqldump"] = "mysqldump  Ver 8.0.36 for Linux on x86_64 (MySQL Community Server - GPL)\n";
  m.outputs["/usr/bin/mariadb-dump"] = "mariadb-dump from 11.4.2-MariaDB, client 10.19 for Linux\n";
  Detector d = m.detector("linux");
  d.Dir = "/t";
  auto tools = d.Detect({});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Engine, "mysql");
  EXPECT_EQ(tools[0].Path, "/t/mysqldump");
  EXPECT_EQ(tools[1].Engine, "mariadb");
  EXPECT_EQ(tools[1].Bin, "mariadb-dump");
  // mysqldump once for mysql; mariadb-dump qualified before mysqldump was tried for mariadb.
  EXPECT_THAT(m.ran, ElementsAre("/t/mysqldump", "/usr/bin/mariadb-dump"));
}

TEST(Detector, AMariaDBMysqldumpServesMariaDBOnlyWhenNoMariadbDumpQualifies) {
  FakeMachine m;
  m.onPath = {{"mysqldump", "/usr/bin/mysqldump"}, {"mariadb-dump", "/usr/bin/mariadb-dump"}};
  // The MariaDB mark rules this program out for mysql, and the version reported is 10.11.6 from
  // Distrib, not 10.19.
  m.outputs["/usr/bin/mysqldump"] = "mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB, for debian-linux-gnu\n";
  m.outputs["/usr/bin/mariadb-dump"] = "mariadb-dump: unknown option\n";  // answers without a version
  auto tools = m.detector("linux").Detect({});
  // No mysql entry appears: an engine without a fitting program is left out of the list.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Engine, "mariadb");
  EXPECT_EQ(tools[0].Bin, "mysqldump");
  EXPECT_EQ(tools[0].Version, "10.11.6");
}

TEST(Detector, WindowsRulesAddExeAndSortProgramFilesByFolderVersion) {
  FakeMachine m;
  m.files = {"C:\\PF\\PostgreSQL\\9.6\\bin\\pg_dump.exe",
             "C:\\PF\\PostgreSQL\\16\\bin\\pg_dump.exe",
             "C:\\PF\\PostgreSQL\\12\\bin\\pg_dump.exe",
             "C:\\PF\\MySQL\\MySQL Server 8.0\\bin\\mysqldump.exe",
             "C:\\PF\\MariaDB 10.6\\bin\\mysqldump.exe",
             "C:\\PF\\MariaDB 10.11\\bin\\mysqldump.exe",
             "C:\\Velmora\\tools\\pg_dump.exe"};
  Detector d = m.detector("windows");
  // With Dir ending in a backslash, the expected path still has a single one.
  d.Dir = "C:\\Velmora\\tools\\";
  d.ProgramFiles = {"C:\\PF"};
  EXPECT_THAT(d.places("pg_dump"),
              ElementsAre("C:\\Velmora\\tools\\pg_dump.exe", "C:\\PF\\PostgreSQL\\16\\bin\\pg_dump.exe",
                          "C:\\PF\\PostgreSQL\\12\\bin\\pg_dump.exe", "C:\\PF\\PostgreSQL\\9.6\\bin\\pg_dump.exe"));
  // A mysqldump in a MariaDB folder is a candidate for both engines; 10.11 is above 10.6 and 8.0.
  EXPECT_THAT(d.places("mysqldump"),
              ElementsAre("C:\\PF\\MariaDB 10.11\\bin\\mysqldump.exe", "C:\\PF\\MariaDB 10.6\\bin\\mysqldump.exe",
                          "C:\\PF\\MySQL\\MySQL Server 8.0\\bin\\mysqldump.exe"));
  // For mysql, the 10.11 copy is tried first but names MariaDB, the 10.6 copy has no output and
  // fails, and the 8.0 copy is taken. For mariadb no mariadb-dump exists, so the search falls to
  // mysqldump and its first candidate, 10.11, qualifies.
  m.outputs["C:\\PF\\MariaDB 10.11\\bin\\mysqldump.exe"] = "mysqldump  Ver 10.19 Distrib 10.11.6-MariaDB\n";
  m.outputs["C:\\PF\\MySQL\\MySQL Server 8.0\\bin\\mysqldump.exe"] = "mysqldump  Ver 8.0.36 for Win64\n";
  auto tools = d.Detect({});
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Engine, "mysql");
  EXPECT_EQ(tools[0].Bin, "mysqldump.exe");
  EXPECT_EQ(tools[0].Path, "C:\\PF\\MySQL\\MySQL Server 8.0\\bin\\mysqldump.exe");
  EXPECT_EQ(tools[1].Engine, "mariadb");
  EXPECT_EQ(tools[1].Path, "C:\\PF\\MariaDB 10.11\\bin\\mysqldump.exe");
}

TEST(Registry, StoresEachRefreshAndFindsByEngine) {
  // Not a counter: the test sets it to 1 to make pg_dump stop answering. The detector is copied
  // into the registry, but its Output callback refers to this variable and sees the change.
  size_t call = 0;
  Detector d;
  d.System = "linux";
  // Nothing exists by this test, yet pg_dump is found below, because a PATH result is tried
  // without it.
  d.Exists = [](const std::string&) { return false; };
  d.LookPath = [](const std::string& name) { return "/bin/" + name; };
  d.Glob = [](const std::string&) { return std::vector<std::string>{}; };
  d.Output = [&](const Context&, const std::string& path) -> Result<std::string> {
    if (call == 0 && path == "/bin/pg_dump") return std::string("pg_dump (PostgreSQL) 16.2");
    return fail(Error("no"));
  };
  Time t0 = Time{} + std::chrono::hours(1000);
  Time now = t0;
  // The clock reads now by reference, so assigning to now moves the registry's time.
  Registry r(d, [&] { return now; });
  // Asking before the first Refresh gives none and starts no detection, though pg_dump would
  // answer.
  EXPECT_EQ(r.Find("postgres"), std::nullopt);
  EXPECT_EQ(r.Snapshot().second, std::nullopt);

  auto found = r.Refresh({});
  ASSERT_EQ(found.size(), 1u);
  auto pg = r.Find("postgres");
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->Path, "/bin/pg_dump");
  EXPECT_EQ(r.Find("Postgres"), std::nullopt);  // exact key
  EXPECT_EQ(r.Snapshot().second, t0);

  // A refresh that finds nothing still replaces the list and moves the time.
  call = 1;
  now = t0 + 1min;
  EXPECT_TRUE(r.Refresh({}).empty());
  EXPECT_EQ(r.Find("postgres"), std::nullopt);
  EXPECT_EQ(r.Snapshot().second, t0 + 1min);
}

}  // namespace
}  // namespace velmora::dbtools
