/*
 * Runs the driver's maintenance, query and restore calls against a fake restic that answers with
 * scripted output and exit codes. A test registers replies per subcommand with on(), calls a
 * Runner taken from the fake, then compares the parsed results and the argument lists recorded in
 * args(). Several replies for one subcommand are handed out in order, so the calls in a test must
 * keep the order of its replies. repo() and restoreRequest() build the inputs that the tests
 * share. The last test uses a path that does not exist in place of the fake.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "restic/internal.h"
#include "restic/testing/fake_restic.h"

namespace velmora::restic {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRestic;

// With the default of zero no stuck-request option is expected on the command line; tests pass
// 5min to see which commands carry it.
Repository repo(Duration stuck = Duration::zero()) {
  Repository r;
  r.URL = "s3:https://127.0.0.1:9/b/p";
  r.Password = "pw";
  r.StuckRequestTimeout = stuck;
  return r;
}

TEST(MaintenanceTest, CommandLines) {
  FakeRestic fake;
  // One reply serves two runs of unlock here: Prune starts one itself before pruning, and Unlock
  // starts the other.
  fake.on("unlock", {{"successfully removed 2 locks\n", "", 0}});
  fake.on("prune", {{"total prune:           3 blobs / 1.908 MiB\n", "", 0}});
  fake.on("forget", {{R"([{"remove":[{"id":"a"}]}])", "", 0}});
  fake.on("check", {{}});
  fake.on("repair", {{}});
  fake.on("stats", {{R"({"total_size":42})", "", 0}});
  Runner r = fake.runner();
  Repository rp = repo(5min);

  auto pruned = r.Prune({}, rp, 300);
  ASSERT_TRUE(pruned);
  // restic prints a rounded size, so the byte count is computed back from it: 1.908 MiB * 1048576
  // = 2000683.008, cut to 2000683.
  EXPECT_EQ(*pruned, 2000683);
  auto unlocked = r.Unlock({}, rp);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(*unlocked, 2);
  // Retention counts of zero add no option; only the 7 shows up, as "--keep-daily 7".
  auto forgotten = r.Forget({}, {rp, "p1", {0, 7, 0, 0}});
  ASSERT_TRUE(forgotten);
  EXPECT_EQ(*forgotten, std::vector<std::string>{"a"});
  // Check returns an Error, so false means success. The download limit of 500 is given both times
  // but reaches restic only in the second call, where a data subset is read.
  EXPECT_FALSE(r.Check({}, rp, {"", false, 500}));
  EXPECT_FALSE(r.Check({}, rp, {"5%", false, 500}));
  EXPECT_FALSE(r.RepairIndex({}, rp));
  auto size = r.Stats({}, rp);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 42);

  // The order matters as much as the words: the first unlock belongs to Prune and must precede it.
  // Of these commands only prune and forget carry the stuck-request timeout, with 5min written as
  // "5m0s".
  EXPECT_EQ(fake.args(),
            (std::vector<Args>{
                {"unlock"},
                {"prune", "--stuck-request-timeout", "5m0s", "--retry-lock", "30m", "--limit-upload", "300"},
                {"unlock"},
                {"forget", "--stuck-request-timeout", "5m0s", "--json", "--tag", "policy=p1", "--group-by", "host,tags",
                 "--keep-daily", "7"},
                {"check", "--retry-lock", "30m"},
                {"check", "--retry-lock", "30m", "--read-data-subset=5%", "--limit-download", "500"},
                {"repair", "index", "--retry-lock", "30m"},
                {"stats", "--mode", "raw-data", "--json", "--retry-lock", "30m"},
            }));
}

TEST(MaintenanceTest, Failures) {
  FakeRestic fake;
  // The first reply, exit code 10, goes to the unlock inside Prune; the second, exit code 1, goes
  // to the direct Unlock call. Swapping the calls below would swap the errors.
  fake.on("unlock", {{"", "Fatal: unable to open config file\n", 10}, {"", "boom\n", 1}});
  fake.on("check", {{"", "Fatal: repository contains errors\n", 1}});
  Runner r = fake.runner();
  auto pruned = r.Prune({}, repo(), 0);
  ASSERT_FALSE(pruned);
  // Exit code 10 must come back as errNoRepository even when it was the preceding unlock, not
  // prune itself, that met it.
  EXPECT_TRUE(Is(pruned.error(), errNoRepository));
  auto unlocked = r.Unlock({}, repo());
  ASSERT_FALSE(unlocked);
  // The error text joins the subcommand, the exit status and restic's stderr without its final
  // newline.
  EXPECT_EQ(unlocked.error().text(), "restic unlock: exit status 1: boom");
  EXPECT_EQ(r.Check({}, repo(), {}).text(), "restic check: exit status 1: Fatal: repository contains errors");
  // A retention with no counts set would keep nothing, so Forget refuses it before starting
  // restic.
  auto none = r.Forget({}, {repo(), "p1", {}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "la retención de la policy no conserva ningún snapshot");
  // prune never ran after its unlock failed; forget never ran at all
  EXPECT_EQ(fake.args(), (std::vector<Args>{{"unlock"}, {"unlock"}, {"check", "--retry-lock", "30m"}}));
}

TEST(QueriesTest, SnapshotsFilesAndDump) {
  FakeRestic fake;
  // The first reply lists two snapshots for Snapshots; the second answers SnapshotPaths, which
  // asks for a single ID and returns its paths, one of them with a space.
  fake.on("snapshots", {{R"([{"id":"5e1f0a2b","paths":["/a"]},{"id":"9c0d3e4f","paths":["/b"]}])", "", 0},
                        {R"([{"id":"5e1f0a2b","paths":["/a","/c d"]}])", "", 0}});
  // The listing opens with a line about the snapshot itself. It must not be counted as a file:
  // 3001 lines give 3000 files.
  std::string ls = R"({"struct_type":"snapshot","id":"5e1f0a2b"})"
                   "\n";
  for (int i = 0; i < 3000; ++i)  // more than one pipe buffer
    ls += R"({"name":"f","type":"file","path":"/a/f)" + std::to_string(i) + R"(","size":)" + std::to_string(i) +
          R"(,"struct_type":"node"})"
          "\n";
  fake.on("ls", {{ls, "", 0}});
  // Four replies for the four DumpHash calls below, in order: two successes, a path that is not
  // found, and exit code 10.
  fake.on(
      "dump",
      {{"contenido\n", "", 0}, {"", "", 0}, {"", "Fatal: cannot dump file: path \"/x\" not found\n", 1}, {"", "", 10}});
  Runner r = fake.runner();
  Repository rp = repo(5min);  // never used by these commands

  EXPECT_EQ(*r.Snapshots({}, rp), (std::vector<std::string>{"5e1f0a2b", "9c0d3e4f"}));
  EXPECT_EQ(*r.SnapshotPaths({}, rp, "5e1f0a2b"), (std::vector<std::string>{"/a", "/c d"}));
  auto files = r.Files({}, rp, "5e1f0a2b");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 3000u);
  // Looking at the last entry shows that the listing was read to its end and in order.
  EXPECT_EQ((*files)[2999].Path, "/a/f2999");
  EXPECT_EQ((*files)[2999].Size, 2999);
  // The hash covers the output byte for byte, final newline included. The limit of 250 appears as
  // "--limit-download"; the calls with 0 leave that option out.
  EXPECT_EQ(*r.DumpHash({}, rp, "5e1f0a2b", "/a/f1", 250), sha256Hex("contenido\n"));
  EXPECT_EQ(*r.DumpHash({}, rp, "5e1f0a2b", "/a/empty", 0), sha256Hex(""));
  auto missing = r.DumpHash({}, rp, "5e1f0a2b", "/x", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "restic dump: exit status 1: Fatal: cannot dump file: path \"/x\" not found");
  // Same call as before, but this reply exits with 10, so the result is errNoRepository instead of
  // a text built from stderr.
  missing = r.DumpHash({}, rp, "5e1f0a2b", "/x", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), errNoRepository));

  // Snapshot IDs and paths come after "--", so restic cannot take them for options.
  EXPECT_EQ(fake.args(), (std::vector<Args>{
                             {"snapshots", "--json", "--retry-lock", "30m"},
                             {"snapshots", "--json", "--retry-lock", "30m", "--", "5e1f0a2b"},
                             {"ls", "--json", "--retry-lock", "30m", "--", "5e1f0a2b"},
                             {"dump", "--retry-lock", "30m", "--limit-download", "250", "--", "5e1f0a2b", "/a/f1"},
                             {"dump", "--retry-lock", "30m", "--", "5e1f0a2b", "/a/empty"},
                             {"dump", "--retry-lock", "30m", "--", "5e1f0a2b", "/x"},
                             {"dump", "--retry-lock", "30m", "--", "5e1f0a2b", "/x"},
                         }));
}

// Counts of 3 files and 30 bytes, reported by each run that gets this reply; two such runs must
// add up to 6 and 60.
const std::string kRestoreSummary =
    R"({"message_type":"summary","total_files":3,"files_restored":3,"total_bytes":30,"bytes_restored":30})"
    "\n";

// The 5min timeout is set on purpose: the argument lists expected in Modes show that a restore
// does not pass it on. Target.Path matters to the modes other than "original", which picks its own
// targets.
RestoreRequest restoreRequest(std::string mode, std::vector<std::string> include) {
  RestoreRequest req;
  req.Repository = repo(5min);
  req.SnapshotID = "5e1f0a2b";
  req.Include = std::move(include);
  req.Target.Mode = std::move(mode);
  req.Target.Path = "/restaurado";
  return req;
}

// Turns each request into a command line and compares it whole. "original" has different
// expectations per platform because the target and the snapshot path depend on how the snapshot
// stores its paths.
TEST(RestoreTest, Modes) {
  struct Case {
    std::string name;
    RestoreRequest req;
    Args want;
  };
  // In the first case the Windows path loses its colon and final backslash, becoming
  // "/C/Users/Ana", and is matched without regard to case through --iinclude. "/srv/data" passes
  // unchanged through --include.
  std::vector<Case> cases{
      {"folder",
       restoreRequest("folder", {"C:\\Users\\Ana\\", "/srv/data"}),
       {"restore", "--json", "--retry-lock", "30m", "--target", "/restaurado", "--iinclude", "/C/Users/Ana",
        "--include", "/srv/data", "--", "5e1f0a2b"}},
#ifdef _WIN32
      // A Windows snapshot holds its drives as folders: "original" puts each
      // back onto its drive (the fake's listing has C only).
      {"original",
       restoreRequest("original", {"C:\\Users\\Ana"}),
       {"restore", "--json", "--retry-lock", "30m", "--target", "C:\\", "--iinclude", "/Users/Ana", "--",
        "5e1f0a2b:/C"}},
      {"original, everything",
       restoreRequest("original", {}),
       {"restore", "--json", "--retry-lock", "30m", "--target", "C:\\", "--", "5e1f0a2b:/C"}},
#else
      // Here a snapshot holds absolute paths: "original" puts them back from "/".
      {"original",
       restoreRequest("original", {"/home/ana/docs"}),
       {"restore", "--json", "--retry-lock", "30m", "--target", "/", "--include", "/home/ana/docs", "--", "5e1f0a2b"}},
      {"original, everything",
       restoreRequest("original", {}),
       {"restore", "--json", "--retry-lock", "30m", "--target", "/", "--", "5e1f0a2b"}},
#endif
      {"one folder of the snapshot",
       [] {
         // Any mode but "original" restores into Target.Path. The folder is joined to the ID as
         // "5e1f0a2b:/home/ana", which makes the include path relative to that folder.
         auto req = restoreRequest("directory", {"/docs/*.txt"});
         req.Folder = "/home/ana";
         return req;
       }(),
       {"restore", "--json", "--retry-lock", "30m", "--target", "/restaurado", "--include", "/docs/*.txt", "--",
        "5e1f0a2b:/home/ana"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeRestic fake;
    // Only planning by drives asks for this listing. Its first line is no node and is skipped; the
    // second yields drive C.
    fake.on("ls", {{R"({"struct_type":"snapshot"})"
                    "\n"
                    R"({"type":"dir","path":"/C","struct_type":"node"})"
                    "\n",
                    "", 0}});
    fake.on("restore", {{kRestoreSummary, "", 0}});
    auto res = fake.runner().Restore({}, tc.req);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->FilesRestored, 3);
    EXPECT_EQ(res->BytesRestored, 30);
    EXPECT_FALSE(res->Partial);
    auto args = fake.args();
    // Dropping the listing leaves the restore's arguments alone, so one comparison fits both
    // platforms.
    if (!args.empty() && args.front().front() == "ls") args.erase(args.begin());  // the drives of "original"
    EXPECT_EQ(args, std::vector<Args>{tc.want});
  }
}

// Covers how the exit code and the presence of a summary together decide between a partial result
// and an error.
TEST(RestoreTest, Outcomes) {
  // Sent on stderr, where warnings are collected. The expected warning is the message alone,
  // whereas "denied" in DrivePlanningRuns gets its item in front: "/x: denied".
  const std::string writeError =
      R"({"message_type":"error","error":{"message":"write /r/a: no space left on device"},"during":"restore","item":"/a"})"
      "\n";
  struct Case {
    std::string name;
    FakeReply reply;
    bool partial;
    // Left empty when the restore is expected to succeed, possibly in part.
    std::string err;
  };
  // A summary turns exit codes 1 and 3 into a partial success, but not 10, which is checked first.
  // Without a summary even exit code 0 is an error.
  std::vector<Case> cases{
      {"failed writes after a summary: partial", {kRestoreSummary, writeError, 1}, true, ""},
      {"exit 3 after a summary: partial", {kRestoreSummary, writeError, 3}, true, ""},
      {"missing repository even with a summary", {kRestoreSummary, "", 10}, false, "el repositorio restic no existe"},
      {"failure without a summary",
       {"", "Fatal: no matching ID found\n", 1},
       false,
       "restic restore: exit status 1: Fatal: no matching ID found"},
      {"success without a summary", {"", "", 0}, false, "restic restore terminó sin informar un resumen"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeRestic fake;
    fake.on("restore", {tc.reply});
    auto res = fake.runner().Restore({}, restoreRequest("folder", {}));
    if (!tc.err.empty()) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), tc.err);
      continue;
    }
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->Partial, tc.partial);
    EXPECT_EQ(res->Warnings, std::vector<std::string>{"write /r/a: no space left on device"});
  }
}

// Calls the planning and running steps directly, so the drive logic is tested on every platform;
// Modes reaches it only in its Windows branch.
TEST(RestoreTest, DrivePlanningRuns) {
  FakeRestic fake;
  fake.on("ls", {{R"({"struct_type":"snapshot"})"
                  "\n"
                  R"({"type":"dir","path":"/C","struct_type":"node"})"
                  "\n"
                  R"({"type":"dir","path":"/D","struct_type":"node"})"
                  "\n",
                  "", 0}});
  const std::string partialErr = R"({"message_type":"error","error":{"message":"denied"},"item":"/x"})"
                                 "\n";
  // The first restoreRuns call takes the first two replies, one partial and one clean. The second
  // call takes the other two, a success followed by a failure.
  fake.on(
      "restore",
      {{kRestoreSummary, partialErr, 1}, {kRestoreSummary, "", 0}, {kRestoreSummary, "", 0}, {"", "Fatal: boom\n", 1}});
  Runner r = fake.runner();
  Env env = environment(repo());
  auto drives = snapshotDrives(r, {}, env, "5e1f0a2b");
  ASSERT_TRUE(drives);
  // "C:\Users" becomes "/C/Users" and then "/Users" inside drive C. "D:\" becomes "/D", the drive
  // itself, so its run has no include at all.
  auto runs = driveRestores("5e1f0a2b", *drives, patterns({"C:\\Users", "D:\\"}));
  ASSERT_EQ(runs.size(), 2u);
  // Include is empty because restoreRuns takes snapshots, targets and patterns from the runs; the
  // request adds only the options.
  RestoreRequest req = restoreRequest("original", {});
  auto res = restoreRuns(r, {}, env, runs, req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->FilesRestored, 6);
  EXPECT_EQ(res->BytesRestored, 60);
  // One partial run marks the whole result, although the run after it was clean.
  EXPECT_TRUE(res->Partial);
  EXPECT_EQ(res->Warnings, std::vector<std::string>{"/x: denied"});
  // With the second run failing, only its error is left.
  auto failed = restoreRuns(r, {}, env, {runs[0], runs[1]}, req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "restic restore: exit status 1: Fatal: boom");
  auto args = fake.args();
  // One listing plus two restores for each of the two restoreRuns calls.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], (Args{"ls", "--json", "--retry-lock", "30m", "--", "5e1f0a2b", "/"}));
  EXPECT_EQ(args[1], (Args{"restore", "--json", "--retry-lock", "30m", "--target", "C:\\", "--iinclude", "/Users", "--",
                           "5e1f0a2b:/C"}));
  EXPECT_EQ(args[2], (Args{"restore", "--json", "--retry-lock", "30m", "--target", "D:\\", "--", "5e1f0a2b:/D"}));
}

}  // namespace
}  // namespace velmora::restic

namespace velmora::restic {
namespace {

// An ID that restic could read as an option, or that is no ID at all, never
// reaches restic.
TEST(QueriesTest, BadSnapshotIDsRunNothing) {
  FakeRestic fake;
  Runner r = fake.runner();
  Repository rp = repo();
  // Among these are options, an ID one digit too short (7), one with a letter that is not hex, one
  // too long (65), a subfolder suffix, "latest" in the wrong case and a leading space.
  for (std::string id :
       std::vector<std::string>{"", "-h", "--password-command=sh", "5e1f0a2", "5e1f0a2g", "5e1f0a2b:/C",
                                std::string(65, 'a'), "LATEST", "latest:/x", " 5e1f0a2b"}) {
    SCOPED_TRACE(id);
    std::string want = format("el ID de snapshot %q no es válido", id);
    auto paths = r.SnapshotPaths({}, rp, id);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().text(), want);
    auto files = r.Files({}, rp, id);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().text(), want);
    auto hash = r.DumpHash({}, rp, id, "/a", 0);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().text(), want);
    // Both modes are tried because "original" may run a listing while it plans; the ID has to be
    // refused before that too.
    for (const char* mode : {"folder", "original"}) {
      RestoreRequest req = restoreRequest(mode, {});
      req.SnapshotID = id;
      auto res = r.Restore({}, req);
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), want);
    }
  }
  // One fake serves the whole loop, so this covers each ID and each method above.
  EXPECT_TRUE(fake.calls().empty());
  // The accepted edge cases: 8 and 64 hex digits, upper case included, and the word "latest".
  for (std::string id : std::vector<std::string>{"5e1f0a2b", "latest", std::string(64, 'F')})
    EXPECT_FALSE(checkSnapshotID(id)) << id;
}

TEST(RestoreTest, ResticThatCannotStart) {
  Runner r("/nonexistent/restic", std::chrono::seconds(1));
  auto res = r.Restore({}, restoreRequest("folder", {}));
  ASSERT_FALSE(res);
  // The start error is wrapped, not just printed, so callers can still recognise a missing
  // program.
  EXPECT_TRUE(Is(res.error(), ErrNotExist)) << res.error().text();
#ifdef _WIN32  // the system's own words
  EXPECT_TRUE(res.error().text().starts_with("no se pudo ejecutar restic: exec /nonexistent/restic: "))
      << res.error().text();
#else
  EXPECT_EQ(res.error().text(), "no se pudo ejecutar restic: exec /nonexistent/restic: no such file or directory");
#endif
}

}  // namespace
}  // namespace velmora::restic
