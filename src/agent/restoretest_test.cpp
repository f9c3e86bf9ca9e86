/*
 * Runs restore-test jobs against an in-memory restic and checks the result, the steps sent, the
 * logged summary and the folders left behind. Tests describe snapshots with add(), bend restic's
 * behaviour through leftOut, damaged or a replaced handler, and then call run(). The restore
 * handler writes real files that the job hashes from disk, while the dump handler hashes the
 * stored bytes, so the two hashes agree when the copy came back intact. The test of random picking
 * calls restoreTest directly, and the last one checks the path, pattern and hash helpers without a
 * job.
 */
#include "agent/restoretest.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "agent/maintenance_test.h"
#include "base/files.h"
#include "tests/support/localuser.h"
#include "tests/support/requirelab.h"

namespace velmora::agent {
namespace {

using namespace testing;
using velmora::testing::asLocalUser;
using velmora::testing::kNobody;
using velmora::testing::localUserUnavailable;
namespace fs = std::filesystem;

// Repeats the path and a bar, then cuts to size: "/d/a" with size 7 gives "/d/a|/d". Files of
// different paths thus differ once the size reaches past what the paths share. The size must not
// be negative, since the cast would turn it into a huge length.
std::string contentOf(const std::string& path, int64_t size) {
  std::string s;
  while (static_cast<int64_t>(s.size()) < size) s += path + "|";
  s.resize(static_cast<size_t>(size));
  return s;
}

// restic in memory: snapshots of files; a restore writes the included files
// into its folder as restic would, a dump hashes the repository's bytes.
class RestoreTestJob : public MaintenanceJobTest {
 protected:
  RestoreTestJob() {
    // With 2^40 bytes free the job may write 2^39, far more than these files need, so the space
    // limit plays no part until a test replaces this handler.
    fx.disk->onCheck = [](const std::vector<diskspace::Need>&) {
      return Result<std::vector<diskspace::Usage>>(std::vector<diskspace::Usage>{room(uint64_t(1) << 40)});
    };
    job.Operation = "restore-test";
    job.DownloadLimitKiBps = 64;
    // At most five files per snapshot, of at most 1000 bytes each. The list of snapshots is
    // present but empty because add() appends to it without checking that it exists.
    job.RestoreTest = api::RestoreTest{5, 1000, std::vector<api::RestoreTestPoint>{}};
    install();
  }

  // restic's answers as the fixture describes them.
  void install() {
    // The handlers capture the fixture and look in its maps when called, so files added after
    // install() are seen.
    restic->onFiles = [this](const Context&, const std::string& snap) {
      return Result<std::vector<restic::File>>(snapshots[snap]);
    };
    restic->onRestore = [this](const Context&, const restic::RestoreRequest& req) {
      restores.push_back(req);
      // Resolved here, while the folder still exists: canonical fails on a missing path, and the
      // job has removed the folder by the time a test looks at it.
      targets.push_back(fs::canonical(req.Target.Path));
      // Mode 0700: restored copies may hold private data, so nobody but the owner may reach them.
      EXPECT_EQ(fs::status(req.Target.Path).permissions(), fs::perms::owner_all);
      std::set<std::string> include(req.Include.begin(), req.Include.end());
      for (const auto& f : snapshots[req.SnapshotID]) {
        // Patterns are compared as text rather than matched as wildcards, so a file whose special
        // characters were escaped differently is not written. A path in leftOut is skipped while
        // the restore still succeeds, which leaves the loss for verification to find.
        if (!include.count(literalPattern(f.Path)) || leftOut.count(f.Path)) continue;
        // Joined as strings on purpose: the snapshot's path is absolute, and the / operator of
        // fs::path would drop the target and write to the real location.
        fs::path copy = req.Target.Path + f.Path;
        fs::create_directories(copy.parent_path());
        std::string bytes = stored[f.Path];
        // Flips one bit in the copy and leaves the stored bytes alone. The size stays the same, so
        // the hash alone can tell. The file must have at least one byte.
        if (damaged.count(f.Path)) bytes[0] ^= 1;
        std::ofstream(copy, std::ios::binary) << bytes;
      }
      return Result<restic::RestoreResult>(restic::RestoreResult{});
    };
    // The snapshot is ignored because stored is keyed by path alone: a path added to two snapshots
    // has one content, that of the last add().
    restic->onDumpHash = [this](const Context&, const std::string&, const std::string& path, int kibps) {
      dumpLimits.push_back(kibps);
      return Result<std::string>(sha256Hex(stored[path]));
    };
  }

