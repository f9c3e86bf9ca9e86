// Maintenance jobs and restore tests end to end: the built agent, the fake
// API over HTTPS, the real restic and S3 storage over TLS.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "tests/lab/fakeapi.h"
#include "tests/lab/s3lab.h"
#include "tests/support/agentprocess.h"
#include "tests/support/requirelab.h"
#include "tests/support/tempdir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lab::Json;

const char kRestic[] = "/usr/local/bin/restic";
// The agent puts this text in the errors of a job that nevertheless succeeds.
const char kNothingToMaintain[] = "el servidor todavía no hizo ningún backup: no hay nada que mantener";

// The same seed gives the same bytes, since the standard fixes this generator's sequence. Random
// content hardly compresses, so the repository grows by about the size of the files.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Each test writes files into data(), makes snapshots by hand or through the agent, and hands jobs
// to one agent that run() starts on first use. What happened is then checked from three sides: the
// requests the API recorded, the command lines the restic script wrote down, and the repository as
// restic run by hand sees it. The storage server is shared by the suite; the rest is made anew for
// each test.
class MaintenanceIT : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s3_ = lab::S3Lab::forSuite(kRestic, missing_).release(); }
  static void TearDownTestSuite() {
    delete s3_;
    s3_ = nullptr;
  }

  void SetUp() override {
    // Must stay ahead of the lines that use s3_, which has no server to point at when the lab is
    // missing.
    REQUIRE_LAB(missing_);
    agentId_ = "agt_" + *randomHex(4);  // each test its own repository
    lab::FakeAPIOptions o;
    o.agentId = agentId_;
    o.credentials["bucket"] = s3_->bucket();
    o.credentials["endpoint"] = s3_->url();
    api_ = std::make_unique<lab::FakeAPI>(dir_.path(), o);
    // restic as the agent runs it, with every command line written down.
    std::ofstream(dir_.file("restic")) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << dir_.file("restic-calls")
                                       << "\nexec " << kRestic << " \"$@\"\n";
    chmod(dir_.file("restic").c_str(), 0755);
    fs::create_directories(data());
    fs::create_directories(tmp());
  }

  // GoogleTest calls this even after SetUp skipped or failed, so both the agent and the temporary
  // folder may not exist. The agent is stopped first so that it is no longer working in that
  // folder when its contents are checked.
  void TearDown() override {
    if (agent_) {
      EXPECT_EQ(agent_->stop(60s), 0);
    }
    // Whatever happened, no restore test leaves its folder behind.
    if (!fs::exists(tmp())) return;
    for (const auto& e : fs::directory_iterator(tmp())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("velmora-restore-test-")) << e.path();
    }
  }

  std::string data() const { return dir_.file("datos"); }
  std::string tmp() const { return dir_.file("tmp"); }
  std::string key() const { return "agents/" + agentId_; }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(data() + "/" + name, std::ios::binary) << bytes;
  }

  // TMPDIR puts the agent's temporary files inside the test's own folder, where TearDown looks for
  // leftovers and the sparse test measures disk use.
  void startAgent() {
    agent_ = std::make_unique<testing::AgentProcess>(
        testing::AgentSetup{.binary = AGENT_BIN,
                            .apiURL = api_->url(),
                            .caFiles = {api_->caFile(), s3_->caFile()},
                            .dir = dir_.path(),
                            .restic = dir_.file("restic"),
                            .env = {"TMPDIR=" + tmp()}},
        std::vector<std::string>{"run", "-heartbeat-interval", "500ms", "-poll-interval", "300ms"});
  }

  // An empty operation asks for the default combination, a prune followed by a check.
  static Json maintenanceJob(const std::string& runId, const std::string& operation) {
    return {{"kind", "maintenance"}, {"runId", runId}, {"jobId", "job-" + runId}, {"operation", operation}};
  }

  // Runs a job on the agent and returns its reported result.
  Json run(const Json& job) {
    // The agent starts with the first job and stays for the later ones of the same test, so its
    // log and the call file cover all of them.
    if (!agent_) startAgent();
    std::string runId = job["runId"];
    api_->addJob(job);
    std::string path = "/agent/runs/" + runId + "/result";
    // Needs a run ID not used before in the test: with a repeated one the wait would end at once
    // and the older result would be returned. That is why the second backup changes its runId.
    if (!api_->waitForCount("POST", path, 1, 180s)) {
      ADD_FAILURE() << "no result for " << runId << "\n" << agent_->log().text();
      // The failure recorded above does not stop the test; the caller gets a null value, on which
      // its own checks fail.
      return Json();
    }
    return Json::parse(api_->requests("POST", path).front().body);
  }

  std::vector<Json> events(const std::string& runId) const {
    std::vector<Json> out;
    for (const auto& r : api_->requests("POST", "/agent/runs/" + runId + "/events")) out.push_back(Json::parse(r.body));
    return out;
  }
  // Repeated steps are kept, so comparing with a list also fixes how many events were sent.
  std::vector<std::string> steps(const std::string& runId) const {
    std::vector<std::string> out;
    for (const auto& e : events(runId)) out.push_back(e.value("step", ""));
    return out;
  }

  // The command lines of the agent's restic runs that begin with this
  // subcommand; all of them for an empty one.
  std::vector<std::string> calls(const std::string& subcommand = "") const {
    std::vector<std::string> out;
    auto all = readFile(dir_.file("restic-calls"));
    // The script creates the file on its first run; without it, restic has not been called.
    if (!all) return out;
    // Matches the first word of the line. The added space keeps a longer word with the same
    // beginning from counting.
    for (auto line : split(*all, '\n'))
      if (!line.empty() && (subcommand.empty() || line.starts_with(subcommand + " "))) out.push_back(std::string(line));
    return out;
  }

  // restic run by hand against the agent's repository, with the storage keys.
  Command resticCommand(std::vector<std::string> args) const {
    Command c;
    c.program = kRestic;
    c.args = std::move(args);
    // The password is the one in the API's options, so hand-made snapshots and the agent's share
    // one repository. The program is kRestic itself and not the script, which keeps these commands
    // out of calls().
    c.env = s3_->resticEnv(key(), api_->options().credentials["repositoryPassword"].get<std::string>(), dir_.path());
    return c;
  }
  std::string resticHere(std::vector<std::string> args) const {
    auto out = runOutput(Context(), resticCommand(std::move(args)));
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : std::string();
  }
  // A snapshot of the data folder made by hand for a policy; returns its ID.
  std::string backupByHand(const std::string& policy = "pol-1") {
    // Initialising a repository that already exists fails, so this happens only while the prefix
    // is empty.
    if (s3_->objects(key()).empty()) resticHere({"init"});
    // The tag is what ties the snapshot to a policy: the agent's forget commands select by the
    // same "policy=" text. With --json restic prints one message per line, and the summary carries
    // the ID of the new snapshot.
    auto out = resticHere({"backup", "--json", "--tag", "policy=" + policy, data()});
    for (auto line : split(out, '\n'))
      if (line.find("\"summary\"") != std::string_view::npos) return Json::parse(line)["snapshot_id"];
    ADD_FAILURE() << "no snapshot: " << out;
    return "";
  }
  // The raw-data mode adds up the stored blobs that snapshots refer to, each counted once. Data
  // whose last snapshot was forgotten drops out of the figure even before a prune, so a size meant
  // to include it has to be taken before the forget.
  int64_t repositorySize() const {
    return Json::parse(resticHere({"stats", "--mode", "raw-data", "--json", "--no-lock"}))["total_size"];
  }
  std::vector<std::string> snapshotIds() const {
    std::vector<std::string> ids;
    for (const auto& s : Json::parse(resticHere({"snapshots", "--json", "--no-lock"}))) ids.push_back(s["id"]);
    return ids;
  }

  static inline lab::S3Lab* s3_ = nullptr;
  static inline std::string missing_;
  testing::TempDir dir_{"velmora-maintenance-it"};
  std::string agentId_;
  std::unique_ptr<lab::FakeAPI> api_;
  std::unique_ptr<testing::AgentProcess> agent_;
};

