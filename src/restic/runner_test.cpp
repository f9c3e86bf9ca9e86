#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/oserror.h"
#include "base/strings.h"
#include "restic/internal.h"
#include "restic/testing/fake_restic.h"
#include "restic/testing/samples.h"
#ifdef _WIN32
#include "tests/support/wine.h"
#endif

namespace velmora::restic {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRestic;
using testing::kReadError;
using testing::kStatus;
using testing::kSummary;
using testing::repo;

// The child's environment as Windows reads it: names in any case. Wine adds
// variables of its own (WINE..., SystemDrive) to every program it starts.
Env asSeen(const Env& env) {
#ifdef _WIN32
  // Values and order are kept, so comparing two results still catches a changed value or a moved
  // variable. Each entry needs an '=': without one, eq is npos and substr(eq) throws.
  Env out;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    std::string name = upper(e.substr(0, eq));
    // Tested after upper(), so SystemDrive is dropped in any spelling. Outside Wine nothing is
    // dropped.
    if (velmora::testing::underWine() && (name.starts_with("WINE") || name == "SYSTEMDRIVE")) continue;
    out.push_back(name + e.substr(eq));
  }
  return out;
#else
  // Names are case-sensitive here, so entries are compared as they stand.
  return env;
#endif
}

// The exit status decides, not the message: 10 leads to init even with an empty stderr (third
// case), while 12 is reported and init is not run.
TEST(RunnerTest, EnsureRepository) {
  struct Case {
    std::string name;
    std::vector<FakeReply> cat, init;
    std::vector<std::vector<std::string>> calls;
    std::string err;
  };
  const std::vector<std::string> cat{"cat", "config", "--quiet"}, init{"init", "--quiet"};
  std::vector<Case> cases{
      {"exists", {{"", "", 0}}, {}, {cat}, ""},
      {"missing is created", {{"", "Fatal: repository does not exist", 10}}, {{"", "", 0}}, {cat, init}, ""},
      {"creation fails",
       {{"", "", 10}},
       {{"", "Fatal: create repository at s3:x failed\n", 1}},
       {cat, init},
       "no se pudo abrir el repositorio restic: restic init: exit status 1: Fatal: create repository at s3:x failed"},
      {"other failures are not a missing repository",
       {{"", "Fatal: wrong password or no key found\n", 12}},
       {},
       {cat},
       "no se pudo abrir el repositorio restic: restic cat: exit status 12: Fatal: wrong password or no key found"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeRestic fake;
    fake.on("cat", tc.cat);
    fake.on("init", tc.init);
    Env env = environment(repo());
    Error e = ensureRepository(fake.runner(), {}, env);
    EXPECT_EQ(e.text(), tc.err);
    EXPECT_EQ(fake.args(), tc.calls);
    // Ends the test when nothing was recorded, as calls()[0] below would read past the end.
    ASSERT_FALSE(fake.calls().empty());
    EXPECT_EQ(asSeen(fake.calls()[0].env), asSeen(env));  // exactly the built environment
  }
}

TEST(RunnerTest, RunErrors) {
  FakeRestic fake;
  std::string longErr = std::string(3000, 'a') + "\n  Fatal: the end \n";
  fake.on("snapshots", {{"", longErr, 1}, {"", "", 10}});
  auto r = fake.runner();
  auto out = run(r, {}, {}, {"snapshots", "--json"});
  ASSERT_FALSE(out);
  // The last 2000 bytes of stderr are kept and trimmed after the cut. What follows the a's is 19
  // bytes long, so 2000 - 19 = 1981 of them remain; then the final space and newline go.
  std::string want = "restic snapshots: exit status 1: " + std::string(2000 - 19, 'a') + "\n  Fatal: the end";
  EXPECT_EQ(out.error().text(), want);
  EXPECT_EQ(exitCode(out.error()), 1);
  // The second call takes the second reply. Status 10 turns into a fixed error, without the
  // command or the status in its text, that callers can test with Is.
  out = run(r, {}, {}, {"snapshots"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), errNoRepository));
  EXPECT_EQ(out.error().text(), "el repositorio restic no existe");

  // A program that cannot be started must still be recognisable as ErrNotExist through the added
  // text.
  Runner missing("/nonexistent/restic", 0s);
  out = run(missing, {}, {}, {"snapshots"});
  ASSERT_FALSE(out);
  EXPECT_TRUE(Is(out.error(), ErrNotExist)) << out.error().text();
#ifdef _WIN32  // the system's own words
  EXPECT_TRUE(out.error().text().starts_with("restic snapshots: exec /nonexistent/restic: ")) << out.error().text();
#else
  // Ends in a colon and a space because no stderr follows: the program never ran.
  EXPECT_EQ(out.error().text(), "restic snapshots: exec /nonexistent/restic: no such file or directory: ");
#endif
}

