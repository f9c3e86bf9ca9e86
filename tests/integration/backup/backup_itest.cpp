// File backups end to end: the built agent, the fake API over HTTPS, the real
// restic and S3 storage over TLS.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "tests/lab/fakeapi.h"
#include "tests/lab/s3lab.h"
#include "tests/support/agentprocess.h"
#include "tests/support/tempdir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Json;
using lab::Reply;
using lab::ServerRequest;

const char kRestic[] = "/usr/local/bin/restic";

lab::FakeAPIOptions apiOptions(const lab::S3Lab& s3) {
  lab::FakeAPIOptions o;
  o.credentials["bucket"] = s3.bucket();
  o.credentials["endpoint"] = s3.url();
  o.credentials["accessKeyId"] = lab::S3Lab::kAccessKey;
  o.credentials["secretAccessKey"] = lab::S3Lab::kSecretKey;
  o.credentials["sessionToken"] = "sesion-secreta-123";
  return o;
}

Json credentialsFor(const lab::FakeAPI& api, Time expires) {
  Json c = api.options().credentials;
  c["expiresAt"] = formatRFC3339(expires);
  return c;
}

class BackupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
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
    s3_ = std::move(*s3).release();
  }
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    // Each test its own repository: the agent id names its prefix.
    agentId_ = "agt_" + *randomHex(4);
    auto o = apiOptions(*s3_);
    o.agentId = agentId_;
    api_ = std::make_unique<lab::FakeAPI>(dir_.path(), o);
    // restic as the agent runs it, with every command line written down.
    writeScript("restic", "printf '%s\\n' \"$*\" >> " + dir_.file("restic-calls") + "\nexec " + kRestic + " \"$@\"\n");
    fs::create_directories(data());
  }

  void writeScript(const std::string& name, const std::string& body) {
    std::ofstream(dir_.file(name)) << "#!/bin/sh\n" << body;
    chmod(dir_.file(name).c_str(), 0755);
  }

  std::string data() const { return dir_.file("datos"); }
  std::string key() const { return "agents/" + agentId_; }

  // `count` files of `size` random bytes, so restic cannot compress them away.
  void makeFiles(int count, size_t size, const std::string& prefix = "archivo") {
    std::mt19937_64 rng(static_cast<uint64_t>(count) * 7919 + size);
    for (int i = 0; i < count; i++) {
      std::string bytes(size, '\0');
      for (size_t k = 0; k + 8 <= size; k += 8) {
        uint64_t v = rng();
        std::memcpy(&bytes[k], &v, 8);
      }
      std::ofstream(data() + "/" + prefix + " " + std::to_string(i) + ".bin", std::ios::binary) << bytes;
    }
  }

  Json job(const std::string& runId) const {
    return {{"kind", "backup"},
            {"runId", runId},
            {"jobId", "job-1"},
            {"policyId", "pol-1"},
            {"policy", {{"type", "incremental"}, {"paths", {data()}}, {"recursive", true}}}};
  }

  std::unique_ptr<testing::AgentProcess> startAgent(const std::string& restic = "") {
    return std::make_unique<testing::AgentProcess>(
        testing::AgentSetup{.binary = AGENT_BIN,
                            .apiURL = api_->url(),
                            .caFiles = {api_->caFile(), s3_->caFile()},
                            .dir = dir_.path(),
                            .restic = restic.empty() ? dir_.file("restic") : restic},
        std::vector<std::string>{"run", "-heartbeat-interval", "500ms", "-poll-interval", "300ms", "-progress-interval",
                                 "200ms"});
  }

  std::optional<Json> result(const std::string& runId, std::chrono::milliseconds timeout = 120s) {
    std::string path = "/agent/runs/" + runId + "/result";
    if (!api_->waitForCount("POST", path, 1, timeout)) return std::nullopt;
    return Json::parse(api_->requests("POST", path).front().body);
  }

  std::vector<Json> events(const std::string& runId) const {
    std::vector<Json> out;
    for (const auto& r : api_->requests("POST", "/agent/runs/" + runId + "/events")) out.push_back(Json::parse(r.body));
    return out;
  }

  static std::vector<std::string> steps(const std::vector<Json>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      std::string step = e.value("step", "");
      if (out.empty() || out.back() != step) out.push_back(step);
    }
    return out;
  }

  // restic run by hand against the agent's repository, with the storage keys.
  Result<std::string> resticHere(std::vector<std::string> args) const {
    Command c;
    c.program = kRestic;
    c.args = std::move(args);
    c.env = std::vector<std::string>{
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_.path(),
        "SSL_CERT_FILE=" + s3_->caFile(),
        "RESTIC_REPOSITORY=s3:" + s3_->url() + "/" + s3_->bucket() + "/" + key(),
        "RESTIC_PASSWORD=" + api_->options().credentials["repositoryPassword"].get<std::string>(),
        std::string("AWS_ACCESS_KEY_ID=") + lab::S3Lab::kAccessKey,
        std::string("AWS_SECRET_ACCESS_KEY=") + lab::S3Lab::kSecretKey,
        "AWS_DEFAULT_REGION=us-east-1"};
    return runOutput(Context(), std::move(c));
  }

  std::vector<std::string> snapshotIds() const {
    auto out = resticHere({"snapshots", "--json", "--no-lock"});
    EXPECT_TRUE(out) << out.error().text();
    std::vector<std::string> ids;
    if (out)
      for (const auto& s : Json::parse(*out)) ids.push_back(s["id"]);
    return ids;
  }

  void stop(testing::AgentProcess& agent) { EXPECT_EQ(agent.stop(60s), 0); }

  static inline lab::S3Lab* s3_ = nullptr;
  static inline std::string skip_;
  testing::TempDir dir_{"velmora-backup-it"};
  std::string agentId_;
  std::unique_ptr<lab::FakeAPI> api_;
};