Json keepLast1() { return {{"keepLast", 1}, {"keepDaily", 0}, {"keepWeekly", 0}, {"keepMonthly", 0}}; }

// Two backups, a forget and then the default maintenance, all run by the agent. The figures it
// reports are compared with the repository measured by hand before and after.
TEST_F(MaintenanceIT, DefaultCombinationAfterTwoBackupsAndAForgottenSnapshot) {
  write("grande.bin", randomBytes(3 << 20, 1));
  write("chico.txt", "chico");
  Json backup = {{"kind", "backup"},
                 {"runId", "b-1"},
                 {"jobId", "job-b"},
                 {"policyId", "pol-1"},
                 {"policy", {{"type", "incremental"}, {"paths", {data()}}, {"recursive", true}}}};
  Json first = run(backup);
  ASSERT_EQ(first["status"], "succeeded") << first.dump();
  // From here on only the first snapshot refers to the 3 MiB file, so forgetting that snapshot
  // leaves its data for the prune to free.
  fs::remove(data() + "/grande.bin");
  write("chico.txt", "cambiado");
  backup["runId"] = "b-2";
  ASSERT_EQ(run(backup)["status"], "succeeded");
  // Both snapshots count, the big file with them; the first one then goes.
  int64_t before = repositorySize();
  Json forget = maintenanceJob("f-1", "forget");
  forget["retention"] = {{{"policyId", "pol-1"}, {"retention", keepLast1()}}};
  Json forgotten = run(forget);
  ASSERT_EQ(forgotten["forgottenSnapshotIds"], Json::array({first["snapshot"]["resticSnapshotId"]}))
      << forgotten.dump();

  Json res = run(maintenanceJob("m-1", ""));
  EXPECT_EQ(res["status"], "succeeded") << res.dump();
  EXPECT_EQ(res["errors"], Json::array());
  EXPECT_EQ(steps("m-1"), (std::vector<std::string>{"credentials", "prune", "check", "report"}));
  // Pruning frees the big file's bytes, which is what the repository measured
  // by hand shrank by.
  int64_t after = repositorySize();
  int64_t freed = res["bytesFreed"];
  // At least the file's 3145728 bytes must be freed, and the figure may differ by up to 65536
  // bytes from what the hand measurements show. The repository's size, by contrast, has to match
  // exactly.
  EXPECT_GE(freed, 3 << 20);
  EXPECT_NEAR(static_cast<double>(before - after), static_cast<double>(freed), 64 << 10);
  EXPECT_EQ(res["repositoryBytes"], after);
  // The log line may arrive a little after the result, hence the wait.
  auto done = agent_->log().waitFor("mantenimiento terminado", 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["bytesFreed"], freed);
  EXPECT_EQ(calls("prune").size(), 1u);
  EXPECT_EQ(calls("check").size(), 1u);
  // Neither a lock object in the storage nor the agent's file about locks may outlive the job.
  EXPECT_TRUE(s3_->objects(key() + "/locks/").empty());
  EXPECT_FALSE(fs::exists(dir_.file("state/restic-locks.json")));
}

