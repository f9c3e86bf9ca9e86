// Maintenance by agent.exe and restic.exe under Wine on a repository its own
// backups made: retention, the default combination, a check, and restore
// tests that compare restored files with the repository's hashes.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/integration/windows/jobfixture.h"
#include "tests/support/treefiles.h"

namespace velmora::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using WindowsMaintenanceTest = WindowsJobTest;

// An empty operation leaves the key out altogether, and the agent then runs its default
// combination, as the m-combo run below shows.
Json maintenanceJob(const std::string& runId, const std::string& operation) {
  Json j = {{"kind", "maintenance"}, {"runId", runId}, {"jobId", "job-" + runId}};
  if (!operation.empty()) j["operation"] = operation;
  return j;
}

// `files` is an upper bound: the test asks for 10 and gets the 4 that the snapshot holds. The
// nested braces make `snapshots` an array with one object in it.
Json restoreTestJob(const std::string& runId, int files, const std::string& snapshot) {
  Json j = maintenanceJob(runId, "restore-test");
  j["restoreTest"] = {
      {"files", files}, {"maxFileBytes", 0}, {"snapshots", {{{"policyId", "pol-1"}, {"resticSnapshotId", snapshot}}}}};
  return j;
}

TEST_P(WindowsMaintenanceTest, ForgetsPrunesChecksAndVerifiesRestoresAgainstTheRepository) {
  // 200 << 10 is 204800 bytes. Random content from a different seed for each file neither
  // compresses nor deduplicates, so the sizes checked after the prune can be worked out from this
  // number.
  const size_t size = 200 << 10;
  for (int i = 0; i < 4; i++) write("f" + std::to_string(i) + ".bin", testing::randomBytes(size, 30 + i));
  write("solo en el primero.bin", testing::randomBytes(size, 40));
  auto agent = startAgent();
  Json res = runJob(backupJob("b-1"));
  ASSERT_EQ(res["status"], "succeeded") << res.dump() << agent->log().text();
  const std::string first = res["snapshot"]["resticSnapshotId"];
  // From here on only the first snapshot refers to this file's data, so forgetting that snapshot
  // gives the prune something to free.
  fs::remove(dataUnix() + "/solo en el primero.bin");
  res = runJob(backupJob("b-2"));
  ASSERT_EQ(res["status"], "succeeded") << res.dump();
  const std::string second = res["snapshot"]["resticSnapshotId"];

  // With two snapshots of one policy, keepLast 1 and the other rules at zero leave only the newer
  // one.
  Json forget = maintenanceJob("m-forget", "forget");
  forget["retention"] = {{{"policyId", "pol-1"},
                          {"retention", {{"keepLast", 1}, {"keepDaily", 0}, {"keepWeekly", 0}, {"keepMonthly", 0}}}}};
  res = runJob(forget);
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent->log().text();
  EXPECT_EQ(res["forgottenSnapshotIds"], Json::array({first}));
  EXPECT_EQ(snapshotIds(), std::vector<std::string>{second});

  // The default combination: prune (the forgotten file's data goes), check, measure.
  res = runJob(maintenanceJob("m-combo", ""));
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent->log().text();
  EXPECT_EQ(res["errors"], Json::array());
  // One file of 204800 bytes went, so more than 102400 must be freed; the four that stay need more
  // than 819200 in the repository.
  EXPECT_GT(res.value("bytesFreed", int64_t(0)), int64_t(size) / 2) << res.dump();
  EXPECT_GT(res.value("repositoryBytes", int64_t(0)), int64_t(4 * size)) << res.dump();
  EXPECT_EQ(steps(events("m-combo")), (std::vector<std::string>{"credentials", "prune", "check", "report"}));
  auto check = resticHere({"check", "--no-lock"});
  EXPECT_TRUE(check) << check.error().text();

  res = runJob(maintenanceJob("m-check", "check"));
  EXPECT_EQ(res.dump(), R"({"status":"succeeded","errors":[]})");
  EXPECT_EQ(steps(events("m-check")), (std::vector<std::string>{"credentials", "check", "report"}));

  // Every file restored and compared with the repository's hashes.
  res = runJob(restoreTestJob("m-test", 10, second));
  // Comparing the dumped text also fixes the order of the keys and rules out extra ones. The bytes
  // are 4 * 204800 = 819200.
  EXPECT_EQ(res.dump(), R"({"status":"succeeded","bytesProcessed":)" + std::to_string(4 * size) +
                            R"(,"filesProcessed":4,"errors":[]})")
      << agent->log().text();
  EXPECT_EQ(steps(events("m-test")), (std::vector<std::string>{"credentials", "restore", "verify", "report"}));

  // Damaged storage (the largest pack, its size kept) never passes a restore test.
  std::string pack;
  uintmax_t largest = 0;
  for (const auto& k : s3_->objects(key() + "/data/"))
    if (auto n = fs::file_size(s3_->objectFile(k)); n > largest) largest = n, pack = s3_->objectFile(k);
  // A pack larger than one whole file must hold file content, so the damage below hits data that
  // the restore reads.
  ASSERT_GT(largest, size);
  {
    // Opening with both in and out keeps the existing content; out alone would truncate the pack.
    std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(largest / 2));
    f << std::string(4096, 'x');
  }
  res = runJob(restoreTestJob("m-damaged", 10, second));
  EXPECT_EQ(res["status"], "failed") << res.dump();
  EXPECT_FALSE(res["errors"].empty()) << res.dump();
  EXPECT_NE(res.value("filesProcessed", 0), 4) << res.dump();
  // The failed run, too, must leave no lock in the repository.
  EXPECT_TRUE(locks().empty());
}

INSTANTIATE_TEST_SUITE_P(Arch, WindowsMaintenanceTest, WINDOWS_ARCHITECTURES,
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace velmora::itest