TEST(RunnerTest, Version) {
  struct Case {
    std::string out;
    int exit;
    std::string want, err;
  };
  // The first word must be "restic" and the second is the version, split at spaces or tabs.
  // Unexpected output is quoted with escapes, so a newline shows as \n; a failed run gives its
  // status even when the output would parse.
  std::vector<Case> cases{
      {"restic 0.18.0 compiled with go1.24.4 on linux/amd64\n", 0, "0.18.0", ""},
      {"  restic\t0.17.3\n", 0, "0.17.3", ""},
      {"restic\n", 0, "", "salida inesperada de `restic version`: \"restic\\n\""},
      {"rustic 0.9 \"x\"", 0, "", "salida inesperada de `restic version`: \"rustic 0.9 \\\"x\\\"\""},
      {"restic 0.18.0", 2, "", "exit status 2"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.out);
    FakeRestic fake;
    // Every case also writes to stderr, which must reach neither the version nor the error text.
    fake.on("version", {{tc.out, "ruido", tc.exit}});
    auto v = fake.runner().Version({});
    if (tc.err.empty()) {
      ASSERT_TRUE(v) << v.error().text();
      EXPECT_EQ(*v, tc.want);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().text(), tc.err);
    }
  }
}

// Each command that keeps restic's output whole stops a restic that writes
// without end (the fake would write for hours) once the cap is passed.
TEST(RunnerTest, OutputsPastTheirCapStopRestic) {
  struct Case {
    std::string sub;
    std::function<Error(const Runner&)> call;
    std::string err;
  };
  const int64_t endless = int64_t{1} << 40;
  // An unexpected success becomes an empty Error, so the text comparison fails instead of error()
  // being read from a good result.
  auto errorOf = [](auto res) { return res ? Error() : res.error(); };
  std::vector<Case> cases{
      {"snapshots", [&](const Runner& r) { return errorOf(r.Snapshots({}, repo())); },
       "restic snapshots: la salida pasa de 256 MiB"},
      {"stats", [&](const Runner& r) { return errorOf(r.Stats({}, repo())); },
       "restic stats: la salida pasa de 16 MiB"},
      {"cat", [&](const Runner& r) { return ensureRepository(r, {}, environment(repo())); },
       "no se pudo abrir el repositorio restic: restic cat: la salida pasa de 16 MiB"},
      {"unlock", [&](const Runner& r) { return errorOf(r.Unlock({}, repo())); },
       "restic unlock: la salida pasa de 16 MiB"},
      {"version", [&](const Runner& r) { return errorOf(r.Version({})); }, "restic version: la salida pasa de 16 MiB"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.err);
    FakeRestic fake;
    // Each write is 1 MiB, so 17 writes pass a 16 MiB cap and 257 pass the 256 MiB one.
    fake.on(tc.sub, {{std::string(1 << 20, '['), "", 0, endless}});
    EXPECT_EQ(tc.call(fake.runner()).text(), tc.err);
  }
}

// The smallest request the backup tests share; the policy and host come back in the --tag and
// --host arguments.
BackupRequest backupRequest() {
  BackupRequest req;
  req.Options.PolicyID = "p1";
  req.Repository = repo();
  req.Hostname = "h1";
  req.Selection.Paths = {"/srv"};
  return req;
}