TEST_F(MaintenanceIT, ForgetAppliesEachPolicyInTheJobsOrder) {
  // Snapshot IDs by policy, oldest first, so the last one of each list is the one that keepLast 1
  // keeps.
  std::map<std::string, std::vector<std::string>> made;
  for (const auto& [policy, n] : std::vector<std::pair<std::string, int>>{{"pol-a", 3}, {"pol-b", 1}, {"pol-c", 2}})
    for (int i = 0; i < n; i++) {
      write("x.txt", policy + std::to_string(i));
      made[policy].push_back(backupByHand(policy));
    }
  Json job = maintenanceJob("f-1", "forget");
  // Neither alphabetical nor the order in which the snapshots were made, so an agent that sorted
  // the policies would fail the test.
  const std::vector<std::string> order = {"pol-c", "pol-a", "pol-b"};
  for (const auto& p : order) job["retention"].push_back({{"policyId", p}, {"retention", keepLast1()}});
  Json res = run(job);
  EXPECT_EQ(res["status"], "succeeded") << res.dump();
  EXPECT_EQ(steps("f-1"), (std::vector<std::string>{"credentials", "forget", "report"}));
  // pol-c's older snapshot first, then pol-a's two older ones; pol-b keeps its only one.
  const Json& ids = res["forgottenSnapshotIds"];
  ASSERT_EQ(ids.size(), 3u) << res.dump();
  EXPECT_EQ(ids[0], made["pol-c"][0]);
  // Compared as a set, because the order within one policy's forgotten snapshots is left open.
  EXPECT_EQ((std::set<std::string>{ids[1], ids[2]}), (std::set<std::string>{made["pol-a"][0], made["pol-a"][1]}));
  auto forgets = calls("forget");
  ASSERT_EQ(forgets.size(), 3u);
  for (size_t i = 0; i < 3; i++) EXPECT_NE(forgets[i].find("policy=" + order[i]), std::string::npos) << forgets[i];
  // Six snapshots were made and three forgotten; the newest of each policy remains.
  auto left = snapshotIds();
  EXPECT_EQ((std::set<std::string>(left.begin(), left.end())),
            (std::set<std::string>{made["pol-a"][2], made["pol-b"][0], made["pol-c"][1]}));
}