  // Lists the file in the snapshot, stores its bytes and names the snapshot in the job the first
  // time it is seen; a second entry would make the job restore it twice. Snapshots are tested in
  // the order of their first add(). job.RestoreTest and its list must be set before the call.
  void add(const std::string& snap, const std::string& path, int64_t size) {
    snapshots[snap].push_back({path, size});
    stored[path] = contentOf(path, size);
    if (std::find_if(job.RestoreTest->Snapshots->begin(), job.RestoreTest->Snapshots->end(),
                     [&](const api::RestoreTestPoint& p) { return p.ResticSnapshotID == snap; }) ==
        job.RestoreTest->Snapshots->end())
      job.RestoreTest->Snapshots->push_back({"pol-1", snap});
  }
  // The folders a test left behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // A temporary folder that does not exist holds no leftovers; iterating over it would throw.
    if (!fs::exists(fx.a.TempDir)) return out;
    for (const auto& e : fs::directory_iterator(fx.a.TempDir)) out.push_back(e.path());
    return out;
  }
  // Takes the last summary logged, since a test may run several jobs on one sink. It is a null
  // Json when the job ended before logging one.
  Json summary() const {
    auto lines = logged(*fx.sink, "prueba de restauración");
    return lines.empty() ? Json()
                         : Json{{"files", lines.back()["files"]},
                                {"verified", lines.back()["verified"]},
                                {"errors", lines.back()["errors"]}};
  }

  std::map<std::string, std::vector<restic::File>> snapshots;
  std::map<std::string, std::string> stored;
  // Paths that the restore silently omits, and paths whose copy it corrupts.
  std::set<std::string> leftOut, damaged;
  static diskspace::Usage room(uint64_t free) {
    diskspace::Usage u;
    u.Path = "/";
    u.TotalBytes = uint64_t(1) << 41;
    u.FreeBytes = free;
    return u;
  }

