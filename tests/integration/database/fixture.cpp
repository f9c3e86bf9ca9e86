/*
 * Builds the surroundings of a database test and observes the agent in them. startServer brings up
 * one engine and prepares it, leaving any failure in Servers::missing. An AgentRun then ties a
 * fake API, a temporary folder and the agent together: scripts go into the tools folder, start()
 * waits until the agent claims work, and jobs made by databaseJob or connectionTest are answered
 * through result() or testResult(). CommandLineWatch runs beside all this on its own thread and
 * collects command lines from /proc.
 */
#include "tests/integration/database/fixture.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/process.h"

namespace velmora::dbtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
const char kRestic[] = "/usr/local/bin/restic";
}

// Puts a backslash before each backslash and quote, as MariaDB reads them by default:
// pa"ss\wo:rd'x becomes 'pa"ss\\wo:rd\'x'.
std::string mariadbLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Doubles the quote and leaves the backslash alone, which is an ordinary character in a standard
// PostgreSQL string: pa"ss\wo:rd'x becomes 'pa"ss\wo:rd''x'.
std::string postgresLiteral(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Any engine other than "mariadb" starts PostgreSQL. If a setup step fails, the server stays in s
// with s.missing filled in, so callers must go by missing and not by the pointer.
void startServer(Servers& s, const std::string& engine, bool tls, const std::vector<Setup>& setup) {
  lab::DatabaseLab* db = nullptr;
  if (engine == "mariadb") {
    auto started = lab::MariaDBLab::start({.tls = tls});
    if (!started) {
      s.missing = "the MariaDB server did not start: " + started.error().text();
      return;
    }
    s.mariadb = std::move(*started);
    db = s.mariadb.get();
  } else {
    auto started = lab::PostgresLab::start({.tls = tls});
    if (!started) {
      s.missing = "the PostgreSQL server did not start: " + started.error().text();
      return;
    }
    s.postgres = std::move(*started);
    db = s.postgres.get();
  }
  // Steps run in order and stop at the first failure, so a later one may rely on the databases and
  // roles of those before it.
  for (const auto& step : setup)
    if (auto r = db->sql(step.sql, step.database); !r) {
      s.missing = "setting the server up: " + r.error().text();
      return;
    }
}

// s3 may be null for tests that store nothing; the storage credentials then keep the fake API's
// defaults. It is not owned and must outlive this object.
AgentRun::AgentRun(const lab::S3Lab* s3) : s3_(s3), agentId_("agt_" + *randomHex(4)) {
  lab::FakeAPIOptions o;
  o.agentId = agentId_;
  if (s3) {
    o.credentials["bucket"] = s3->bucket();
    o.credentials["endpoint"] = s3->url();
    o.credentials["accessKeyId"] = lab::S3Lab::kAccessKey;
    o.credentials["secretAccessKey"] = lab::S3Lab::kSecretKey;
  }
  api_ = std::make_unique<lab::FakeAPI>(dir_.path(), o);
  // Both folders must exist before the agent starts: tool() writes into one, and the other becomes
  // the agent's TMPDIR.
  fs::create_directories(tools());
  fs::create_directories(tmp());
}

// The agent is stopped here, while the API and the folder it uses still exist, and an exit code
// other than 0 fails the test. agent_ is null when start() was never called.
AgentRun::~AgentRun() {
  if (agent_) {
    EXPECT_EQ(agent_->stop(60s), 0);
  }
}

void AgentRun::tool(const std::string& name, const std::string& body) const {
  std::string path = tools() + "/" + name;
  // The temporary stream closes at the end of the statement, so the script is complete before it
  // is made executable.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// The agent is given the CAs of the fake API, of the storage if there is one, and then the
// caller's. The short intervals in its arguments keep the wait for a queued job or a cancellation
// brief.
testing::AgentProcess& AgentRun::start(const std::vector<std::string>& caFiles) {
  std::vector<std::string> cas = {api_->caFile()};
  if (s3_) cas.push_back(s3_->caFile());
  cas.insert(cas.end(), caFiles.begin(), caFiles.end());
  agent_ = std::make_unique<testing::AgentProcess>(
      testing::AgentSetup{.binary = AGENT_BIN,
                          .apiURL = api_->url(),
                          .caFiles = cas,
                          .dir = dir_.path(),
                          .restic = kRestic,
                          .env = {"TMPDIR=" + tmp()}},
      std::vector<std::string>{"run", "-heartbeat-interval", "300ms", "-poll-interval", "200ms", "-progress-interval",
                               "200ms"});
  // Registered and asking for work: the jobs queued from now on are taken.
  EXPECT_TRUE(api_->waitForCount("POST", "/agent/jobs/claim", 1, 60s)) << agent_->log().text();
  return *agent_;
}

// Waits for the first POST of the run's result and parses that one, even if more follow; nullopt
// means that none came in time.
std::optional<Json> AgentRun::result(const std::string& runId, std::chrono::milliseconds timeout) {
  std::string path = "/agent/runs/" + runId + "/result";
  if (!api_->waitForCount("POST", path, 1, timeout)) return std::nullopt;
  return Json::parse(api_->requests("POST", path).front().body);
}

std::optional<Json> AgentRun::testResult(const std::string& testId, std::chrono::milliseconds timeout) {
  std::string path = "/agent/connection-tests/" + testId + "/result";
  if (!api_->waitForCount("POST", path, 1, timeout)) return std::nullopt;
  return Json::parse(api_->requests("POST", path).front().body);
}

// Looks inside tmp() alone, so the test's own folder, whose name begins alike, is not counted.
std::vector<std::string> AgentRun::leftoverWorkspaces() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(tmp(), ec))
    if (e.path().filename().string().starts_with("velmora-db-")) out.push_back(e.path().string());
  return out;
}