TEST_F(MaintenanceIT, ChecksListingsAndAScheduledPrune) {
  write("a.txt", randomBytes(200 << 10, 2));
  std::string id = backupByHand();

  Json subset = maintenanceJob("c-1", "check-read-data");
  subset["readDataSubset"] = "1/5";
  Json res = run(subset);
  // Comparing the whole text also catches a field that should not be there, which checks on single
  // fields would miss.
  EXPECT_EQ(res.dump(), R"({"status":"succeeded","errors":[]})");
  EXPECT_EQ(steps("c-1"), (std::vector<std::string>{"credentials", "check", "report"}));
  ASSERT_EQ(calls("check").size(), 1u);
  EXPECT_NE(calls("check")[0].find("--read-data-subset=1/5"), std::string::npos) << calls("check")[0];

  // Without the part to read, no check runs and only the credentials event was sent.
  res = run(maintenanceJob("c-2", "check-read-data"));
  EXPECT_EQ(res.dump(), R"({"status":"failed","errors":["la api no indicó qué parte de los datos leer"]})");
  EXPECT_EQ(steps("c-2"), std::vector<std::string>{"credentials"});
  // Still the one call from c-1.
  EXPECT_EQ(calls("check").size(), 1u);

  res = run(maintenanceJob("s-1", "snapshots"));
  EXPECT_EQ(res["status"], "succeeded") << res.dump();
  EXPECT_EQ(res["repositorySnapshotIds"], Json::array({id}));
  EXPECT_EQ(steps("s-1"), (std::vector<std::string>{"credentials", "snapshots", "report"}));

  // Under an upload schedule the prune event carries the limit of the hour
  // and its end; the proxy paces, so restic gets no rate of its own.
  Json prune = maintenanceJob("p-1", "prune");
  Json week = Json::array({0, 1, 2, 3, 4, 5, 6});
  // The two windows cover the whole day, so the default of 0 does not come into play. A "to" of
  // 00:00 means the end of the day, as the expected limit end below shows.
  prune["uploadLimitSchedule"] = {{"timezone", "UTC"},
                                  {"defaultKiBps", 0},
                                  {"windows",
                                   {{{"days", week}, {"from", "00:00"}, {"to", "12:00"}, {"limitKiBps", 2048}},
                                    {{"days", week}, {"from", "12:00"}, {"to", "00:00"}, {"limitKiBps", 1024}}}}};
  Time now = systemNow();
  auto midnight = std::chrono::floor<std::chrono::days>(now);
  // At 09:30 UTC the event must say 2048 until 12:00 of that day; at 15:00 it must say 1024 until
  // the next midnight.
  bool morning = now - midnight < 12h;
  res = run(prune);
  // Nothing was forgotten, so the prune finds no bytes to free.
  EXPECT_EQ(res.dump(), R"({"status":"succeeded","bytesFreed":0,"errors":[]})");
  auto evs = events("p-1");
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1]["step"], "prune");
  EXPECT_EQ(evs[1]["uploadLimitKiBps"], morning ? 2048 : 1024) << evs[1].dump();
  EXPECT_EQ(evs[1]["uploadLimitUntil"], formatRFC3339(midnight + (morning ? 12h : 24h))) << evs[1].dump();
  ASSERT_EQ(calls("prune").size(), 1u);
  EXPECT_EQ(calls("prune")[0].find("--limit-upload"), std::string::npos) << calls("prune")[0];

  // An unknown operation must fail with its name in the message, not fall back to the default
  // combination.
  res = run(maintenanceJob("combo", "combo"));
  EXPECT_EQ(res.dump(),
            R"({"status":"failed","errors":["el agente no sabe ejecutar la operación de mantenimiento \"combo\""]})");
}

