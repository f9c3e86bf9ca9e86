// Test doubles for the agent core: an in-memory API and restic, and disks
// that can be slow or fail.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "api/client.h"
#include "base/format.h"
#include "base/json.h"
#include "tests/support/loglines.h"
#include "tests/support/tempdir.h"
#include "tests/support/virtualclock.h"

namespace velmora::agent::testing {

using namespace std::chrono_literals;
using velmora::testing::LogCapture;
using velmora::testing::logged;
using velmora::testing::logLines;
using velmora::testing::TempDir;
using velmora::testing::VirtualClock;

// The recorded calls of one operation, or all of them when op is empty.
template <class Call>
std::vector<Call> callsNamed(const std::vector<Call>& all, const std::string& op) {
  // Call is a template parameter and only its op member is used, so testing::Call and
  // FakeRunner::Call both fit. Matches keep the order in which they were recorded.
  std::vector<Call> out;
  for (const auto& c : all)
    if (op.empty() || c.op == op) out.push_back(c);
  return out;
}

// One call the fake API received.
struct Call {
  std::string op;  // "heartbeat", "claim", "event", "result", ...
  std::string runId;
  Json body;       // the record sent, when there is one
  int64_t at = 0;  // virtual seconds, when a clock is attached
};

// The API in memory. Each operation answers through a replaceable function;
// every call is recorded.
class FakeAPI : public api::API {
 public:
  // The defaults below succeed, so a test replaces only the answers it cares about. Replace them
  // before another thread calls the fake: they are read without the lock.
  std::function<Result<api::HeartbeatResponse>(const api::Heartbeat&)> onHeartbeat = [](const api::Heartbeat&) {
    return Result<api::HeartbeatResponse>(api::HeartbeatResponse{});
  };
  // Asked only once the queued jobs have run out; by default it gives no job.
  std::function<Result<std::optional<api::Job>>()> onClaim = [] { return Result<std::optional<api::Job>>(); };
  std::function<Result<api::EventResponse>(const std::string&, const api::RunEvent&)> onEvent =
      [](const std::string&, const api::RunEvent&) { return Result<api::EventResponse>(api::EventResponse{}); };
  std::function<Error(const std::string&, const api::RunResult&)> onResult =
      [](const std::string&, const api::RunResult&) { return Error(); };
  // Credentials that live an hour from the system clock.
  std::function<Result<api::Credentials>()> onCredentials = [] {
    // Built on each call, so ExpiresAt is an hour from that call. It follows the system clock even
    // when a virtual clock is attached.
    api::Credentials c;
    c.Bucket = "bucket";
    c.Region = "us-east-1";
    c.Endpoint = "https://s3.example:9000";
    c.RepositoryPassword = "pw";
    c.AccessKeyID = "AK";
    c.SecretAccessKey = "SK";
    c.SessionToken = "ST";
    c.ExpiresAt = systemNow() + std::chrono::hours(1);
    return Result<api::Credentials>(c);
  };
  std::function<Error(const std::string&, const api::ConnectionTestResult&)> onConnectionTest =
      [](const std::string&, const api::ConnectionTestResult&) { return Error(); };
  std::function<Result<std::optional<api::BrowseRequest>>()> onPollBrowse = [] {
    return Result<std::optional<api::BrowseRequest>>();
  };
  std::function<Error(const std::string& id)> onReportBrowse = [](const std::string&) { return Error(); };
  // Borrowed, not owned: it must outlive the calls made to the fake. While null, each call is
  // stamped 0.
  VirtualClock* clock = nullptr;

  // Jobs handed out one per claim, then none.
  void queue(api::Job job) {
    std::lock_guard l(mu_);
    jobs_.push_back(std::move(job));
  }

