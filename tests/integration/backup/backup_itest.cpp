// File backups end to end: the built agent, the fake API over HTTPS, the real
// restic and S3 storage over TLS.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/integration/jobs/jobtest.h"
#include "tests/lab/labproxy.h"
#include "tests/support/fakesystemd.h"
#include "tests/support/loglines.h"
#include "tests/support/secretscan.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using itest::credentialsFor;
using itest::Json;
using itest::kRestic;
using lab::Reply;
using lab::ServerRequest;

// The fixture adds the secret scan to JobTest. The tests share one pattern: start the agent, queue
// a job with addJob, wait for the result posted to the fake API, then compare it with restic's
// recorded calls, the agent's state folder and the objects in storage. secrets() and stateFiles()
// are read at the time of the call, so they belong at the end of a test, once the run has left its
// traces.
class BackupTest : public itest::JobTest {
 protected:
  // Every secret the agent holds in these tests.
  std::vector<std::string> secrets() const {
    // The repository password comes from the api_ of the moment, so a test that replaces api_
    // scans for the one its agent was really given.
    return {testing::kRegistrationToken, "vla_fake0123", "sesion-secreta-123",
            api_->options().credentials["repositoryPassword"]};
  }
  // The files the agent leaves in its state folder but agent.json, which holds its token by design.
  testing::SecretPlace stateFiles() const {
    testing::SecretPlace p{"the agent's files", ""};
    // The walk is recursive, so the logs under state/logs are scanned too. A file that can't be
    // read adds no text.
    for (const auto& e : fs::recursive_directory_iterator(dir_.file("state")))
      if (e.is_regular_file() && e.path().filename() != "agent.json") p.text += readFile(e.path()).value_or("");
    return p;
  }
};

// Declared ahead because the first test needs it; the definition follows slowJob.
bool progressed(const lab::FakeAPI& api, const std::string& runId);

TEST_F(BackupTest, BacksUpWithProgressThenForgetsByRetention) {
  makeFiles(24, 512 << 10);
  // restic's output of a backup is held after its first progress line until
  // the test has seen the progress event: a fast machine backs 12 MiB up
  // before the agent's first progress tick.
  std::string script = R"sh(printf '%s\n' "$*" >> CALLS
case " $* " in *" backup "*) ;; *) exec RESTIC "$@" ;; esac
{ RESTIC "$@"; echo $? > STATUS; } | {
  held=
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case $line in *'"bytes_done":'[1-9]*) held=1; break ;; esac
  done
  if [ -n "$held" ]; then
    while [ ! -e GATE ]; do sleep 0.05; done
    cat
  fi
}
exit "$(cat STATUS)"
)sh";
  // The capitals in the script are placeholders, and each is replaced until none is found. A value
  // must therefore not contain its own placeholder, or the loop would never end.
  const std::string gate = dir_.file("progress-seen");
  for (auto [name, value] : {std::pair<std::string, std::string>{"CALLS", dir_.file("restic-calls")},
                             {"RESTIC", kRestic},
                             {"STATUS", dir_.file("restic-status")},
                             {"GATE", gate}})
    for (size_t at; (at = script.find(name)) != std::string::npos;) script.replace(at, name.size(), value);
  // A pipeline's exit status is that of its last command, so the left side saves restic's own
  // status in a file and the script exits with that. If restic ends without ever printing a
  // non-zero bytes_done, held stays empty and the script doesn't wait for the gate.
  writeScript("restic-held", script);
  auto agent = startAgent(dir_.file("restic-held"));
  api_->addJob(backupJob("run-1"));
  ASSERT_TRUE(progressed(*api_, "run-1")) << agent->log().text();
  // Opening the stream creates the file, and its existence is all the script polls for.
  std::ofstream(gate).flush();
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
  // Kept for the second run, whose retention must forget exactly this snapshot.
  std::string firstId = snap["resticSnapshotId"];

  auto evs = events("run-1");
  EXPECT_EQ(steps(evs), (std::vector<std::string>{"credentials", "backup", "report"}));
  int progress = 0;
  // Events without bytesProcessed, such as plain step changes, read as 0 and are passed over.
  for (const auto& e : evs)
    if (e.value("bytesProcessed", 0) > 0) {
      progress++;
      EXPECT_TRUE(e.contains("bytesUploaded")) << e.dump();  // measured through the local proxy
    }
  EXPECT_GE(progress, 1) << "no progress event";
  EXPECT_EQ(snapshotIds(), std::vector<std::string>{firstId});

  // A second run changes one file and keeps only the newest snapshot.
  std::ofstream(data() + "/nuevo.txt") << "contenido nuevo";
  // With keepLast 1 and the other rules at 0, two snapshots become one: the new one stays and
  // firstId goes. The 24 old files count as unmodified and nuevo.txt is the one new file.
  Json second = backupJob("run-2");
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
  // The marker names repositories where a lock may be left behind, so it must be gone once a run
  // has ended normally.
  EXPECT_FALSE(fs::exists(dir_.file("state/restic-locks.json")));
  stop(*agent);

  // No secret in the agent's output, on restic's command lines, in the
  // agent's files or in anything it sent to the API.
  std::string calls = resticCalls();
  testing::expectNoSecrets(secrets(), {{"the agent's output", agent->log().text()},
                                       {"restic's calls", calls},
                                       stateFiles(),
                                       testing::sentToAPI(*api_)});
  // Proves that the call log was really filled; an empty log would pass the scan for secrets
  // without showing anything.
  EXPECT_NE(calls.find("backup"), std::string::npos);
}