TEST_F(BackupTest, BacksUpWithProgressThenForgetsByRetention) {
  makeFiles(24, 512 << 10);
  auto agent = startAgent();
  api_->addJob(job("run-1"));
  auto first = result("run-1");
  ASSERT_TRUE(first) << agent->log().text();
  EXPECT_EQ((*first)["status"], "succeeded") << first->dump();
  EXPECT_EQ((*first)["errors"], Json::array());
  EXPECT_EQ((*first)["filesProcessed"], 24);
  EXPECT_EQ((*first)["bytesProcessed"], 24 * (512 << 10));
  EXPECT_GT((*first)["bytesAdded"].get<int64_t>(), 0);
  EXPECT_EQ((*first)["changes"]["filesNew"], 24);
  const Json& snap = (*first)["snapshot"];
  EXPECT_EQ(snap["repository"], key());
  EXPECT_EQ(snap["paths"], Json::array({data()}));
  EXPECT_EQ(snap["fileCount"], 24);
  std::string firstId = snap["resticSnapshotId"];

  auto evs = events("run-1");
  EXPECT_EQ(steps(evs), (std::vector<std::string>{"credentials", "backup", "report"}));
  int progress = 0;
  for (const auto& e : evs)
    if (e.value("bytesProcessed", 0) > 0) {
      progress++;
      EXPECT_TRUE(e.contains("bytesUploaded")) << e.dump();  // measured through the local proxy
    }
  EXPECT_GE(progress, 1) << "no progress event";
  EXPECT_EQ(snapshotIds(), std::vector<std::string>{firstId});

  // A second run changes one file and keeps only the newest snapshot.
  std::ofstream(data() + "/nuevo.txt") << "contenido nuevo";
  Json second = job("run-2");
  second["policy"]["retention"] = {{"keepLast", 1}, {"keepDaily", 0}, {"keepWeekly", 0}, {"keepMonthly", 0}};
  api_->addJob(second);
  auto res = result("run-2");
  ASSERT_TRUE(res) << agent->log().text();
  EXPECT_EQ((*res)["status"], "succeeded") << res->dump();
  EXPECT_EQ((*res)["changes"]["filesNew"], 1);
  EXPECT_EQ((*res)["changes"]["filesUnmodified"], 24);
  EXPECT_EQ((*res)["forgottenSnapshotIds"], Json::array({firstId}));
  EXPECT_EQ(steps(events("run-2")), (std::vector<std::string>{"credentials", "backup", "forget", "report"}));
  EXPECT_EQ(snapshotIds(), std::vector<std::string>{(*res)["snapshot"]["resticSnapshotId"].get<std::string>()});
  EXPECT_FALSE(fs::exists(dir_.file("state/restic-locks.json")));
  stop(*agent);

  // No secret in the log, on restic's command lines or in the agent's files.
  std::vector<std::string> secrets = {"vle_fake0123", "vla_fake0123", "sesion-secreta-123",
                                      api_->options().credentials["repositoryPassword"]};
  std::string calls = *readFile(dir_.file("restic-calls"));
  std::string log = agent->log().text();
  std::string files;
  for (const auto& e : fs::recursive_directory_iterator(dir_.file("state")))
    if (e.is_regular_file() && e.path().filename() != "agent.json") files += *readFile(e.path());
  for (const auto& s : secrets) {
    EXPECT_EQ(log.find(s), std::string::npos) << s;
    EXPECT_EQ(calls.find(s), std::string::npos) << s;
    EXPECT_EQ(files.find(s), std::string::npos) << s;
  }
  EXPECT_NE(calls.find("backup"), std::string::npos);
}