  // Returns copies made under the lock, so a test can read them while the agent's thread goes on
  // recording.
  std::vector<Call> calls(const std::string& op = "") const {
    std::lock_guard l(mu_);
    return callsNamed(calls_, op);
  }
  std::vector<int64_t> times(const std::string& op) const {
    // Locks through calls(), so it must not be called with mu_ held: the mutex is not recursive.
    std::vector<int64_t> out;
    for (const auto& c : calls(op)) out.push_back(c.at);
    return out;
  }
  bool waitFor(const std::string& op, size_t n, std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock l(mu_);
    // The timeout runs in real time, whatever the virtual clock says. The count covers the whole
    // record, so after one heartbeat a wait for the next needs n = 2. An empty op is compared
    // literally here and does not stand for all operations, unlike in calls().
    return cv_.wait_for(l, timeout, [&] {
      size_t count = 0;
      for (const auto& c : calls_) count += c.op == op;
      return count >= n;
    });
  }

  Result<api::RegisterResponse> Register(const Context&, const std::string&, const std::string&, const std::string&,
                                         const std::string&) const override {
    record("register", "", nullptr);
    // There is no function to replace here: a registration is recorded and then fails.
    return fail(Error("no usado"));
  }
  Result<api::Agent> Me(const Context&) const override {
    record("me", "", nullptr);
    return api::Agent{"agt_1", "cus_1", "srv"};
  }
  Result<api::HeartbeatResponse> Heartbeat(const Context&, const api::Heartbeat& hb) const override {
    // Recording comes before answering, here and in the other operations, so waitFor can return
    // while the answer is still being worked out. The answer runs without mu_, so it may block or
    // read calls() itself.
    record("heartbeat", "", api::encode(hb));
    return onHeartbeat(hb);
  }
  Result<std::optional<api::Job>> ClaimJob(const Context&) const override {
    record("claim", "", nullptr);
    {
      // The lock ends with this block. onClaim then runs without it and may call queue(), which
      // would deadlock otherwise. With jobs A and B queued, three claims give A, B and then
      // onClaim's answer.
      std::lock_guard l(mu_);
      if (!jobs_.empty()) {
        api::Job j = std::move(jobs_.front());
        jobs_.pop_front();
        return std::optional<api::Job>(std::move(j));
      }
    }
    return onClaim();
  }
  Result<api::Credentials> Credentials(const Context&) const override {
    record("credentials", "", nullptr);
    return onCredentials();
  }
  Result<api::EventResponse> ReportEvent(const Context&, const std::string& runId,
                                         const api::RunEvent& ev) const override {
    record("event", runId, api::encode(ev));
    return onEvent(runId, ev);
  }
  Error ReportResult(const Context&, const std::string& runId, const api::RunResult& res) const override {
    record("result", runId, api::encode(res));
    return onResult(runId, res);
  }
  Error ReportConnectionTest(const Context&, const std::string& testId, api::ConnectionTestResult res) const override {
    record("connection-test", testId, api::encode(res));
    return onConnectionTest(testId, res);
  }
  Result<std::optional<api::BrowseRequest>> PollBrowse(const Context&) const override {
    record("browse-poll", "", nullptr);
    return onPollBrowse();
  }
  Error ReportBrowse(const Context&, const std::string& id, api::BrowseListing listing) const override {
    // The listing is kept only in the recorded body; the answer function sees just the id.
    record("browse-result", id, api::encode(listing));
    return onReportBrowse(id);
  }