TEST_F(MaintenanceIT, UnlockRemovesTheStaleLockOfAKilledRestic) {
  write("a.txt", "a");
  backupByHand();
  // A backup that holds its lock until it is killed without a chance to clean up.
  Command hold = resticCommand({"backup", "--stdin-from-command", "--", "sleep", "120"});
  hold.grace = 1s;
  auto proc = Process::start(Context(), std::move(hold));
  ASSERT_TRUE(proc) << proc.error().text();
  // Waits up to 30 seconds (300 times 100 ms) for the lock to show up; the assertion after it
  // decides whether it did.
  for (int i = 0; i < 300 && s3_->objects(key() + "/locks/").empty(); i++) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(s3_->objects(key() + "/locks/").size(), 1u);
  (*proc)->kill();
  // The error of a killed process is expected and dropped, but the wait itself is needed. restic
  // judges a recent lock made on the same host by whether its process still exists, and an
  // unreaped process would still count as existing.
  std::ignore = (*proc)->wait();
  // Shows that the kill left the lock behind; otherwise the unlock below would have nothing to
  // prove.
  ASSERT_EQ(s3_->objects(key() + "/locks/").size(), 1u);

  Json res = run(maintenanceJob("u-1", "unlock"));
  EXPECT_EQ(res.dump(), R"({"status":"succeeded","errors":[]})");
  EXPECT_EQ(steps("u-1"), (std::vector<std::string>{"credentials", "unlock", "report"}));
  EXPECT_TRUE(s3_->objects(key() + "/locks/").empty());
}

// Two jobs that end early: one finds no repository, the other arrives with its deadline already
// past. Neither counts as failed: the first succeeds with a note and the second is cancelled.
TEST_F(MaintenanceIT, NothingToMaintainBeforeTheFirstBackupAndAClosedWindowRunsNothing) {
  Json res = run(maintenanceJob("n-1", ""));
  EXPECT_EQ(res.dump(), std::string(R"({"status":"succeeded","errors":[")") + kNothingToMaintain + R"("]})");
  // The prune step is announced before the agent finds that there is no repository; the check is
  // then left out.
  EXPECT_EQ(steps("n-1"), (std::vector<std::string>{"credentials", "prune", "report"}));
  EXPECT_TRUE(s3_->objects(key()).empty());  // no repository was made
  // A baseline and not zero, as the first job may have called restic to look for the repository.
  size_t ran = calls().size();

  Json late = maintenanceJob("w-1", "");
  late["deadline"] = formatRFC3339(systemNow() - 1min);
  res = run(late);
  EXPECT_EQ(res.dump(), R"({"status":"cancelled","errors":["se cortó al cerrarse la ventana permitida: lo que )"
                        R"(faltó queda para la próxima"],"windowClosed":true})");
  EXPECT_TRUE(agent_->log().waitFor("mantenimiento cortado al cerrarse su ventana", 5s));
  EXPECT_EQ(steps("w-1"), std::vector<std::string>{"report"});  // the job's events end with its window
  EXPECT_EQ(calls().size(), ran);                               // restic never ran
}