// Storage reached through an upstream proxy that wants a password: the
// backup goes through it, and the password shows nowhere.
TEST_F(BackupTest, AnUpstreamProxysPasswordShowsNowhere) {
  const std::string password = "clave-del-proxy-42";
  lab::LabProxy upstream({.credentials = "usuario:" + password});
  // This has to be a copy, since the options are still needed after the api_ they come from is
  // destroyed.
  lab::FakeAPIOptions opts = api_->options();
  opts.credentials["endpoint"] = s3_->urlFor(s3_->hostName());
  // The old API is destroyed before the new one is built, so two never work on the same folder at
  // once. The agent starts only afterwards and so meets the new one.
  api_.reset();
  api_ = std::make_unique<lab::FakeAPI>(dir_.path(), opts);
  makeFiles(3, 64 << 10);
  auto agent = startAgent("", {}, {"HTTPS_PROXY=" + upstream.url("usuario:" + password + "@")});
  api_->addJob(backupJob("run-1"));
  auto res = result("run-1");
  ASSERT_TRUE(res) << agent->log().text();
  EXPECT_EQ((*res)["status"], "succeeded") << res->dump();
  // Without this count the test could pass with a direct connection, where the proxy's password
  // would never have been used.
  EXPECT_GE(upstream.tunnels(), 1) << "the storage was reached without the upstream proxy";
  stop(*agent);

  std::vector<std::string> all = secrets();
  all.push_back(password);
  testing::expectNoSecrets(all, {{"the agent's output", agent->log().text()},
                                 {"restic's calls", resticCalls()},
                                 stateFiles(),
                                 testing::sentToAPI(*api_)});
}

// A run whose filters leave no file ends as succeeded with zero counts and a note in errors,
// before it asks for credentials.
TEST_F(BackupTest, FiltersThatMatchNothingNeverStartRestic) {
  makeFiles(2, 100);
  auto agent = startAgent();
  Json j = backupJob("run-1");
  j["policy"]["extensions"] = {"docx"};
  api_->addJob(j);
  auto res = result("run-1");
  ASSERT_TRUE(res);
  // The whole text is compared, so an extra field, such as a snapshot, or another order of the
  // keys fails the test.
  EXPECT_EQ(res->dump(), R"({"status":"succeeded","bytesProcessed":0,"bytesAdded":0,"filesProcessed":0,)"
                         R"("errors":["ningún archivo coincide con los filtros de la policy"]})");
  EXPECT_TRUE(api_->requests("POST", "/agent/credentials").empty());
  stop(*agent);
  EXPECT_EQ(resticCalls().find("backup"), std::string::npos);
}

// A slow backup: restic's own rate option keeps it running.
Json slowJob(Json j) {
  // At 256 KiB/s, 16 MiB take about 64 s, which leaves time to cancel, stop or kill the run
  // halfway. The job is taken by value, so the caller's own copy keeps its speed.
  j["uploadLimitKiBps"] = 256;
  return j;
}