 private:
  void record(const std::string& op, const std::string& runId, Json body) const {
    // Appending under mu_ means a waitFor that is testing its condition cannot miss a call.
    std::lock_guard l(mu_);
    calls_.push_back({op, runId, std::move(body), clock ? clock->elapsed() : 0});
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Call> calls_;
  mutable std::deque<api::Job> jobs_;
};

// restic in memory: each operation answers through a replaceable function;
// every call is recorded with the repository it was given.
class FakeRunner : public restic::Restic {
 public:
  std::function<Result<restic::BackupResult>(const Context&, const restic::BackupRequest&)> onBackup =
      [](const Context&, const restic::BackupRequest&) {
        restic::BackupResult r;
        r.SnapshotID = "snap1";
        r.FilesProcessed = 3;
        r.BytesProcessed = 300;
        r.BytesAdded = 100;
        r.Changes = {1, 2, 0, 1, 0, 0, 150};
        return Result<restic::BackupResult>(r);
      };
  // Dumps: one snapshot per call unless replaced.
  std::function<Result<restic::BackupResult>(const Context&, const restic::CommandBackupRequest&)> onBackupCommand =
      [](const Context&, const restic::CommandBackupRequest& req) {
        restic::BackupResult r;
        // Named after the database, so several dumps in one job stay distinct: database ventas
        // gives snap-ventas.
        r.SnapshotID = "snap-" + req.Database;
        r.FilesProcessed = 1;
        r.BytesProcessed = 1000;
        r.BytesAdded = 400;
        return Result<restic::BackupResult>(r);
      };
  std::function<Result<std::vector<std::string>>(const restic::ForgetRequest&)> onForget =
      [](const restic::ForgetRequest&) { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
  std::function<Result<int>(const restic::Repository&)> onUnlock = [](const restic::Repository&) {
    return Result<int>(0);
  };
  std::function<Result<std::vector<std::string>>(const std::string& snapshotID)> onSnapshotPaths =
      [](const std::string&) { return Result<std::vector<std::string>>(std::vector<std::string>{"/srv/datos"}); };
  std::function<Result<restic::RestoreResult>(const Context&, const restic::RestoreRequest&)> onRestore =
      [](const Context&, const restic::RestoreRequest&) {
        return Result<restic::RestoreResult>(restic::RestoreResult{4, 400, false, {}});
      };

  // Hides the outer Call inside this class; it carries the repository instead of a body and a
  // time.
  struct Call {
    std::string op;
    restic::Repository repo;
  };
  std::vector<Call> calls(const std::string& op = "") const {
    std::lock_guard l(mu_);
    return callsNamed(calls_, op);
  }
  // Drops the record of the calls so far.
  void clearCalls() {
    std::lock_guard l(mu_);
    // Only the list of calls is emptied: lastBackup, commandBackups and lastRestore still return
    // what they held.
    calls_.clear();
  }
  // Gives a default-constructed request until the first Backup, so use calls() to tell whether one
  // ran.
  restic::BackupRequest lastBackup() const {
    std::lock_guard l(mu_);
    return lastBackup_;
  }
  std::vector<restic::CommandBackupRequest> commandBackups() const {
    std::lock_guard l(mu_);
    return commandBackups_;
  }
  restic::RestoreRequest lastRestore() const {
    std::lock_guard l(mu_);
    return lastRestore_;
  }

  Result<restic::BackupResult> Backup(const Context& ctx, const restic::BackupRequest& req) const override {
    record("backup", req.Repository);
    {
      // The request is stored before onBackup runs, and the lock is released first. A test can
      // thus read lastBackup() while the answer is blocked, and the answer can call the fake's
      // readers.
      std::lock_guard l(mu_);
      lastBackup_ = req;
    }
    return onBackup(ctx, req);
  }
  Result<restic::BackupResult> BackupCommand(const Context& ctx,
                                             const restic::CommandBackupRequest& req) const override {
    record("backup-command", req.Repository);
    {
      std::lock_guard l(mu_);
      // Appended, where Backup overwrites: each dump's request stays readable in call order.
      commandBackups_.push_back(req);
    }
    return onBackupCommand(ctx, req);
  }
  Result<std::vector<std::string>> Forget(const Context&, const restic::ForgetRequest& req) const override {
    record("forget", req.Repository);
    return onForget(req);
  }
  Result<int64_t> Prune(const Context& ctx, const restic::Repository& r, int kibps) const override {
    return answer("prune", r, onPrune, ctx, kibps);
  }
  Result<int> Unlock(const Context&, const restic::Repository& r) const override {
    record("unlock", r);
    return onUnlock(r);
  }
  Error Check(const Context& ctx, const restic::Repository& r, const restic::CheckOptions& opts) const override {
    record("check", r);
    // Error is not a Result, so Check and RepairIndex cannot go through answer and test for an
    // empty function themselves.
    return onCheck ? onCheck(ctx, opts) : Error("no usado");
  }
  Error RepairIndex(const Context& ctx, const restic::Repository& r) const override {
    record("repair-index", r);
    return onRepairIndex ? onRepairIndex(ctx) : Error("no usado");
  }
  Result<std::vector<std::string>> Snapshots(const Context& ctx, const restic::Repository& r) const override {
    return answer("snapshots", r, onSnapshots, ctx);
  }
  Result<std::vector<std::string>> SnapshotPaths(const Context&, const restic::Repository& r,
                                                 const std::string& snapshotID) const override {
    record("snapshot-paths", r);
    return onSnapshotPaths(snapshotID);
  }
  Result<std::vector<restic::File>> Files(const Context& ctx, const restic::Repository& r,
                                          const std::string& snapshot) const override {
    return answer("files", r, onFiles, ctx, snapshot);
  }
  Result<std::string> DumpHash(const Context& ctx, const restic::Repository& r, const std::string& snapshot,
                               const std::string& path, int kibps) const override {
    return answer("dump", r, onDumpHash, ctx, snapshot, path, kibps);
  }
  Result<int64_t> Stats(const Context& ctx, const restic::Repository& r) const override {
    return answer("stats", r, onStats, ctx);
  }
  Result<restic::RestoreResult> Restore(const Context& ctx, const restic::RestoreRequest& req) const override {
    record("restore", req.Repository);
    {
      std::lock_guard l(mu_);
      lastRestore_ = req;
    }
    return onRestore(ctx, req);
  }

  // Maintenance and restore-test answers; an operation without one fails
  // with "no usado". Each call is recorded under the name given.
  std::function<Result<int64_t>(const Context&, int uploadLimitKiBps)> onPrune;
  std::function<Error(const Context&, const restic::CheckOptions&)> onCheck;
  std::function<Error(const Context&)> onRepairIndex;
  std::function<Result<std::vector<std::string>>(const Context&)> onSnapshots;
  std::function<Result<std::vector<restic::File>>(const Context&, const std::string& snapshot)> onFiles;
  std::function<Result<std::string>(const Context&, const std::string& snapshot, const std::string& path,
                                    int downloadLimitKiBps)>
      onDumpHash;
  std::function<Result<int64_t>(const Context&)> onStats;

 private:
  void record(const std::string& op, const restic::Repository& r) const {
    std::lock_guard l(mu_);
    calls_.push_back({op, r});
  }
  // T and Args are deduced from fn alone, since remove_cvref_t makes args a non-deduced context.
  // With a plain const Args&, onFiles would give const std::string& while the argument gives
  // std::string, and the call would not compile.
  template <typename T, typename... Args>
  Result<T> answer(const std::string& op, const restic::Repository& r,
                   const std::function<Result<T>(const Context&, Args...)>& fn, const Context& ctx,
                   const std::remove_cvref_t<Args>&... args) const {
    // Recorded even when there is no function, so a test can see that an unprepared operation was
    // tried.
    record(op, r);
    if (!fn) return fail(Error("no usado"));
    return fn(ctx, args...);
  }
  Result<int64_t> unused(const restic::Repository& r) const {
    record("unused", r);
    return fail(Error("no usado"));
  }
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
  mutable restic::BackupRequest lastBackup_;
  mutable restic::RestoreRequest lastRestore_;
  mutable std::vector<restic::CommandBackupRequest> commandBackups_;
};

// Database servers in memory: each inspection answers through onInspect.
class FakeDatabases : public dbdump::Databases {
 public:
  std::function<Result<dbdump::Server>(const api::Connection&, const std::string&)> onInspect =
      [](const api::Connection&, const std::string&) {
        return Result<dbdump::Server>(dbdump::Server{"16.2", 16, {}});
      };
  Result<dbdump::Server> Inspect(const Context& ctx, const api::Connection& c, const std::string& db) const override {
    {
      // The lock covers the two fields but not onInspect, which may be slow or read asked() and
      // deadline().
      std::lock_guard l(mu_);
      asked_.push_back(db);
      // Only the latest deadline is kept; deadline() is empty until the first inspection.
      deadline_ = ctx.deadline();
    }
    return onInspect(c, db);
  }
  // The deadline of the last inspection's context.
  std::optional<SteadyTime> deadline() const {
    std::lock_guard l(mu_);
    return deadline_;
  }
  std::vector<std::string> asked() const {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
  mutable std::optional<SteadyTime> deadline_;
};

inline Error statusError(const std::string& method, const std::string& path, int status, const std::string& body) {
  // Built by api::statusError itself, so a test need not imitate the error that function makes.
  return api::statusError({method, path, status, body});
}

// Disks that answer at once with one volume, or slowly, or with an error.
class FakeDisk : public diskspace::DiskSpace {
 public:
  // Check answers through this; by default every need falls on "/" with 40 bytes free.
  std::function<Result<std::vector<diskspace::Usage>>(const std::vector<diskspace::Need>&)> onCheck =
      [](const std::vector<diskspace::Need>& needs) {
        // Needs are summed onto one volume: 30 and 25 bytes give RequiredBytes 55 against 40 free.
        // That is still a success, so the caller has to judge whether it fits.
        diskspace::Usage u;
        u.Path = "/";
        u.TotalBytes = 100;
        u.FreeBytes = 40;
        for (const auto& n : needs) u.RequiredBytes += n.Bytes;
        return Result<std::vector<diskspace::Usage>>(std::vector<diskspace::Usage>{u});
      };
  Result<std::vector<diskspace::Usage>> Check(const std::vector<diskspace::Need>& needs) const override {
    // Runs without the lock and is not counted in calls(); setOpen does not block it either.
    return onCheck(needs);
  }
  Result<std::vector<diskspace::Volume>> Volumes() const override {
    std::unique_lock l(mu_);
    // Counted and announced before the wait, so waitCalls sees a call that is still blocked. The
    // wait releases mu_, which lets answer() and setOpen() in. answer_ is read afterwards: a new
    // answer set while closed is the one the blocked call returns.
    ++calls_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
    return answer_;
  }
  void answer(Result<std::vector<diskspace::Volume>> a) {
    std::lock_guard l(mu_);
    answer_ = std::move(a);
  }
  // While closed, Volumes blocks.
  void setOpen(bool open) {
    std::lock_guard l(mu_);
    open_ = open;
    // Wakes all waiters because blocked Volumes calls and waitCalls share this condition variable;
    // waking one could pick a waiter whose condition is still false.
    cv_.notify_all();
  }
  int calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  bool waitCalls(int n) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 10s, [&] { return calls_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int calls_ = 0;
  bool open_ = true;
  Result<std::vector<diskspace::Volume>> answer_ = std::vector<diskspace::Volume>{{"/", 100, 40}};
};

// An agent wired to the fakes, logging into memory.
template <typename A>
struct AgentFixture {
  std::shared_ptr<LogCapture> sink = std::make_shared<LogCapture>();
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>();
  A a;
  AgentFixture() {
    a.API = api;
    a.Log = Logger(sink).with({{"agentId", "agt_1"}});
    a.Disk = disk;
  }
  // Runs before the members are destroyed, so a Volumes call left blocked by the test can finish
  // instead of waiting for an opening that would not come.
  ~AgentFixture() { disk->setOpen(true); }
  // Pauses on the virtual clock, which also stamps the API calls.
  void useClock(VirtualClock& clock) {
    // These functions keep a reference, so the clock must outlive the agent's use of them. Call
    // this before starting a Loop: nothing guards the assignments against a loop already running.
    a.now = [&clock] { return clock.now(); };
    a.sleeper = [&clock](const Context& c, Duration d) { return clock.sleep(c, d); };
    api->clock = &clock;
  }
};

// Runs heartbeatLoop on its own task until the value dies; the first
// heartbeat has been sent when the constructor returns.
class Loop {
 public:
  Loop(Agent& a, VirtualClock& clock) {
    auto [ctx, cancel] = withCancel(Context());
    cancel_ = cancel;
    // The init-capture copies the context into the task, because the local one ends with the
    // constructor. ready is initialized before this body runs, so the task can use it at once.
    thread_ = std::thread([&a, ctx = ctx, this] { a.heartbeatLoop(ctx, ready); });
    // Waits for the loop's pause on this clock, so the agent must have been given the same clock
    // with useClock first.
    clock.settle(1);
  }
  ~Loop() {
    // The order matters: the loop runs until its context is cancelled, so joining first would wait
    // forever. Joining here also keeps ready alive until the task has ended.
    cancel_();
    thread_.join();
  }
  Signal ready;

 private:
  Canceler cancel_;
  std::thread thread_;
};

}  // namespace velmora::agent::testing