// The include patterns of the agent's restic restores, one set per command.
std::vector<std::set<std::string>> includes(const std::vector<std::string>& restores) {
  std::vector<std::set<std::string>> out;
  for (const auto& line : restores) {
    std::set<std::string> paths;
    const std::string flag = " --include ";
    // Each path runs from one flag to the next, so spaces inside a name survive: "restore x
    // --include /d/a b --include /d/c" gives "/d/a b" and "/d/c". The last path takes the rest of
    // the line, so the includes must come last in the command.
    for (size_t at = line.find(flag); at != std::string::npos;) {
      size_t next = line.find(flag, at + flag.size());
      paths.insert(
          line.substr(at + flag.size(), next == std::string::npos ? std::string::npos : next - at - flag.size()));
      at = next;
    }
    out.push_back(paths);
  }
  return out;
}

// Of the 13 files, 11 can be picked: the ten f files and the one with pattern characters, 20 KiB
// each. The empty file and the 300 KiB one, above the 100 KiB limit, must stay out.
TEST_F(MaintenanceIT, RestoreTestsVerifyRealSnapshots) {
  const size_t size = 20 << 10;
  for (int i = 0; i < 10; i++) write("f" + std::to_string(i) + ".bin", randomBytes(size, 10 + i));
  write("Factura [2024] *.pdf", randomBytes(size, 99));  // restic would read it as a pattern
  write("vacío.txt", "");
  write("grande.bin", randomBytes(300 << 10, 98));
  std::string first = backupByHand();
  // Half of the f files change between the snapshots, so one name can stand for different bytes,
  // and a copy has to be compared with its own snapshot.
  for (int i = 0; i < 5; i++) write("f" + std::to_string(i) + ".bin", randomBytes(size, 50 + i));
  std::string second = backupByHand();

  auto job = [&](const std::string& runId, int files, std::vector<std::string> snaps) {
    Json j = maintenanceJob(runId, "restore-test");
    j["restoreTest"] = {{"files", files}, {"maxFileBytes", 100 << 10}, {"snapshots", Json::array()}};
    for (const auto& s : snaps)
      j["restoreTest"]["snapshots"].push_back({{"policyId", "pol-1"}, {"resticSnapshotId", s}});
    return j;
  };
  // Filled as two picks of r-1 and then two of r-2, so positions 0 and 2, and 1 and 3, belong
  // together. Choosing 4 of 11 files gives 330 possible picks.
  std::vector<std::set<std::string>> picks;
  for (std::string runId : {"r-1", "r-2"}) {
    SCOPED_TRACE(runId);
    size_t before = calls("restore").size();
    Json res = run(job(runId, 4, {first, second}));
    // Four files from each of two snapshots: 8 files of 20480 bytes, 163840 in all.
    EXPECT_EQ(res.dump(), R"({"status":"succeeded","bytesProcessed":)" + std::to_string(8 * size) +
                              R"(,"filesProcessed":8,"errors":[]})");
    EXPECT_EQ(steps(runId), (std::vector<std::string>{"credentials", "restore", "verify", "report"}));
    auto restores = calls("restore");
    // One restore command per snapshot, so the last two lines are this run's.
    ASSERT_EQ(restores.size(), before + 2);
    for (const auto& set : includes({restores.end() - 2, restores.end()})) {
      // A set drops duplicates, so a size of 4 also shows that no file was picked twice.
      EXPECT_EQ(set.size(), 4u);
      EXPECT_FALSE(set.count(data() + "/vacío.txt") || set.count(data() + "/grande.bin"));
      picks.push_back(set);
    }
  }
  // The same pick on both snapshots twice in a row: one chance in 330**2.
  EXPECT_TRUE(picks[0] != picks[2] || picks[1] != picks[3]);

  // Every eligible file, the one whose name restic would read as a pattern too.
  size_t dumps = calls("dump").size();
  // Asking for 100 files when 11 qualify takes them all, 225280 bytes, and is no error.
  Json res = run(job("r-3", 100, {first}));
  EXPECT_EQ(res["status"], "succeeded") << res.dump();
  EXPECT_EQ(res["filesProcessed"], 11);
  EXPECT_EQ(res["bytesProcessed"], 11 * size);
  EXPECT_EQ(calls("dump").size(), dumps + 11);  // one repository read per file
}

