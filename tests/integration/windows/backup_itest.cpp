// File backups by agent.exe and restic.exe under Wine against the lab's
// storage: filters on Windows paths, live progress, retention, the snapshot
// as the Linux restic reads it; cancellation and a killed agent's lock.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "tests/integration/windows/jobfixture.h"
#include "tests/support/secretscan.h"
#include "tests/support/treefiles.h"

namespace velmora::itest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using WindowsBackupTest = WindowsJobTest;

// The drive folder restic.exe keeps a path of drive C: under ("/C/...").
std::string inSnapshot(const std::string& windowsPath) {
  std::string p = "/" + windowsPath.substr(0, 1) + windowsPath.substr(2);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// The files a snapshot holds below `under`, from restic's own listing.
std::set<std::string> filesIn(const std::string& lsJson, const std::string& under) {
  std::set<std::string> out;
  for (auto line : split(lsJson, '\n')) {
    if (line.empty()) continue;
    Json e = Json::parse(line);
    if (e.value("type", "") == "file" && e.value("path", "").starts_with(under)) out.insert(e["path"]);
  }
  return out;
}

bool progressed(const lab::FakeAPI& api, const std::string& runId, std::chrono::milliseconds limit = 120s) {
  return api.waitFor(
      [&](const std::vector<lab::ServerRequest>& reqs) {
        for (const auto& r : reqs)
          if (r.path == "/agent/runs/" + runId + "/events" && Json::parse(r.body).value("bytesProcessed", 0) > 0)
            return true;
        return false;
      },
      limit);
}

TEST_P(WindowsBackupTest, FiltersByExtensionAndAgeReportsProgressAndKeepsTheRetention) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::days(60);
  // Incompressible and large enough that the rate limit keeps restic busy
  // for a few progress intervals.
  write("viejo.PDF", testing::randomBytes(1 << 20, 1));
  write("sub/carpeta/otro viejo.pdf", testing::randomBytes(1 << 20, 2));
  write("sub/año/informe.docx", testing::randomBytes(1 << 20, 3));
  write("nuevo.pdf", "reciente");
  write("viejo.txt", "otra extensión");
  for (const char* name : {"viejo.PDF", "sub/carpeta/otro viejo.pdf", "sub/año/informe.docx", "viejo.txt"})
    fs::last_write_time(dataUnix() + "/" + name, old);
  auto agent = startAgent();
  Json job = backupJob("b-1");
  job["policy"]["extensions"] = {" PDF", ".docx"};
  job["policy"]["ageFilter"] = {{"mode", "older_than"}, {"days", 30}};
  job["uploadLimitKiBps"] = 768;
  api_->addJob(job);
  ASSERT_TRUE(progressed(*api_, "b-1")) << agent->log().text();
  auto first = result("b-1", 180s);
  ASSERT_TRUE(first) << agent->log().text();
  EXPECT_EQ((*first)["status"], "succeeded") << first->dump() << agent->log().text();
  EXPECT_EQ((*first)["errors"], Json::array());
  EXPECT_EQ((*first)["filesProcessed"], 3);
  EXPECT_EQ((*first)["bytesProcessed"], 3 << 20);
  EXPECT_EQ((*first)["snapshot"]["paths"], Json::array({dataWindows()}));
  EXPECT_EQ((*first)["snapshot"]["repository"], key());
  const std::string firstId = (*first)["snapshot"]["resticSnapshotId"];
  auto evs = events("b-1");
  EXPECT_EQ(steps(evs), (std::vector<std::string>{"credentials", "backup", "report"}));
  for (const auto& e : evs)
    if (e.value("bytesProcessed", 0) > 0) {
      EXPECT_LE(e["bytesProcessed"].get<int64_t>(), 3 << 20) << e.dump();
      EXPECT_TRUE(e.contains("bytesUploaded")) << e.dump();  // measured through the local proxy
    }

  // The repository as restic itself reads it: the three files under /C.
  auto ls = resticHere({"ls", "--json", "--no-lock", firstId});
  ASSERT_TRUE(ls) << ls.error().text();
  const std::string root = inSnapshot(dataWindows());
  EXPECT_EQ(filesIn(*ls, root), (std::set<std::string>{root + "/viejo.PDF", root + "/sub/carpeta/otro viejo.pdf",
                                                       root + "/sub/año/informe.docx"}));
  auto dumped = resticHere({"dump", "--no-lock", firstId, root + "/sub/año/informe.docx"});
  ASSERT_TRUE(dumped) << dumped.error().text();
  EXPECT_EQ(*dumped, testing::randomBytes(1 << 20, 3));

  // A second run keeps only the newest snapshot.
  Json second = backupJob("b-2");
  second["policy"]["retention"] = {{"keepLast", 1}, {"keepDaily", 0}, {"keepWeekly", 0}, {"keepMonthly", 0}};
  Json res = runJob(second);
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent->log().text();
  EXPECT_EQ(res["filesProcessed"], 5);
  EXPECT_EQ(res["forgottenSnapshotIds"], Json::array({firstId}));
  EXPECT_EQ(steps(events("b-2")), (std::vector<std::string>{"credentials", "backup", "forget", "report"}));
  EXPECT_EQ(snapshotIds(), std::vector<std::string>{res["snapshot"].value("resticSnapshotId", "")});
  EXPECT_FALSE(fs::exists(folder_->unixFile("estado/restic-locks.json")));
  EXPECT_TRUE(locks().empty());

  // No secret in the agent's output, its files but agent.json (which holds
  // its token by design) or anything it sent to the API.
  testing::SecretPlace files{"the agent's files", ""};
  for (const auto& e : fs::recursive_directory_iterator(folder_->unixFile("estado")))
    if (e.is_regular_file() && e.path().filename() != "agent.json") files.text += readFile(e.path()).value_or("");
  testing::expectNoSecrets({kRegistration, kAgentToken, "sesion-secreta-123",
                            api_->options().credentials["repositoryPassword"].get<std::string>()},
                           {{"the agent's output", agent->log().text()}, files, testing::sentToAPI(*api_)});
}

