// The runner on Windows: what it refuses, and the real restic.exe started,
// interrupted and cleaned up after.
#include <windows.h>

#include <random>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/wide.h"
#include "restic/internal.h"
#include "restic/testing/fake_restic.h"
#include "restic/testing/samples.h"
#include "tests/support/requirelab.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

namespace velmora::restic {
namespace {

using namespace std::chrono_literals;
using testing::FakeRestic;

// No launcher gives a dump program an environment of its own here yet, so no
// dump runs with restic's (its password, the credentials endpoint's token).
TEST(BackupCommandWindowsTest, RefusedBeforeResticRuns) {
  FakeRestic fake;
  CommandBackupRequest req;
  req.Repository = testing::repo();
  req.Command = {"pg_dump.exe", "ventas"};
  auto res = fake.runner().BackupCommand({}, req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "esta versión del agente todavía no respalda bases de datos en Windows");
  EXPECT_TRUE(fake.calls().empty());
}

std::string backslashed(std::string p) {
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// The lab's restic.exe: VELMORA_RESTIC_EXE, else the one the build found
// (a Linux path, reached under Wine through its drive of the Unix root).
std::string labRestic() {
  std::string p = processEnv("VELMORA_RESTIC_EXE");
  if (p.empty()) p = VELMORA_LAB_RESTIC;
  if (p.starts_with("/") && velmora::testing::underWine()) p = "Z:" + p;
  return !p.empty() && GetFileAttributesW(widen(p).c_str()) != INVALID_FILE_ATTRIBUTES ? p : "";
}

void writeRandom(const std::string& path, size_t size, std::mt19937& gen) {
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(gen());
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD n = 0;
  EXPECT_TRUE(WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
  CloseHandle(h);
}

// A backup into a local repository, cancelled at its first progress line.
// Windows gets a console break to restic's group, and restic ends in order,
// removing its lock; Wine delivers no console breaks, so the launcher kills
// restic at once and its lock stays until Unlock removes it (as the agent
// does after a cut-off job).
TEST(RealResticTest, InterruptedBackupAndItsLock) {
  std::string bin = labRestic();
  REQUIRE_LAB(bin.empty() ? "no restic.exe for this architecture (scripts/restic-windows builds it)" : "");
  velmora::testing::TempDir tmp("velmora-restic");
  Runner runner(bin, 10s);
  auto version = runner.Version({});
  ASSERT_TRUE(version) << version.error().text();
  EXPECT_TRUE(version->starts_with("0.18")) << *version;

  std::string data = backslashed(tmp.dir("datos"));
  std::mt19937 gen(7);
  for (int i = 0; i < 24; ++i) writeRandom(data + "\\f" + std::to_string(i), 1 << 20, gen);
  BackupRequest req;
  req.Options.PolicyID = "p1";
  req.Repository.URL = backslashed(tmp.file("repo"));
  req.Repository.Password = "clave";
  req.Hostname = "h1";
  req.Selection.Paths = {data};
  auto [ctx, cancel] = withCancel(Context::background());
  std::optional<std::chrono::steady_clock::time_point> cancelled;
  req.OnProgress = [&, cancel = cancel](const Progress&) {
    if (cancelled) return;
    cancelled = std::chrono::steady_clock::now();
    cancel();
  };
  auto res = runner.Backup(ctx, req);
  ASSERT_TRUE(cancelled) << (res ? "the backup ended before its first progress line" : res.error().text());
  ASSERT_FALSE(res);
  EXPECT_LT(std::chrono::steady_clock::now() - *cancelled, 10s) << "restic outlived the grace period";

  auto removed = runner.Unlock({}, req.Repository);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, velmora::testing::underWine() ? 1 : 0);
  auto snapshots = runner.Snapshots({}, req.Repository);
  ASSERT_TRUE(snapshots) << snapshots.error().text();
  EXPECT_TRUE(snapshots->empty());
}

}  // namespace
}  // namespace velmora::restic