// A file of 512 MiB that is one hole is restored as the hole it is: when the
// copy is read back, the test's folders hold a few KiB.
TEST_F(MaintenanceIT, ARestoreTestRestoresSparseFilesAsSparse) {
  const std::string hole = data() + "/hueco.bin";
  // The braces matter: with parentheses this would declare a stream named hole instead of creating
  // the file.
  std::ofstream{hole};
  // Growing the file without writing to it leaves a hole of 536870912 bytes that takes almost no
  // room on disk.
  fs::resize_file(hole, 512 << 20);
  std::string id = backupByHand();
  // restic as the agent runs it, noting the room the temporary folders take
  // on disk whenever a copy is compared with the repository.
  std::ofstream(dir_.file("restic")) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " << dir_.file("restic-calls")
                                     << "\n[ \"$1\" = dump ] && du -sk " << tmp() << " | cut -f1 >> " << dir_.file("du")
                                     << "\nexec " << kRestic << " \"$@\"\n";
  Json j = maintenanceJob("s-1", "restore-test");
  // A maxFileBytes of 0 sets no limit; otherwise this file would not be picked.
  j["restoreTest"] = {
      {"files", 1}, {"maxFileBytes", 0}, {"snapshots", {{{"policyId", "pol-1"}, {"resticSnapshotId", id}}}}};
  Json res = run(j);
  EXPECT_EQ(res.dump(), R"({"status":"succeeded","bytesProcessed":536870912,"filesProcessed":1,"errors":[]})");
  auto restores = calls("restore");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_NE(restores[0].find(" --sparse "), std::string::npos) << restores[0];
  auto du = readFile(dir_.file("du"));
  ASSERT_TRUE(du) << "restic dump never ran";
  // The figure is in KiB, so the bound is 1 MiB. A copy written out in full would take 524288.
  EXPECT_LT(std::stoll(*du), 1024) << "KiB on disk while the copy was compared";
  RecordProperty("KiB on disk", std::stoi(*du));
}

// Overwrites part of the stored file data behind restic's back, then expects the restore test to
// report a failure and not to count all three files as processed.
TEST_F(MaintenanceIT, ARestoreTestOnDamagedStorageNeverSucceeds) {
  for (int i = 0; i < 3; i++) write("f" + std::to_string(i) + ".bin", randomBytes(100 << 10, 20 + i));
  std::string id = backupByHand();
  // The largest pack holds the files' data: damage it in the middle, size kept.
  std::string pack;
  uintmax_t largest = 0;
  for (const auto& k : s3_->objects(key() + "/data/"))
    if (auto n = fs::file_size(s3_->objectFile(k)); n > largest) largest = n, pack = s3_->objectFile(k);
  // The three files hold 307200 random bytes. A pack of more than 256000 must therefore be the one
  // with their data, not one with folder listings.
  ASSERT_GT(largest, 250u << 10);
  {
    // Opening for both reading and writing keeps the contents; writing alone would empty the file.
    std::fstream f(pack, std::ios::in | std::ios::out | std::ios::binary);
    // The middle of the pack falls in file data, well away from the header that restic keeps at a
    // pack's end.
    f.seekp(static_cast<std::streamoff>(largest / 2));
    f << std::string(4096, 'x');
  }
  Json j = maintenanceJob("d-1", "restore-test");
  j["restoreTest"] = {
      {"files", 3}, {"maxFileBytes", 0}, {"snapshots", {{{"policyId", "pol-1"}, {"resticSnapshotId", id}}}}};
  Json res = run(j);
  EXPECT_EQ(res["status"], "failed") << res.dump();
  ASSERT_FALSE(res["errors"].empty());
  EXPECT_NE(res.value("filesProcessed", 0), 3) << res.dump();
}

}  // namespace
}  // namespace velmora
