/*
 * Takes backups of small source trees with Runner, then trims, measures, checks and repairs the
 * repository, or restores from it into another folder or in place. Snapshot IDs returned by Backup
 * feed the later Forget and Restore calls, so the order of steps within a test matters. Calls that
 * yield a value are asserted before it is read, while Check and RepairIndex yield an error that
 * tests false on success. Restores are judged mainly by the files found on disk afterwards.
 */
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "tests/integration/restic/fixture.h"

namespace velmora::restic {
namespace {

namespace fs = std::filesystem;

// Incompressible, so the bytes freed by a prune are plain to see.
std::string randomBytes(size_t n) {
  // Bytes that could not be read stay zero, and zeros would compress and spoil the size checks.
  std::ifstream f("/dev/urandom", std::ios::binary);
  std::string s(n, '\0');
  f.read(s.data(), static_cast<std::streamsize>(n));
  return s;
}

// A missing file reads as "", so comparing with non-empty text also proves that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST_F(ResticIT, RetentionPruneStatsCheckAndRepair) {
  Runner r = runner();
  std::string big = writeSource("grande.bin", randomBytes(2 << 20));
  writeSource("chico.txt", "chico");
  auto first = r.Backup({}, backupRequest({src_}));
  ASSERT_TRUE(first) << first.error().text();
  // From here on only the first snapshot refers to the 2 MiB of random data, which is what lets
  // the prune free it.
  fs::remove(big);
  writeSource("chico.txt", "cambiado");
  auto second = r.Backup({}, backupRequest({src_}));
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->Changes.FilesChanged, 1);

  // Another policy's snapshot is never touched by this policy's retention.
  BackupRequest other = backupRequest({src_});
  other.Options.PolicyID = "p-otra";
  auto third = r.Backup({}, other);
  ASSERT_TRUE(third) << third.error().text();

  auto before = r.Stats({}, repo_);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_GT(*before, 2 << 20);
  // Policy p1 has two snapshots and a count of 1 keeps the newer, so the first one's ID comes
  // back.
  auto forgotten = r.Forget({}, {repo_, "p1", {1, 0, 0, 0}});
  ASSERT_TRUE(forgotten) << forgotten.error().text();
  EXPECT_EQ(*forgotten, std::vector<std::string>{first->SnapshotID});
  auto again = r.Forget({}, {repo_, "p1", {1, 0, 0, 0}});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->empty());

  // Forget drops snapshots but not their data; Prune frees that. Over 1 MiB of the 2 MiB must go,
  // which leaves slack for repacking.
  auto freed = r.Prune({}, repo_, 0);
  ASSERT_TRUE(freed) << freed.error().text();
  EXPECT_GT(*freed, 1 << 20);
  auto after = r.Stats({}, repo_);
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_LT(*after, *before);
  EXPECT_GT(*after, 0);

  EXPECT_FALSE(r.Check({}, repo_, {}));
  EXPECT_FALSE(r.Check({}, repo_, {"50%", false, 0}));
  EXPECT_FALSE(r.Check({}, repo_, {"", true, 10000}));
  EXPECT_FALSE(r.RepairIndex({}, repo_));
  auto ids = r.Snapshots({}, repo_);
  ASSERT_TRUE(ids);
  // Three snapshots were taken and one forgotten: p1's newer one and that of p-otra remain.
  EXPECT_EQ(ids->size(), 2u);
}

TEST_F(ResticIT, RestoreIntoAFolderWithIncludePaths) {
  Runner r = runner();
  std::string x = writeSource("a/x.txt", "equis");
  writeSource("a/y.txt", "ye");
  writeSource("b/z.txt", "zeta");
  auto snap = r.Backup({}, backupRequest({src_}));
  ASSERT_TRUE(snap) << snap.error().text();

  RestoreRequest req;
  req.Repository = repo_;
  req.SnapshotID = snap->SnapshotID;
  req.Include = {x};
  req.Target.Mode = "folder";
  req.Target.Path = scratch_.file("destino");
  auto res = r.Restore({}, req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_FALSE(res->Partial);
  EXPECT_GE(res->FilesRestored, 1);  // restic counts the parent folders too
  // "equis" has 5 bytes, so an exact count shows that no other file's content was restored.
  EXPECT_EQ(res->BytesRestored, 5);
  // The absolute source path is recreated below the target, hence the plain concatenation.
  EXPECT_EQ(slurp(req.Target.Path + x), "equis");
  EXPECT_FALSE(fs::exists(req.Target.Path + src_ + "/a/y.txt"));
  EXPECT_FALSE(fs::exists(req.Target.Path + src_ + "/b"));

  req.SnapshotID = "feedbeef";
  auto missing = r.Restore({}, req);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("restic restore: exit status 1: ")) << missing.error().text();
}

// Here "original" restores every file to the absolute path it was saved from.
TEST_F(ResticIT, RestoreOriginalPutsFilesBackWhereTheyCameFrom) {
  Runner r = runner();
  std::string lost = writeSource("docs/perdido.txt", "original");
  std::string changed = writeSource("docs/cambiado.txt", "antes");
  std::string other = writeSource("otros/queda.txt", "intacto");
  auto snap = r.Backup({}, backupRequest({src_}));
  ASSERT_TRUE(snap) << snap.error().text();
  fs::remove(lost);
  // Longer than "antes" (8 bytes against 5), so a tail left by an overwrite without truncation
  // would show.
  writeSource("docs/cambiado.txt", "despues!");
  writeSource("otros/queda.txt", "editado");

  RestoreRequest req;
  req.Repository = repo_;
  req.SnapshotID = snap->SnapshotID;
  req.Include = {src_ + "/docs"};
  req.Target.Mode = "original";
  std::vector<Progress> seen;
  req.OnProgress = [&](const Progress& p) { seen.push_back(p); };
  auto res = r.Restore({}, req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(slurp(lost), "original");
  EXPECT_EQ(slurp(changed), "antes");
  EXPECT_EQ(slurp(other), "editado");  // outside the include paths
  EXPECT_FALSE(res->Partial);
}

}  // namespace
}  // namespace velmora::restic
