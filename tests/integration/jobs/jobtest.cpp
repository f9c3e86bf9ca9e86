/*
 * Stands up the storage, the API and the restic script that a job needs, and reads back what the
 * agent did with it. The suite's set-up leaves either a storage server in s3_ or a reason in
 * skip_; SetUp checks the reason before it builds an API whose credentials point at that storage.
 * Tests then start the agent, which is given the CA files of both servers. Outcomes come from the
 * requests the API recorded, the script's call file, or the repository itself.
 */
#include "tests/integration/jobs/jobtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "tests/support/requirelab.h"
#include "tests/support/treefiles.h"

namespace velmora::itest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Leaves repositoryPassword alone, though resticHere and snapshotIds read it from the API's
// options, so those options must get it elsewhere.
lab::FakeAPIOptions apiOptions(const lab::S3Lab& s3, const std::string& agentId) {
  lab::FakeAPIOptions o;
  o.agentId = agentId;
  o.credentials["bucket"] = s3.bucket();
  o.credentials["endpoint"] = s3.url();
  o.credentials["accessKeyId"] = lab::S3Lab::kAccessKey;
  o.credentials["secretAccessKey"] = lab::S3Lab::kSecretKey;
  o.credentials["sessionToken"] = "sesion-secreta-123";
  return o;
}

}  // namespace

Json credentialsFor(const lab::FakeAPI& api, Time expires) {
  // Changes a copy, so the credentials in the API's own options keep their expiry.
  Json c = api.options().credentials;
  c["expiresAt"] = formatRFC3339(expires);
  return c;
}

void JobTest::SetUpTestSuite() {
  if (access(kRestic, X_OK) != 0)
    skip_ = "restic is not installed in /usr/local/bin (scripts/install-deps)";
  else
    skip_ = lab::S3Lab::missing();
  if (!skip_.empty()) return;
  auto s3 = lab::S3Lab::start();
  if (!s3) {
    skip_ = "s3rver did not start: " + s3.error().text();
    return;
  }
  // A static raw pointer holds the server for the whole suite; TearDownTestSuite deletes it, which
  // does nothing when it is still null.
  s3_ = std::move(*s3).release();
}

void JobTest::TearDownTestSuite() {
  delete s3_;
  s3_ = nullptr;
}

void JobTest::SetUp() {
  REQUIRE_LAB(skip_);
  agentId_ = "agt_" + *randomHex(4);
  api_ = std::make_unique<lab::FakeAPI>(dir_.path(), apiOptions(*s3_, agentId_));
  // "$*" puts a command on one line, while "$@" hands restic its arguments unsplit. With exec,
  // restic takes the shell's place, so signals and the exit code are its own.
  writeScript("restic", "printf '%s\\n' \"$*\" >> " + dir_.file("restic-calls") + "\nexec " + kRestic + " \"$@\"\n");
  fs::create_directories(data());
}

void JobTest::writeScript(const std::string& name, const std::string& body) {
  std::ofstream(dir_.file(name)) << "#!/bin/sh\n" << body;
  chmod(dir_.file(name).c_str(), 0755);
}

void JobTest::makeFiles(int count, size_t size, const std::string& prefix) {
  // The seed ignores the prefix: 2 files of 10 bytes use 15848 and 15849, and so does another call
  // with that count and size.
  for (int i = 0; i < count; i++)
    std::ofstream(data() + "/" + prefix + " " + std::to_string(i) + ".bin", std::ios::binary)
        << testing::randomBytes(size, static_cast<uint64_t>(count) * 7919 + size + i);
}

Json JobTest::backupJob(const std::string& runId) const {
  return {{"kind", "backup"},
          {"runId", runId},
          {"jobId", "job-1"},
          {"policyId", "pol-1"},
          {"policy", {{"type", "incremental"}, {"paths", {data()}}, {"recursive", true}}}};
}

std::unique_ptr<testing::AgentProcess> JobTest::startAgent(const std::string& restic,
                                                           const std::vector<std::string>& flags,
                                                           const std::vector<std::string>& env) {
  std::vector<std::string> args{"run",   "-heartbeat-interval", "500ms", "-poll-interval",
                                "300ms", "-progress-interval",  "200ms"};
  args.insert(args.end(), flags.begin(), flags.end());
  return std::make_unique<testing::AgentProcess>(
      testing::AgentSetup{.binary = AGENT_BIN,
                          .apiURL = api_->url(),
                          .caFiles = {api_->caFile(), s3_->caFile()},
                          .dir = dir_.path(),
                          .restic = restic.empty() ? dir_.file("restic") : restic,
                          .env = env},
      args);
}

void JobTest::stop(testing::AgentProcess& agent) { EXPECT_EQ(agent.stop(60s), 0); }

std::optional<Json> JobTest::result(const std::string& runId, std::chrono::milliseconds timeout) {
  std::string path = "/agent/runs/" + runId + "/result";
  if (!api_->waitForCount("POST", path, 1, timeout)) return std::nullopt;
  // Takes the first report if the agent posted several.
  return Json::parse(api_->requests("POST", path).front().body);
}

std::vector<Json> JobTest::events(const std::string& runId) const { return api_->events(runId); }

std::vector<std::string> JobTest::steps(const std::vector<Json>& evs) { return lab::steps(evs); }

// An unreadable file, such as one not written yet, counts as no calls.
std::string JobTest::resticCalls() const { return readFile(dir_.file("restic-calls")).value_or(""); }

// Runs kRestic directly, so these commands stay out of resticCalls().
Result<std::string> JobTest::resticHere(std::vector<std::string> args) const {
  return s3_->runRestic(kRestic, key(), api_->options().credentials["repositoryPassword"].get<std::string>(),
                        dir_.path(), std::move(args));
}

std::vector<std::string> JobTest::snapshotIds() const {
  auto ids = s3_->snapshotIds(kRestic, key(), api_->options().credentials["repositoryPassword"].get<std::string>(),
                              dir_.path());
  EXPECT_TRUE(ids) << ids.error().text();
  return ids.value_or(std::vector<std::string>{});
}

}  // namespace velmora::itest