TEST_F(BackupTest, FiltersThatMatchNothingNeverStartRestic) {
  makeFiles(2, 100);
  auto agent = startAgent();
  Json j = job("run-1");
  j["policy"]["extensions"] = {"docx"};
  api_->addJob(j);
  auto res = result("run-1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->dump(), R"({"status":"succeeded","bytesProcessed":0,"bytesAdded":0,"filesProcessed":0,)"
                         R"("errors":["ningún archivo coincide con los filtros de la policy"]})");
  EXPECT_TRUE(api_->requests("POST", "/agent/credentials").empty());
  stop(*agent);
  EXPECT_EQ(readFile(dir_.file("restic-calls"))->find("backup"), std::string::npos);
}

// A slow backup: restic's own rate option keeps it running.
Json slowJob(Json j) {
  j["uploadLimitKiBps"] = 256;
  return j;
}

TEST_F(BackupTest, CancelledByTheApiUnlocksAndLeavesNoMarker) {
  makeFiles(16, 1 << 20);
  auto agent = startAgent();
  api_->addJob(slowJob(job("run-1")));
  ASSERT_TRUE(api_->waitFor(
      [&](const std::vector<ServerRequest>& reqs) {
        for (const auto& r : reqs)
          if (r.path == "/agent/runs/run-1/events" && Json::parse(r.body).value("bytesProcessed", 0) > 0) return true;
        return false;
      },
      60s));
  EXPECT_TRUE(fs::exists(dir_.file("state/restic-locks.json")));
  api_->cancelRun("run-1");
  auto res = result("run-1", 60s);
  ASSERT_TRUE(res) << agent->log().text();
  EXPECT_EQ((*res)["status"], "cancelled");
  EXPECT_EQ((*res)["errors"], Json::array());
  EXPECT_TRUE(res->contains("bytesProcessed")) << res->dump() << agent->log().text();
  std::string calls = *readFile(dir_.file("restic-calls"));
  EXPECT_NE(calls.find("unlock"), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(dir_.file("state/restic-locks.json")));
  EXPECT_TRUE(s3_->objects(key() + "/locks/").empty());
  stop(*agent);
}

// The restic child of a process, found through /proc.
std::vector<pid_t> children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = readFile(e.path().string() + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

TEST_F(BackupTest, AKilledAgentUnlocksAtTheNextStartAndReportsIt) {
  makeFiles(16, 1 << 20);
  auto agent = startAgent(kRestic);
  api_->addJob(slowJob(job("run-1")));
  ASSERT_TRUE(api_->waitFor(
      [&](const std::vector<ServerRequest>&) {
        return !s3_->objects(key() + "/locks/").empty() && !children(agent->pid()).empty();
      },
      60s));
  // The whole machine goes down: the agent and restic die without a word.
  auto orphans = children(agent->pid());
  for (pid_t child : orphans) kill(child, SIGKILL);
  agent->signal(SIGKILL);
  agent->wait(10s);
  // restic's lock counts as stale once its process is gone for good (reaped).
  for (pid_t child : orphans)
    for (int i = 0; i < 100 && kill(child, 0) == 0; i++) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(*readFile(dir_.file("state/restic-locks.json")), R"({"repositories":[")" + key() + R"("]})");
  EXPECT_FALSE(s3_->objects(key() + "/locks/").empty());

  size_t beats = api_->requests("POST", "/agent/heartbeat").size();
  auto again = startAgent();
  auto removed = again->log().waitFor("locks de restic quitados", 60s);
  ASSERT_TRUE(removed) << again->log().text() << *readFile(dir_.file("restic-calls"))
                       << Json(s3_->objects(key())).dump();
  EXPECT_EQ((*removed)["reason"], "interrupted");
  EXPECT_EQ((*removed)["repository"], key());
  ASSERT_TRUE(api_->waitFor(
      [&](const std::vector<ServerRequest>& reqs) {
        size_t seen = 0;
        for (const auto& r : reqs)
          if (r.path == "/agent/heartbeat" && ++seen > beats && r.body.find("removedLocks") != std::string::npos)
            return true;
        return false;
      },
      30s));
  Json reported;
  for (const auto& r : api_->requests("POST", "/agent/heartbeat"))
    if (r.body.find("removedLocks") != std::string::npos) reported = Json::parse(r.body)["removedLocks"];
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["repository"], key());
  EXPECT_EQ(reported[0]["reason"], "interrupted");
  EXPECT_GE(reported[0]["locks"].get<int>(), 1);
  EXPECT_FALSE(fs::exists(dir_.file("state/restic-locks.json")));
  EXPECT_TRUE(s3_->objects(key() + "/locks/").empty());
  // Recovery comes before the first claim.
  auto reqs = api_->requests();
  size_t firstClaim = 0, lastCredentials = 0;
  for (size_t i = beats; i < reqs.size(); i++) {
    if (reqs[i].path == "/agent/jobs/claim" && !firstClaim) firstClaim = i;
    if (reqs[i].path == "/agent/credentials" && !firstClaim) lastCredentials = i;
  }
  EXPECT_GT(lastCredentials, 0u);
  stop(*again);
}

TEST_F(BackupTest, ShortLivedCredentialsAreRenewedDuringALongBackup) {
  makeFiles(6, 1 << 20);  // about 25 s at 256 KiB/s
  api_->handle("POST", "/agent/credentials",
               [&](const ServerRequest&) { return Reply::json(200, credentialsFor(*api_, systemNow() + 20s).dump()); });
  auto agent = startAgent();
  api_->addJob(slowJob(job("run-1")));
  auto res = result("run-1", 120s);
  ASSERT_TRUE(res) << agent->log().text();
  EXPECT_EQ((*res)["status"], "succeeded") << res->dump();
  EXPECT_GE(api_->requests("POST", "/agent/credentials").size(), 2u);
  EXPECT_TRUE(agent->log().waitFor("credenciales de S3 renovadas", 1s));
  stop(*agent);
}

TEST_F(BackupTest, ExpiredCredentialsExplainTheFailure) {
  makeFiles(2, 1000);
  std::atomic<int> calls{0};
  api_->handle("POST", "/agent/credentials", [&](const ServerRequest&) {
    if (calls++ == 0) return Reply::json(200, credentialsFor(*api_, systemNow() + 6s).dump());
    return Reply::json(503, R"({"error":"sin credenciales"})");
  });
  // restic falls back to unsigned requests when its keys run out, and the
  // test storage accepts them; real storage refuses them. This restic asks
  // the endpoint like restic does (one HTTP/1.0 GET through bash's /dev/tcp)
  // and fails as it would against real storage.
  writeScript("restic-expiring",
              "case \"$1\" in backup) ;; *) exec " + std::string(kRestic) +
                  " \"$@\" ;; esac\n"
                  "ask() {\n"
                  "  bash -c 'u=${AWS_CONTAINER_CREDENTIALS_FULL_URI#http://}; hp=${u%%/*}\n"
                  "    exec 3<>/dev/tcp/${hp%:*}/${hp##*:} || exit 1\n"
                  "    printf \"GET /%s HTTP/1.0\\r\\nHost: %s\\r\\nAuthorization: %s\\r\\n\\r\\n\" \"${u#*/}\" \"$hp\" "
                  "\"$AWS_CONTAINER_AUTHORIZATION_TOKEN\" >&3\n"
                  "    read -r _ code _ <&3; echo \"$code\"'\n"
                  "}\n"
                  "for i in $(seq 1 100); do\n"
                  "  [ \"$(ask)\" = 500 ] && break\n"
                  "  sleep 0.2\n"
                  "done\n"
                  "echo 'Fatal: unable to save snapshot: 403 Forbidden' >&2\nexit 1\n");
  auto agent = startAgent(dir_.file("restic-expiring"));
  api_->addJob(job("run-1"));
  auto res = result("run-1", 60s);
  ASSERT_TRUE(res) << agent->log().text();
  EXPECT_EQ((*res)["status"], "failed");
  std::string error = (*res)["errors"][0];
  EXPECT_TRUE(error.starts_with("las credenciales temporales de S3 vencieron (")) << error;
  EXPECT_NE(error.find("restic backup: exit status 1: Fatal: unable to save snapshot"), std::string::npos) << error;
  stop(*agent);
}

}  // namespace
}  // namespace velmora
