/*
 * Runs backup and restore jobs through the Windows agent against a TLS storage server of the
 * test's own. SetUp starts the storage and picks the agent id before the base fixture, because the
 * fake API is built from both. A test then writes data, starts the agent and passes a job to
 * runJob, which queues it and waits for the reported result. The Linux restic opens the same
 * repository with the same keys, so a test can check what the agent stored independently of it.
 */
#include "tests/integration/windows/jobfixture.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "tests/support/requirelab.h"

namespace velmora::itest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Why this machine cannot run the architecture's programs: a machine
// limit, not a missing lab part.
std::string machineCannotRun(const WindowsArch& arch) {
  // Only i686 needs the probe. It runs the 32-bit loader itself, which shows whether the kernel
  // and system can execute such programs at all.
  if (arch.name != "i686") return "";
  auto [ctx, cancel] = withTimeout({}, 10s);
  auto p = Process::start(ctx, Command{.program = "/lib/ld-linux.so.2", .args = {"--version"}});
  // wait() yields an error, so a false value is success.
  if (p && !(*p)->wait()) return "";
  return "this machine runs no 32-bit programs (/lib/ld-linux.so.2 --version fails): 32-bit Wine cannot start";
}

}  // namespace

void WindowsJobTest::SetUp() {
  // A plain skip, unlike REQUIRE_LAB, which fails under CI: no installation step would cure this.
  if (std::string why = machineCannotRun(arch_); !why.empty()) {
    GTEST_SKIP() << why;
  }
  REQUIRE_LAB(::access(kLinuxRestic, X_OK) == 0 ? ""
                                                : std::string(kLinuxRestic) + " is missing (scripts/install-deps)");
  REQUIRE_LAB(lab::S3Lab::missing());
  // The storage is later addressed by this name, so it must lead to the loopback address the
  // server listens on and nowhere else.
  lab::NamedLoopback named = lab::machineLoopback();
  REQUIRE_LAB(named.address.empty() ? "the host name " + named.host + " does not resolve to 127.0.0.0/8 only" : "");
  auto s3 = lab::S3Lab::start({.address = named.address});
  ASSERT_TRUE(s3) << s3.error().text();
  s3_ = std::move(*s3);
  // A fresh id gives each test its own repository under agents/, and has to exist before the base
  // SetUp calls apiOptions.
  agentId_ = "agt_" + *randomHex(4);
  WindowsAgentTest::SetUp();
  // A skip or fatal failure in the base SetUp returns only from that function. Without this check
  // the lines below would use a folder or prefix that was never made ready.
  if (IsSkipped() || HasFatalFailure()) return;
  REQUIRE_LAB(resticExe().empty() ? "no restic.exe for " + arch_.name + " in the lab (scripts/install-deps --windows)"
                                  : "");
  // restic.exe verifies the storage through the Windows certificate store
  // (left there, as the API's authority is: see WindowsAgentTest::SetUp).
  ASSERT_EQ(wine_.trust(arch_.trustroot(), s3_->caFile()), "");
  fs::create_directories(dataUnix());
}

lab::FakeAPIOptions WindowsJobTest::apiOptions() const {
  lab::FakeAPIOptions o;
  o.agentId = agentId_;
  o.credentials["bucket"] = s3_->bucket();
  // By name: Wine's certificate verifier matches no address in a
  // certificate ("valid for 127.0.0.1, not 127.0.0.1"), and restic reaches
  // a literal loopback address past the agent's measuring proxy.
  o.credentials["endpoint"] = s3_->urlFor(s3_->hostName());
  o.credentials["accessKeyId"] = lab::S3Lab::kAccessKey;
  o.credentials["secretAccessKey"] = lab::S3Lab::kSecretKey;
  o.credentials["sessionToken"] = "sesion-secreta-123";
  return o;
}

void WindowsJobTest::write(const std::string& name, const std::string& content) const {
  fs::path p = fs::path(dataUnix()) / name;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

Json WindowsJobTest::backupJob(const std::string& runId) const {
  return {{"kind", "backup"},
          {"runId", runId},
          {"jobId", "job-" + runId},
          {"policyId", "pol-1"},
          {"policy", {{"type", "incremental"}, {"paths", {dataWindows()}}, {"recursive", true}}}};
}

// The repository is named in full, as key() gives it, so the restore reads what this agent's
// backups wrote.
Json WindowsJobTest::restoreJob(const std::string& runId, const std::string& snapshot, Json target) const {
  return {{"kind", "restore"},
          {"runId", runId},
          {"jobId", "job-" + runId},
          {"repository", key()},
          {"resticSnapshotId", snapshot},
          {"target", std::move(target)}};
}

std::unique_ptr<testing::AgentProcess> WindowsJobTest::startAgent(const std::vector<std::string>& flags,
                                                                  const std::vector<std::string>& env) const {
  std::vector<std::string> all = {"-progress-interval", "200ms"};
  all.insert(all.end(), flags.begin(), flags.end());
  return startRun(all, env);
}

// Matches processes by the state folder in their environment, which differs per test, so agents of
// tests running alongside are not counted. The closing NUL ends the entry: a folder "estado" does
// not match "estado2".
std::map<int, std::string> WindowsJobTest::resticProcesses() const {
  // Under Wine a child's Unix environment is its parent's.
  const std::string mark = "VELMORA_STATE_DIR=" + stateDir() + '\0';
  std::map<int, std::string> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Process folders are all digits; this passes over entries such as "self" and keeps stoi from
    // throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = readFile(e.path().string() + "/cmdline");
    auto environ = readFile(e.path().string() + "/environ");
    // A process may end between the listing and these reads, so a failed read means skip, not
    // failure.
    if (!cmdline || !environ || cmdline->find("restic.exe") == std::string::npos ||
        environ->find(mark) == std::string::npos)
      continue;
    // The kernel separates arguments with NUL bytes; spaces make the line printable.
    std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
    out[std::stoi(name)] = *cmdline;
  }
  return out;
}

// The agent must already be running. On time-out the failure lists the requests seen and the
// restic.exe processes left, which helps tell a job never fetched from one that hangs.
Json WindowsJobTest::runJob(const Json& job, std::chrono::milliseconds timeout) {
  std::string runId = job["runId"];
  api_->addJob(job);
  auto res = result(runId, timeout);
  if (!res) {
    std::string seen;
    for (const auto& r : api_->requests()) seen += "\n  " + r.method + " " + r.path;
    std::string running;
    for (const auto& [pid, cmdline] : resticProcesses()) running += "\n  " + std::to_string(pid) + ": " + cmdline;
    ADD_FAILURE() << "no result for " << runId << "; the API saw:" << seen << "\nrestic.exe still running:" << running;
    return Json::object();
  }
  return *res;
}

// The password is read from the fake API's current options, since apiOptions above sets none.
Result<std::string> WindowsJobTest::resticHere(std::vector<std::string> args) const {
  return s3_->runRestic(kLinuxRestic, key(), api_->options().credentials["repositoryPassword"].get<std::string>(),
                        dir_.path(), std::move(args));
}

// An empty list can also mean restic failed, but then the test is already marked as failed.
std::vector<std::string> WindowsJobTest::snapshotIds() const {
  auto ids = s3_->snapshotIds(kLinuxRestic, key(), api_->options().credentials["repositoryPassword"].get<std::string>(),
                              dir_.path());
  EXPECT_TRUE(ids) << ids.error().text();
  return ids.value_or(std::vector<std::string>{});
}

}  // namespace velmora::itest