// Waits until the run reported progress with bytes processed.
bool progressed(const lab::FakeAPI& api, const std::string& runId) {
  return api.waitFor(
      [&](const std::vector<ServerRequest>& reqs) {
        // The path is compared first, so only the bodies of this run's events are parsed as JSON.
        for (const auto& r : reqs)
          if (r.path == "/agent/runs/" + runId + "/events" && Json::parse(r.body).value("bytesProcessed", 0) > 0)
            return true;
        return false;
      },
      60s);
}

// Cancelling must end restic, remove its lock from storage and still report what was done up to
// then.
TEST_F(BackupTest, CancelledByTheApiUnlocksAndLeavesNoMarker) {
  makeFiles(16, 1 << 20);
  auto agent = startAgent();
  api_->addJob(slowJob(backupJob("run-1")));
  ASSERT_TRUE(progressed(*api_, "run-1"));
  // Checked while the backup runs: the marker has to be on disk before anything goes wrong, or its
  // absence at the end would prove nothing.
  EXPECT_TRUE(fs::exists(dir_.file("state/restic-locks.json")));
  api_->cancelRun("run-1");
  auto res = result("run-1", 60s);
  ASSERT_TRUE(res) << agent->log().text();
  EXPECT_EQ((*res)["status"], "cancelled");
  EXPECT_EQ((*res)["errors"], Json::array());
  EXPECT_TRUE(res->contains("bytesProcessed")) << res->dump() << agent->log().text();
  std::string calls = resticCalls();
  // The unlock call, the missing marker and the empty locks folder are checked separately, because
  // any one of them could hold without the others.
  EXPECT_NE(calls.find("unlock"), std::string::npos) << calls;
  EXPECT_FALSE(fs::exists(dir_.file("state/restic-locks.json")));
  EXPECT_TRUE(s3_->objects(key() + "/locks/").empty());
  stop(*agent);
}