// Needs the storage: an AgentRun built with a null s3 must not call this.
Result<std::string> AgentRun::restic(std::vector<std::string> args) const {
  return s3_->runRestic(kRestic, key(), api_->options().credentials["repositoryPassword"].get<std::string>(),
                        dir_.path(), std::move(args));
}

// The connection's fields lie directly in the policy, beside the source and the selection. Run
// "run-all" gets the job id "job-run-all".
Json databaseJob(const std::string& runId, const Json& connection, const Json& selection) {
  Json policy = connection;
  policy["source"] = "database";
  policy["databases"] = selection;
  policy["type"] = "full";
  return {{"kind", "backup"}, {"runId", runId}, {"jobId", "job-" + runId}, {"policyId", "pol-db"}, {"policy", policy}};
}

// Here the connection's fields sit at the top level of the job, with no policy around them.
Json connectionTest(const std::string& testId, const Json& connection) {
  Json job = connection;
  job["kind"] = "db-test";
  job["testId"] = testId;
  return job;
}

// An empty ssl leaves the key out altogether, which differs from sending "". The user is the
// backup account that the suites create.
Json connectionOf(const lab::DatabaseLab& db, const std::string& ssl, const std::string& password) {
  Json c = {{"engine", db.engine()},
            {"host", db.host()},
            {"port", db.port()},
            {"username", "backup"},
            {"password", password}};
  if (!ssl.empty()) c["ssl"] = ssl;
  return c;
}

// Shared by the test's thread and the watcher: stop is atomic, and mu guards seen. The set stores
// a command line once, however many scans meet it.
struct CommandLineWatch::state {
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::set<std::string> seen;
  std::thread watcher;
};

CommandLineWatch::CommandLineWatch() : s_(std::make_unique<state>()) {
  // Captures the state and not the watch; the pointer stays valid because the destructor joins the
  // thread before s_ is released.
  s_->watcher = std::thread([s = s_.get()] {
    while (!s->stop) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        // Entries made of digits alone are processes; the rest of /proc is skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        // The arguments are separated by NUL bytes, which are kept, so a search finds text within
        // one argument but not a phrase that spans two.
        std::string line = ss.str();
        // Kernel threads have an empty command line, and a process that has just ended may read as
        // empty too.
        if (line.empty()) continue;
        std::lock_guard l(s->mu);
        s->seen.insert(std::move(line));
      }
      std::this_thread::sleep_for(5ms);
    }
  });
}

// After stop() the thread is no longer joinable, so the join is skipped; without any join,
// destroying a running std::thread would end the program.
CommandLineWatch::~CommandLineWatch() {
  s_->stop = true;
  if (s_->watcher.joinable()) s_->watcher.join();
}

// Reads seen without the lock, which is fine once the join has ended the only writer.
std::vector<std::string> CommandLineWatch::stop(const std::string& needle) {
  s_->stop = true;
  if (s_->watcher.joinable()) s_->watcher.join();
  std::vector<std::string> out;
  for (const auto& line : s_->seen)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

// Takes the lock, so it can also be asked while the watcher is still running.
bool CommandLineWatch::saw(const std::string& sign) const {
  std::lock_guard l(s_->mu);
  for (const auto& line : s_->seen)
    if (line.find(sign) != std::string::npos) return true;
  return false;
}

}  // namespace velmora::dbtest
