/*
 * Runs the Runner's backup and reading calls against a real restic and compares what comes back
 * with what was written. The tests go from a repository that does not exist yet, through a backup
 * of chosen files, to one of a program's output. Each backup is read back through the snapshot
 * list and content hashes, so a result that merely looks right is not enough. Failures are checked
 * by their text or error kind, because callers have to tell them apart.
 */
#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "restic/internal.h"
#include "tests/integration/restic/fixture.h"

namespace velmora::restic {
namespace {

namespace fs = std::filesystem;

// Takes a copy, so that lists can be compared whatever order restic gives them in.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(ResticIT, VersionOfTheInstalledRestic) {
  auto v = runner().Version({});
  ASSERT_TRUE(v) << v.error().text();
  // isdigit is undefined for negative values, hence the cast. An empty version fails here too, as
  // index 0 then reads the terminating null.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>((*v)[0]))) << *v;
}

TEST_F(ResticIT, MissingRepositoryIsCreatedOnce) {
  Runner r = runner();
  auto none = r.Snapshots({}, repo_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), errNoRepository)) << none.error().text();
  auto unlocked = r.Unlock({}, repo_);
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(Is(unlocked.error(), errNoRepository));

  Env env = environment(repo_);
  // It returns an error, so false means that it worked.
  ASSERT_FALSE(ensureRepository(r, {}, env));
  ASSERT_FALSE(ensureRepository(r, {}, env));  // the second call only opens it
  auto empty = r.Snapshots({}, repo_);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  auto size = r.Stats({}, repo_);
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_GE(*size, 0);
  EXPECT_GT(creds_->served(), 0);  // the keys came from the endpoint

  // A wrong password must not pass for a missing repository, or the caller could try to create one
  // over existing data.
  Repository wrong = repo_;
  wrong.Password = "otra";
  auto denied = r.Snapshots({}, wrong);
  ASSERT_FALSE(denied);
  EXPECT_FALSE(Is(denied.error(), errNoRepository));
  EXPECT_TRUE(denied.error().text().starts_with("restic snapshots: exit status 12: ")) << denied.error().text();
}

TEST_F(ResticIT, FilteredSelectionSavesExactlyTheChosenFiles) {
  // Names that break careless handling of file lists: spaces, both kinds of quotes, a line break
  // inside a name, and a file whose name starts with a dash.
  std::vector<std::string> chosen{
      writeSource("con espacios/informe final.pdf", "uno"),
      writeSource("comillas/\"citado\" y 'simple'.pdf", "dos"),
      writeSource("saltos/línea\nnueva.pdf", "tres"),
      writeSource("-guion.pdf", std::string(300000, 'x')),
  };
  // Present in the source folder but not chosen, so they must appear neither in the counts nor in
  // the snapshot.
  writeSource("con espacios/fuera.txt", "no");
  writeSource("otro/descartado.docx", "no");
  BackupRequest req = backupRequest({src_});
  req.Selection.Filtered = true;
  req.Selection.Files = chosen;
  int progress = 0;
  req.OnProgress = [&](const Progress&) { ++progress; };
  Runner r = runner();
  auto res = r.Backup({}, req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_FALSE(res->Partial);
  EXPECT_EQ(res->FilesProcessed, 4);
  EXPECT_EQ(res->Changes.FilesNew, 4);
  // The large file plus "uno", "dos" and "tres".
  EXPECT_EQ(res->BytesProcessed, 300000 + 3 + 3 + 4);
  EXPECT_GT(res->BytesAdded, 0);
  // A full ID, 64 hexadecimal digits, and not restic's short form.
  EXPECT_EQ(res->SnapshotID.size(), 64u);

  auto ids = r.Snapshots({}, repo_);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, std::vector<std::string>{res->SnapshotID});
  auto paths = r.SnapshotPaths({}, repo_, res->SnapshotID);
  ASSERT_TRUE(paths) << paths.error().text();
  EXPECT_EQ(sorted(*paths), sorted(chosen));
  auto files = r.Files({}, repo_, res->SnapshotID);
  ASSERT_TRUE(files) << files.error().text();
  std::vector<std::string> saved;
  for (const auto& f : *files) saved.push_back(f.Path);
  EXPECT_EQ(sorted(saved), sorted(chosen));
  for (const auto& f : *files) {
    if (f.Path.ends_with("-guion.pdf")) {
      EXPECT_EQ(f.Size, 300000);
    }
  }

  auto hash = r.DumpHash({}, repo_, res->SnapshotID, chosen[2], 0);
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_EQ(*hash, sha256Hex("tres"));
  // Even with 1000 as the last argument the hash covers all 300000 bytes.
  hash = r.DumpHash({}, repo_, res->SnapshotID, chosen[3], 1000);
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_EQ(*hash, sha256Hex(std::string(300000, 'x')));
  auto missing = r.DumpHash({}, repo_, res->SnapshotID, src_ + "/no-existe", 0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("restic dump: exit status 1: ")) << missing.error().text();

  auto unknown = r.SnapshotPaths({}, repo_, "0123abcd");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "restic no encontró el snapshot 0123abcd");
  // The temporary file list is gone.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("velmora-files-")) << e.path();
}

TEST_F(ResticIT, CommandBackupSavesTheProgramsOutput) {
  CommandBackupRequest req;
  req.Options.PolicyID = "p2";
  req.Repository = repo_;
  req.Hostname = "equipo-prueba";
  req.Database = "ventas";
  req.Filename = "ventas.sql";
  req.Command = {"/bin/sh", "-c", "printf '%s' \"$DUMP_TEXT\""};
  // The text reaches the program only through its environment, so finding it in the snapshot shows
  // that Env was passed on. printf adds no line break, which makes it exactly 24 bytes.
  req.Env = {"DUMP_TEXT=CREATE TABLE t (id int);"};
  Runner r = runner();
  auto res = r.BackupCommand({}, req);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->BytesProcessed, 24);
  auto hash = r.DumpHash({}, repo_, res->SnapshotID, "/ventas.sql", 0);
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_EQ(*hash, sha256Hex("CREATE TABLE t (id int);"));

  // restic forwards the program's error lines from a goroutine that its wait for the program
  // can cut short (the pipe is closed once the program is reaped), so a program that exits the
  // moment it has written may lose them; the pause keeps this test about our side.
  req.Command = {"/bin/sh", "-c", "echo 'mysqldump: Got error: 1045: Access denied for user' >&2; sleep 0.5; exit 2"};
  auto failed = r.BackupCommand({}, req);
  ASSERT_FALSE(failed);
  const std::string& text = failed.error().text();
  EXPECT_TRUE(text.starts_with("el dump falló: ")) << text;
  EXPECT_NE(text.find("mysqldump: Got error: 1045: Access denied for user"), std::string::npos) << text;
  // The status is that of restic, which exits with 1 although the program exited with 2.
  EXPECT_TRUE(text.ends_with(": exit status 1")) << text;
  auto ids = r.Snapshots({}, repo_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 1u);  // the failed dump saved nothing
}

}  // namespace
}  // namespace velmora::restic