  std::vector<restic::RestoreRequest> restores;
  std::vector<std::string> targets;  // where each restore's folder was
  // The limit passed to each dump, so its length is also the number of repository reads.
  std::vector<int> dumpLimits;
};

TEST_F(RestoreTestJob, VerifiesThePickedFilesOfEverySnapshot) {
  add("s1", "/home/ana/a.txt", 10);
  add("s1", "/home/ana/vacío", 0);
  add("s1", "/home/ana/grande.iso", 5000);  // above MaxFileBytes
  add("s1", "/home/ana/Factura [2024] *.pdf", 20);
  add("s2", "/srv/x", 30);
  add("s2", "/srv/y", 40);
  // Exactly at MaxFileBytes, so it is kept: the limit drops larger files only.
  add("s2", "/srv/z", 1000);
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  // The empty file and the 5000-byte one are dropped, which leaves five files: 10 + 20 + 30 + 40 +
  // 1000 = 1100 bytes.
  EXPECT_EQ(api::toJSON(out.Result), R"({"status":"succeeded","bytesProcessed":1100,"filesProcessed":5,"errors":[]})");
  // "credentials" is sent before restoreTest starts; the other two steps are its own.
  EXPECT_EQ(steps(), (std::vector<std::string>{"credentials", "restore", "verify"}));
  ASSERT_EQ(restores.size(), 2u);
  // Sets, because the picks are shuffled. An opening bracket and a star each become a
  // one-character class, while the closing bracket needs no escape.
  std::vector<std::set<std::string>> included = {{"/home/ana/a.txt", "/home/ana/Factura [[]2024] [*].pdf"},
                                                 {"/srv/x", "/srv/y", "/srv/z"}};
  for (size_t i = 0; i < 2; i++) {
    const auto& r = restores[i];
    EXPECT_EQ(r.SnapshotID, "s" + std::to_string(i + 1));
    EXPECT_EQ(r.Repository.URL, "s3:https://s3.example:9000/bucket/agents/agt_1");
    EXPECT_EQ(r.Target.Mode, "directory");
    EXPECT_TRUE(targets[i].starts_with(fx.a.TempDir + "/velmora-restore-test-")) << targets[i];
    EXPECT_TRUE(r.Sparse);
    EXPECT_EQ(r.Target.Overwrite, "");
    EXPECT_EQ(r.DownloadLimitKiBps, 64);
    EXPECT_FALSE(r.OnProgress);
    EXPECT_EQ(std::set<std::string>(r.Include.begin(), r.Include.end()), included[i]);
  }
  // Each snapshot gets its own folder, so a path present in both cannot overwrite the other's
  // copy.
  EXPECT_NE(targets[0], targets[1]);
  // One dump per restored file, each under the job's download limit: verifying reads the
  // repository again and must not exceed what the restore was allowed.
  EXPECT_EQ(dumpLimits, std::vector<int>(5, 64));
  EXPECT_EQ(summary(), (Json{{"files", 5}, {"verified", 5}, {"errors", 0}}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTestJob, OnlyFilesWorthTestingArePicked) {
  // A maxBytes of 0 means no limit, and picked is what must remain after filtering by size and
  // cutting to files.
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    int files;
    int64_t maxBytes;
    int picked;
  } cases[] = {
      {"only empty files", {0, 0}, 5, 0, 0},
      {"only files above the limit", {2000, 3000}, 5, 1000, 0},
      {"fewer than asked: all of them", {1, 2, 3}, 10, 0, 3},
      {"no limit", {1, 5000000}, 2, 0, 2},
      {"as many as asked", {1, 2, 3, 4}, 2, 0, 2},
      {"none asked", {1, 2}, 0, 0, 0},
      {"a negative count picks none", {1, 2}, -3, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    snapshots.clear();
    restores.clear();
    // Replaced before add() is called, so that the snapshot is named in the new list and not in
    // the one of the previous case.
    job.RestoreTest = api::RestoreTest{c.files, c.maxBytes, std::vector<api::RestoreTestPoint>{}};
    for (size_t i = 0; i < c.sizes.size(); i++) add("s", "/d/f" + std::to_string(i), c.sizes[i]);
    // Nothing to restore must not even make a folder: there is nowhere to make it.
    fx.a.TempDir = c.picked ? tmp.dir("tmp") : tmp.file("no-existe");
    auto out = run();
    ASSERT_FALSE(out.Err) << out.Err.text();
    EXPECT_EQ(out.Result.Status, "succeeded");
    EXPECT_EQ(out.Result.FilesProcessed, c.picked);
    // When nothing is picked, restic is not asked to restore at all; a request with no include
    // patterns would not mean "nothing".
    EXPECT_EQ(restores.size(), c.picked ? 1u : 0u);
    EXPECT_EQ(summary()["files"], c.picked);
  }
}

TEST_F(RestoreTestJob, FilesThatDidNotComeBackOrDifferFailTheTest) {
  std::string deep;
  // Fifteen folders of 201 characters with their slash give a path of 3015, well over the 2000
  // that a text may have, while each single name stays within what common filesystems accept.
  for (int i = 0; i < 15; i++) deep += "/" + std::string(200, 'd');
  add("s1", "/datos/bien", 10);
  add("s1", "/datos/falta", 20);
  add("s1", "/datos/distinto", 30);
  add("s1", deep + "/largo", 40);
  leftOut = {"/datos/falta"};
  damaged = {"/datos/distinto", deep + "/largo"};
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  // The job fails through its texts and not through an error, so out.Err stays empty and the files
  // that did verify are still counted.
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.FilesProcessed, 1);
  EXPECT_EQ(out.Result.BytesProcessed, 10);
  // Keyed by path because the shuffle makes the order of the texts unpredictable.
  std::map<std::string, std::string> texts;
  // The deep path's text is cut before its colon.
  for (const auto& t : *out.Result.Errors) texts[t.starts_with("/datos/") ? t.substr(0, t.find(':')) : "deep"] = t;
  ASSERT_EQ(texts.size(), 3u) << Json(*out.Result.Errors).dump();
  EXPECT_TRUE(texts["/datos/falta"].starts_with("/datos/falta: no se restauró: ")) << texts["/datos/falta"];
  // Repeats the damage done by the restore handler, to know the hash that the text must show for
  // the copy.
  std::string bad = stored["/datos/distinto"];
  bad[0] ^= 1;
  EXPECT_EQ(texts["/datos/distinto"], "/datos/distinto: sha256 distinto del repositorio (restaurado " + sha256Hex(bad) +
                                          ", repositorio " + sha256Hex(stored["/datos/distinto"]) + ")");
  EXPECT_EQ(texts["deep"].size(), 2000u);
  EXPECT_TRUE(texts["deep"].starts_with(deep.substr(0, 1000))) << texts["deep"].substr(0, 100);
  // files counts the picks, whether they verified or not: 1 verified + 3 texts = 4.
  EXPECT_EQ(summary(), (Json{{"files", 4}, {"verified", 1}, {"errors", 3}}));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTestJob, AtMostFiftyTextsButEveryFileCounted) {
  // Raised from the fixture's five so that all 60 files are picked, ten more than the texts that
  // are kept.
  job.RestoreTest->Files = 100;
  for (int i = 0; i < 60; i++) {
    add("s1", "/d/f" + std::to_string(i), 10);
    damaged.insert("/d/f" + std::to_string(i));
  }
  auto out = run();
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.Errors->size(), 50u);
  EXPECT_EQ(out.Result.FilesProcessed, 0);
  // The summary is logged after the texts are cut, so errors says 50 although 60 files differed.
  EXPECT_EQ(summary(), (Json{{"files", 60}, {"verified", 0}, {"errors", 50}}));
}

TEST_F(RestoreTestJob, NoSnapshotsStillSendsBothSteps) {
  for (bool absent : {false, true}) {
    SCOPED_TRACE(absent);
    afresh();
    // An absent list and an empty one must act alike: no snapshot is visited, yet both steps are
    // sent.
    if (absent) job.RestoreTest->Snapshots.reset();
    auto out = run();
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(api::toJSON(out.Result), R"({"status":"succeeded","bytesProcessed":0,"filesProcessed":0,"errors":[]})");
    EXPECT_EQ(steps(), (std::vector<std::string>{"credentials", "restore", "verify"}));
    EXPECT_TRUE(restic->calls().empty());
  }
}

TEST_F(RestoreTestJob, FailuresEndTheTestAndLeaveNoFolder) {
  // arrange breaks one thing in an otherwise working job, and steps shows how far the job went
  // before it stopped.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // its beginning
    std::vector<std::string> steps;
  } cases[] = {
      {"no restore test", [&] { job.RestoreTest.reset(); }, "la api no indicó qué snapshots probar", {"credentials"}},
      {"listing",
       [&] {
         restic->onFiles = [](const Context&, const std::string&) {
           return Result<std::vector<restic::File>>(fail(Error("restic ls: exit status 1: x")));
         };
       },
       "restic ls: exit status 1: x",
       {"credentials", "restore"}},
      {"restore",
       [&] {
         restic->onRestore = [](const Context&, const restic::RestoreRequest&) {
           return Result<restic::RestoreResult>(fail(Error("restic restore: exit status 1: x")));
         };
       },
       "restic restore: exit status 1: x",
       {"credentials", "restore"}},
      {"repository read",
       [&] {
         restic->onDumpHash = [](const Context&, const std::string&, const std::string&, int) {
           return Result<std::string>(fail(Error("restic dump: exit status 1: x")));
         };
       },
       "restic dump: exit status 1: x",
       {"credentials", "restore", "verify"}},
      {"no temporary folder",
       [&] { fx.a.TempDir = tmp.file("no-existe"); },
       "no se pudo crear la carpeta temporal: mkdtemp",
       {"credentials", "restore"}},
      // The snapshots the API names cannot come back: never "nothing to maintain".
      {"no repository",
       [&] {
         restic->onFiles = [](const Context&, const std::string&) {
           return Result<std::vector<restic::File>>(fail(errorf("restic ls: %w", restic::errNoRepository)));
         };
       },
       "restic ls: el repositorio restic no existe",
       {"credentials", "restore"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the handler that the previous case replaced.
    install();
    snapshots.clear();
    job.RestoreTest = api::RestoreTest{5, 0, std::vector<api::RestoreTestPoint>{}};
    afresh();
    fx.a.TempDir = tmp.dir("tmp");
    add("s1", "/d/a", 10);
    add("s2", "/d/b", 10);
    // Must come last: it overrides the defaults set above, and the first case removes the
    // RestoreTest that add() writes to.
    c.arrange();
    auto out = run();
    ASSERT_TRUE(out.Err);
    // Just the beginning is compared, because the message about the temporary folder goes on after
    // mkdtemp.
    EXPECT_TRUE(out.Err.text().starts_with(c.error)) << out.Err.text();
    EXPECT_EQ(steps(), c.steps);
    EXPECT_TRUE(leftovers().empty());
  }
}

// A test never writes more than half of what is free where its folders are,
// however large the files: what does not fit is skipped and said.
TEST_F(RestoreTestJob, WritesAtMostHalfTheFreeSpaceOfItsFolder) {
  std::vector<std::string> measured;
  fx.disk->onCheck = [&](const std::vector<diskspace::Need>& needs) {
    for (const auto& n : needs) measured.push_back(n.Path);
    // Half of 1000 free bytes gives the whole test 500 to write.
    return Result<std::vector<diskspace::Usage>>(std::vector<diskspace::Usage>{room(1000)});
  };
  add("s1", "/d/a", 100);
  add("s1", "/d/b", 200);
  add("s1", "/d/grande", 600);
  add("s2", "/e/c", 250);  // after s1's 300 bytes only 200 are left
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  // A file skipped for lack of room is a text like any other, so the job does not pass as if it
  // had been tested.
  EXPECT_EQ(out.Result.Status, "failed");
  EXPECT_EQ(out.Result.FilesProcessed, 2);
  ASSERT_EQ(out.Result.Errors->size(), 2u) << api::toJSON(out.Result);
  const std::string where = " más en " + fx.a.TempDir;
  // The figure for the remaining room is left out of the comparison: it is 500, 400, 300 or 200
  // depending on whether a and b were shuffled before this file. Its 600 bytes fit in none of
  // them.
  EXPECT_TRUE(
      (*out.Result.Errors)[0].starts_with("/d/grande: no se probó: ocupa 600 B y la prueba solo puede escribir "))
      << (*out.Result.Errors)[0];
  EXPECT_TRUE((*out.Result.Errors)[0].ends_with(where)) << (*out.Result.Errors)[0];
  // Here the figure is certain: s1 is finished, so 500 - 100 - 200 = 200 remain whatever its order
  // was.
  EXPECT_EQ((*out.Result.Errors)[1], "/e/c: no se probó: ocupa 250 B y la prueba solo puede escribir 200 B" + where);
  // Nothing of s2 fits, so it gets no restore.
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(std::set<std::string>(restores[0].Include.begin(), restores[0].Include.end()),
            (std::set<std::string>{"/d/a", "/d/b"}));
  EXPECT_EQ(measured, std::vector<std::string>{fx.a.TempDir});  // once for the whole test

  // Room that cannot be measured bounds nothing, and says so.
  restores.clear();
  afresh();
  fx.disk->onCheck = [](const std::vector<diskspace::Need>&) {
    return Result<std::vector<diskspace::Usage>>(fail(Error("statvfs: sin permiso")));
  };
  out = run();
  // Without a measure the 600-byte file is tried too, since it is still under MaxFileBytes.
  EXPECT_EQ(out.Result.FilesProcessed, 4);
  auto warned = logged(*fx.sink, "no se pudo medir el espacio libre de la carpeta temporal: se prueba sin ese límite");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["error"], "statvfs: sin permiso");
}

// A local user who may write in the temporary folder renames the test's
// folder once restic runs and puts a link in its place: the copies still go
// into, are read from, and are removed from the folder the test made.
TEST_F(RestoreTestJob, ItsFolderSwappedForALinkOnceResticRunsChangesNothingElsewhere) {
  REQUIRE_LAB(localUserUnavailable());
  ::chmod(tmp.path().c_str(), 0755);
  ::chown(fx.a.TempDir.c_str(), kNobody, kNobody);
  const std::string elsewhere = tmp.dir("otra");
  add("s1", "/d/a", 10);
  add("s1", "/d/b", 20);
  // Keeps the fixture's handler, which the wrapper below replaces and then calls to do the
  // writing.
  auto writeAsRestic = restic->onRestore;
  std::string made;
  restic->onRestore = [&](const Context& ctx, const restic::RestoreRequest& req) {
    // The folder's real name, taken before the rename; the path in the request is not that name
    // and keeps leading to the folder after it moves.
    made = fs::canonical(req.Target.Path);
    const std::string moved = made + ".movida";
    // Zero means that both calls succeeded: a failed rename stops the expression before the link
    // is made.
    EXPECT_EQ(asLocalUser(
                  [&] { return ::rename(made.c_str(), moved.c_str()) || ::symlink(elsewhere.c_str(), made.c_str()); }),
              0);
    return writeAsRestic(ctx, req);
  };
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  EXPECT_EQ(api::toJSON(out.Result), R"({"status":"succeeded","bytesProcessed":30,"filesProcessed":2,"errors":[]})");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_TRUE(fs::is_empty(made + ".movida"));  // emptied where it went
  // Asks about the link itself without following it, so the name must be gone even if its target
  // still exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
}

// One of four files is picked in each of 400 runs. Every call to restoreTest seeds its own
// generator, so this also covers the seeding. The expected count is 100 with a deviation of about
// 8.7, which puts the threshold of 50 more than five deviations below.
TEST_F(RestoreTestJob, PicksUniformlyAtRandom) {
  for (int i = 0; i < 4; i++) add("s1", "/d/f" + std::to_string(i), 10);
  job.RestoreTest->Files = 1;
  restic::Repository repo{"s3:x"};
  std::map<std::string, int> times;
  for (int run = 0; run < 400; run++) {
    restores.clear();
    api::RunResult res;
    res.Errors = std::vector<std::string>{};
    ASSERT_FALSE(restoreTest(fx.a, Context(), job, repo, res, fx.a.Log));
    ASSERT_EQ(restores.size(), 1u);
    times[restores[0].Include.at(0)]++;
  }
  // About 100 each; fewer than 50 happens about once in 10^8 runs.
  ASSERT_EQ(times.size(), 4u);
  for (const auto& [path, n] : times) EXPECT_GE(n, 50) << path;
}

TEST(RestoreTestFiles, HashesCopiesAndPatterns) {
  TempDir dir;
  // The temporary stream closes at the end of the statement, so the bytes are on file before they
  // are hashed.
  std::ofstream(dir.file("abc")) << "abc";
  std::ofstream(dir.file("vacío"));
  EXPECT_EQ(*fileHash(dir.file("abc")), sha256Hex("abc"));
  EXPECT_EQ(*fileHash(dir.file("vacío")), sha256Hex(""));
  std::string big(300000, 'z');
  std::ofstream(dir.file("grande")) << big;
  EXPECT_EQ(*fileHash(dir.file("grande")), sha256Hex(big));  // read in pieces
  auto missing = fileHash(dir.file("no"));
  ASSERT_FALSE(missing);
  // The error must name the file, because it ends up in the text that the job reports.
  EXPECT_NE(missing.error().text().find(dir.file("no")), std::string::npos) << missing.error().text();

  EXPECT_EQ(restoredCopy("/tmp/velmora-restore-test-1", "/home/ana/x"), "/tmp/velmora-restore-test-1/home/ana/x");

  // These are C++ literals: in the backslash case the path holds one backslash and the pattern
  // two. A double star becomes two one-character classes, which takes away its meaning of any
  // depth of folders.
  struct Case {
    const char* path;
    const char* pattern;
  } cases[] = {
      {"/home/ana/x.txt", "/home/ana/x.txt"},
      {"/a/b [1].pdf", "/a/b [[]1].pdf"},
      {"/a/*/?", "/a/[*]/[?]"},
      {"/a/**/b", "/a/[*][*]/b"},
      {"/a/x\\y", "/a/x\\\\y"},
      {"/C/Users/ana/ñandú.docx", "/C/Users/ana/ñandú.docx"},
  };
  for (const auto& c : cases) EXPECT_EQ(literalPattern(c.path), c.pattern) << c.path;
}

}  // namespace
}  // namespace velmora::agent