// The restic child of a process, found through /proc.
std::vector<pid_t> children(pid_t parent) {
  // Collects every direct child, whatever program it runs; grandchildren are left out.
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only the entries of /proc with purely numeric names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = readFile(e.path().string() + "/stat");
    // A process can end between the listing and this read, so a missing file is skipped and isn't
    // an error.
    if (!stat) continue;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is searched for. In "42 (a) b) S 7 1", the text from two characters after it is "S
    // 7 1", which gives state S and parent 7.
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

// SIGTERM arrives in the middle of a run; the agent must tell systemd, end the backup, deliver the
// result and only then exit.
TEST_F(BackupTest, AServiceStopDuringABackupStillReportsTheResultAndExits0) {
  makeFiles(16, 1 << 20);
  testing::FakeSystemd systemd(dir_.path());
  auto agent = startAgent("", {}, systemd.env());
  ASSERT_TRUE(systemd.waitFor("READY=1", 30s)) << agent->log().text();
  api_->addJob(slowJob(backupJob("run-1")));
  ASSERT_TRUE(progressed(*api_, "run-1"));
  agent->signal(SIGTERM);
  EXPECT_TRUE(systemd.waitFor("STOPPING=1", 10s));
  EXPECT_EQ(agent->wait(60s), 0);
  // One second is enough, as the agent has already exited and can't send anything more.
  auto res = result("run-1", 1s);
  ASSERT_TRUE(res) << *readFile(dir_.file("state/logs/agent.log"));
  // The slowed backup can't have finished, so any status but success is accepted here.
  EXPECT_NE((*res)["status"], "succeeded") << res->dump();
  auto lines = testing::logLinesOfText(readFile(dir_.file("state/logs/agent.log")).value_or(""));
  EXPECT_FALSE(testing::logged(lines, "agente detenido").empty());
  EXPECT_TRUE(s3_->objects(key() + "/locks/").empty());
}

TEST_F(BackupTest, AKilledAgentUnlocksAtTheNextStartAndReportsIt) {
  makeFiles(16, 1 << 20);
  // The real binary is given directly, so the agent's child is restic itself and not a script
  // around it.
  auto agent = startAgent(kRestic);
  api_->addJob(slowJob(backupJob("run-1")));
  // Both conditions are needed: a lock already in storage, and a restic still alive to be killed
  // before it can remove that lock.
  ASSERT_TRUE(api_->waitFor(
      [&](const std::vector<ServerRequest>&) {
        return !s3_->objects(key() + "/locks/").empty() && !children(agent->pid()).empty();
      },
      60s));
  // The whole machine goes down: the agent and restic die without a word.
  auto orphans = children(agent->pid());
  for (pid_t child : orphans) kill(child, SIGKILL);
  agent->signal(SIGKILL);
  // This waits for the agent only. The loop below polls its orphans with signal 0, which sends
  // nothing and still succeeds on a zombie, for up to 100 times 100 ms, or 10 s, per child.
  agent->wait(10s);
  // restic's lock counts as stale once its process is gone for good (reaped).
  for (pid_t child : orphans)
    for (int i = 0; i < 100 && kill(child, 0) == 0; i++) std::this_thread::sleep_for(100ms);
  // The marker outlives the kill and tells the next start which repository to unlock.
  EXPECT_EQ(readFile(dir_.file("state/restic-locks.json")).value_or("<none>"),
            R"({"repositories":[")" + key() + R"("]})");
  EXPECT_FALSE(s3_->objects(key() + "/locks/").empty());

  // Counts the first agent's heartbeats so the wait below can skip them: with 3 beats, the fourth
  // is the first one looked at.
  size_t beats = api_->requests("POST", "/agent/heartbeat").size();
  auto again = startAgent();
  auto removed = again->log().waitFor("locks de restic quitados", 60s);
  ASSERT_TRUE(removed) << again->log().text() << resticCalls() << Json(s3_->objects(key())).dump();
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
  // If no heartbeat carried removedLocks, reported is still null, its size is 0 and the test stops
  // here, before the indexing below.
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
  // The expiry is worked out anew for each request, 20 s ahead. At the limited rate 6 MiB need
  // about 24 s, so the first credentials can't last for the whole backup.
  api_->handle("POST", "/agent/credentials",
               [&](const ServerRequest&) { return Reply::json(200, credentialsFor(*api_, systemNow() + 20s).dump()); });
  auto agent = startAgent();
  api_->addJob(slowJob(backupJob("run-1")));
  auto res = result("run-1", 120s);
  ASSERT_TRUE(res) << agent->log().text();
  EXPECT_EQ((*res)["status"], "succeeded") << res->dump();
  EXPECT_GE(api_->requests("POST", "/agent/credentials").size(), 2u);
  EXPECT_TRUE(agent->log().waitFor("credenciales de S3 renovadas", 1s));
  stop(*agent);
}

TEST_F(BackupTest, ExpiredCredentialsExplainTheFailure) {
  makeFiles(2, 1000);
  // Atomic because the handler may run on a thread of the fake API's server.
  std::atomic<int> calls{0};
  api_->handle("POST", "/agent/credentials", [&](const ServerRequest&) {
    // Only the first request gets credentials, valid for 6 s; every later one gets a 503, so
    // renewal can't succeed.
    if (calls++ == 0) return Reply::json(200, credentialsFor(*api_, systemNow() + 6s).dump());
    return Reply::json(503, R"({"error":"sin credenciales"})");
  });
  // restic falls back to unsigned requests when its keys run out, and the
  // test storage accepts them; real storage refuses them. This restic asks
  // the endpoint like restic does (one HTTP/1.0 GET through bash's /dev/tcp)
  // and fails as it would against real storage.
  writeScript(
      "restic-expiring",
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
  api_->addJob(backupJob("run-1"));
  auto res = result("run-1", 60s);
  ASSERT_TRUE(res) << agent->log().text();
  EXPECT_EQ((*res)["status"], "failed");
  std::string error = (*res)["errors"][0];
  // The cause comes first in the message, and restic's own words must still follow in the same
  // entry.
  EXPECT_TRUE(error.starts_with("las credenciales temporales de S3 vencieron (")) << error;
  EXPECT_NE(error.find("restic backup: exit status 1: Fatal: unable to save snapshot"), std::string::npos) << error;
  stop(*agent);
}

}  // namespace
}  // namespace velmora
