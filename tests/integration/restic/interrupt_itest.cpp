#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "restic/internal.h"
#include "tests/integration/restic/fixture.h"

namespace velmora::restic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A long-running child the test owns, in its own group.
std::unique_ptr<Process> sleeper() {
  Command c;
  c.program = "sleep";
  c.args = {"60"};
  c.grace = 1s;
  auto p = Process::start({}, c);
  return p ? std::move(*p) : nullptr;
}

// Reading /proc/<pid>/mem of another process fails with an I/O error even as
// root, so restic saves a snapshot and exits with 3.
TEST_F(ResticIT, UnreadableSourceGivesAPartialResultWithWarnings) {
  auto child = sleeper();
  ASSERT_TRUE(child);
  std::string mem = "/proc/" + std::to_string(child->pid()) + "/mem";
  std::string ok = writeSource("bien.txt", "se lee");
  auto res = runner().Backup({}, backupRequest({ok, mem}));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_TRUE(res->Partial);
  EXPECT_FALSE(res->SnapshotID.empty());
  ASSERT_FALSE(res->Warnings.empty());
  EXPECT_NE(res->Warnings[0].find(mem), std::string::npos) << res->Warnings[0];
  EXPECT_NE(res->Warnings[0].find("input/output error"), std::string::npos) << res->Warnings[0];
}

TEST_F(ResticIT, UnlockRemovesTheLockOfAKilledBackup) {
  Runner r = runner();
  Env env = environment(repo_);
  ASSERT_FALSE(ensureRepository(r, {}, env));
  auto none = r.Unlock({}, repo_);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(*none, 0);

  Command c = command(r, {"backup", "--json", "--stdin-from-command", "--", "sleep", "60"});
  c.env = env;
  auto p = Process::start({}, c);
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitForLock());
  ::kill(-(*p)->pid(), SIGKILL);  // restic and its dump program, no chance to clean up
  EXPECT_TRUE((*p)->wait());      // died of the signal
  ASSERT_FALSE(locks().empty());

  auto removed = r.Unlock({}, repo_);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 1);
  EXPECT_TRUE(locks().empty());
}

TEST_F(ResticIT, CancelledBackupStopsAndLeavesNoLock) {
  CommandBackupRequest req;
  req.Options.PolicyID = "p1";
  req.Repository = repo_;
  req.Hostname = "equipo-prueba";
  req.Database = "db";
  req.Filename = "db.sql";
  req.Command = {"sleep", "60"};
  auto [ctx, cancel] = withCancel({});
  Result<BackupResult> res = fail(Error("no terminó"));
  std::thread t([&, ctx = ctx] { res = runner().BackupCommand(ctx, req); });
  bool locked = waitForLock();
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  t.join();
  ASSERT_TRUE(locked);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);  // well within the grace: restic stopped by itself
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().text().starts_with("el dump falló: ")) << res.error().text();
  // restic's last request, deleting its lock, can still be in the storage's
  // hands when restic exits on a loaded machine: give it a moment, no more.
  for (int i = 0; i < 50 && !locks().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(locks().empty());
  auto ids = runner().Snapshots({}, repo_);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
}

TEST_F(ResticIT, SubstituteIgnoringTheInterruptIsKilledAfterTheGrace) {
  // Opens any repository, then ignores SIGINT during the backup.
  std::string ready = scratch_.file("listo");
  std::string script = scratch_.file("restic-terco");
  std::ofstream(script) << "#!/bin/sh\ncase \"$1\" in\n  backup) trap '' INT; : > '" << ready
                        << "'; exec sleep 60;;\nesac\nexit 0\n";
  fs::permissions(script, fs::perms::owner_all);
  Runner r(script, 300ms);
  auto [ctx, cancel] = withCancel({});
  Result<BackupResult> res = fail(Error("no terminó"));
  std::thread t([&, ctx = ctx] { res = r.Backup(ctx, backupRequest({src_})); });
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(25ms);
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "restic backup: signal: killed: ");
}

}  // namespace
}  // namespace velmora::restic