// Success needs a summary line: status 3 with one is a partial backup, but 0 or 3 without one is
// an error. The other failing statuses give restic's stderr.
TEST(BackupTest, Outcomes) {
  struct Case {
    std::string name;
    FakeReply reply;
    bool partial;
    std::string err;
  };
  std::string manyErrors;
  for (int i = 0; i < 50; ++i) manyErrors += kReadError;
  // The overlong line has 1,100,000 bytes against a limit of 1 MiB (1,048,576). It fails the
  // backup although a good summary came before it and the exit status is 0.
  std::vector<Case> cases{
      {"success", {kStatus + kSummary, "", 0}, false, ""},
      {"unreadable source: partial with warnings", {kStatus + kSummary, manyErrors, 3}, true, ""},
      {"exit 3 without a summary", {kStatus, kReadError, 3}, false, "restic backup terminó sin informar un snapshot"},
      {"exit 0 without a summary", {kStatus, "", 0}, false, "restic backup terminó sin informar un snapshot"},
      {"failure",
       {kStatus, "Fatal: unable to save snapshot: 500 Internal Server Error\n", 1},
       false,
       "restic backup: exit status 1: Fatal: unable to save snapshot: 500 Internal Server Error"},
      {"a locked repository",
       {"", "repo already locked\n", 11},
       false,
       "restic backup: exit status 11: repo already locked"},
      {"an overlong line",
       {kSummary + std::string(1100000, '{') + "\n", "", 0},
       false,
       "leyendo la salida de restic: una línea de la salida pasa de 1 MiB"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeRestic fake;
    // One default reply, with no output and status 0: the repository exists and no init follows.
    fake.on("cat", {{}});
    fake.on("backup", {tc.reply});
    BackupRequest req = backupRequest();
    std::vector<Progress> seen;
    req.OnProgress = [&](const Progress& p) { seen.push_back(p); };
    auto res = fake.runner().Backup({}, req);
    if (!tc.err.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), tc.err);
      continue;
    }
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->SnapshotID, "d7a025b9");
    EXPECT_EQ(res->FilesProcessed, 7);
    EXPECT_EQ(res->BytesProcessed, 3000);
    // BytesAdded comes from data_added_packed (200), DataAdded below from data_added (300).
    EXPECT_EQ(res->BytesAdded, 200);
    EXPECT_EQ(res->Changes.DataAdded, 300);
    EXPECT_EQ(res->Changes.DirsUnmodified, 3);
    EXPECT_EQ(res->Partial, tc.partial);
    // One status line gives one report; the summary adds none.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].FilesDone, 3);
    EXPECT_TRUE(seen[0].TotalKnown);
    if (tc.partial) {
      // Of the 50 errors, 48 are kept and one closing line counts the other 50 - 48 = 2.
      ASSERT_EQ(res->Warnings.size(), 49u);
      EXPECT_EQ(res->Warnings[0], "failed to save /proc/7/mem: read /proc/7/mem: input/output error");
      EXPECT_EQ(res->Warnings[48], "y 2 errores más");
    } else {
      EXPECT_TRUE(res->Warnings.empty());
    }
  }
}

TEST(BackupTest, ArgumentsRepositoryAndFileList) {
  FakeRestic fake;
  fake.on("cat", {{"", "", 10}});
  fake.on("init", {{}});
  fake.on("backup", {{kSummary, "", 0}});
  BackupRequest req = backupRequest();
  req.Repository.StuckRequestTimeout = 90s;
  req.Selection.Filtered = true;
  // With Filtered set, these files are backed up and the /srv in Paths does not appear in the
  // arguments. The space, quotes and newline check that names pass unescaped.
  req.Selection.Files = {"/srv/a b.txt", "/srv/\"q\"\n"};
  auto res = fake.runner().Backup({}, req);
  ASSERT_TRUE(res) << res.error().text();
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, (Args{"cat", "config", "--quiet"}));
  EXPECT_EQ(calls[1].args, (Args{"init", "--quiet"}));
  // 90 seconds must reach restic as 1m30s.
  Args want{"backup", "--stuck-request-timeout", "1m30s",      "--json",   "--host", "h1",
            "--tag",  "velmora,policy=p1",       "--group-by", "host,tags"};
  if (kFsSnapshots) want.push_back("--use-fs-snapshot");
  want.push_back("--files-from-raw");
  const Args& a = calls[2].args;
  // The extra argument is the list's temporary path, which changes from run to run and is left out
  // of the comparison.
  ASSERT_EQ(a.size(), want.size() + 1);
  EXPECT_EQ(Args(a.begin(), a.end() - 1), want);
  // Each name ends in a NUL: 12 + 1 and 9 + 1 bytes make 23. The length is given because the
  // literal would otherwise stop at its first NUL.
  EXPECT_EQ(calls[2].filesFrom, std::string("/srv/a b.txt\0/srv/\"q\"\n\0", 23));
  EXPECT_FALSE(std::filesystem::exists(a.back()));  // removed after the run
}

TEST(BackupTest, NothingRunsWhenTheRepositoryCannotBeOpened) {
  FakeRestic fake;
  fake.on("cat", {{"", "Fatal: wrong password", 12}});
  auto res = fake.runner().Backup({}, backupRequest());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(),
            "no se pudo abrir el repositorio restic: restic cat: exit status 12: Fatal: wrong password");
  // Just the cat call: neither init nor backup was started.
  EXPECT_EQ(fake.args().size(), 1u);
}

}  // namespace
}  // namespace velmora::restic