// A backup that the upload limit keeps busy for a minute or so.
Json slowJob(Json j) {
  j["uploadLimitKiBps"] = 128;
  return j;
}

// Wine delivers no console break: the agent's interruption ends restic.exe
// at once, and the lock it leaves is then removed.
TEST_P(WindowsBackupTest, CancelledFromTheApiLeavesNoLockAndReportsIt) {
  for (int i = 0; i < 8; i++) write("f" + std::to_string(i) + ".bin", testing::randomBytes(1 << 20, 50 + i));
  auto agent = startAgent();
  api_->addJob(slowJob(backupJob("c-1")));
  ASSERT_TRUE(progressed(*api_, "c-1")) << agent->log().text();
  EXPECT_TRUE(fs::exists(folder_->unixFile("estado/restic-locks.json")));
  EXPECT_FALSE(locks().empty());
  api_->cancelRun("c-1");
  auto res = result("c-1", 60s);
  ASSERT_TRUE(res) << agent->log().text();
  EXPECT_EQ((*res)["status"], "cancelled") << res->dump();
  EXPECT_EQ((*res)["errors"], Json::array());
  EXPECT_TRUE(res->contains("bytesProcessed")) << res->dump();
  EXPECT_TRUE(locks().empty()) << agent->log().text();
  EXPECT_FALSE(fs::exists(folder_->unixFile("estado/restic-locks.json")));
  EXPECT_TRUE(resticProcesses().empty());
  EXPECT_TRUE(snapshotIds().empty());
}

TEST_P(WindowsBackupTest, AKilledAgentRemovesTheStaleLockAtItsNextStart) {
  for (int i = 0; i < 8; i++) write("f" + std::to_string(i) + ".bin", testing::randomBytes(1 << 20, 60 + i));
  auto agent = startAgent();
  api_->addJob(slowJob(backupJob("k-1")));
  ASSERT_TRUE(api_->waitFor([&](const auto&) { return !locks().empty() && !resticProcesses().empty(); }, 120s))
      << agent->log().text();
  // The machine goes down: the agent and restic.exe die without a word.
  auto orphans = resticProcesses();
  agent->signal(SIGKILL);
  for (const auto& [pid, cmdline] : orphans) ::kill(pid, SIGKILL);
  agent->wait(10s);
  ASSERT_TRUE(api_->waitFor([&](const auto&) { return resticProcesses().empty(); }, 10s));
  EXPECT_EQ(readFile(folder_->unixFile("estado/restic-locks.json")).value_or(""),
            R"({"repositories":[")" + key() + R"("]})");
  ASSERT_FALSE(locks().empty());

  size_t beats = api_->requests("POST", "/agent/heartbeat").size();
  auto again = startAgent();
  auto removed = again->log().waitFor("locks de restic quitados", 90s);
  ASSERT_TRUE(removed) << again->log().text();
  EXPECT_EQ((*removed)["reason"], "interrupted");
  EXPECT_EQ((*removed)["repository"], key());
  EXPECT_TRUE(locks().empty());
  ASSERT_TRUE(api_->waitFor(
      [&](const std::vector<lab::ServerRequest>& reqs) {
        size_t seen = 0;
        for (const auto& r : reqs)
          if (r.path == "/agent/heartbeat" && ++seen > beats && r.body.find("removedLocks") != std::string::npos)
            return true;
        return false;
      },
      30s));
  EXPECT_FALSE(fs::exists(folder_->unixFile("estado/restic-locks.json")));
}

// On Windows the agent's interruption is a console break, on which restic.exe
// stops by itself and removes its own lock before the grace period ends.
TEST(WindowsConsoleBreak, EndsAResticBackupOnItsOwn) {
  GTEST_SKIP() << "Wine 8 delivers no console break (GenerateConsoleCtrlEvent fails), so the agent ends restic.exe "
                  "at once and then removes the lock itself (CancelledFromTheApiLeavesNoLockAndReportsIt); "
                  "restic.exe stopping on the break shows on Windows only";
}

INSTANTIATE_TEST_SUITE_P(Arch, WindowsBackupTest, WINDOWS_ARCHITECTURES,
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace velmora::itest
