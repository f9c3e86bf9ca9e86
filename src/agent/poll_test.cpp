#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakes_test.h"
#include "base/json.h"

namespace velmora::agent {
namespace {

using namespace testing;

// An agent whose handlers of the cancellable kinds are the test's; each
// call is recorded by the kind's name.
struct Fixture : AgentFixture<Agent> {
  // Succeeds with an empty list of errors. A test assigns another function before it runs the job.
  JobHandler handler = [](Agent&, const Context&, const api::Job&, const Logger&) {
    JobResult r;
    r.Result.Status = "succeeded";
    r.Result.Errors = std::vector<std::string>{};
    return r;
  };
  std::vector<std::string> called;

  Fixture() {
    // Works on a copy of the table: a Kinds that is not empty takes the place of the built-in
    // kinds.
    a.Kinds = jobKinds();
    for (auto& k : a.Kinds) {
      if (k.reporting != Reporting::Cancellable) continue;
      // Calls the member "handler" at the time of the job, so a function assigned after
      // construction is used. It holds "this", so a fixture must not be copied or moved.
      k.handler = [this, name = k.name](Agent& ag, const Context& c, const api::Job& j, const Logger& l) {
        called.push_back(name);
        l.info("handler");  // shows the logger's attributes
        return handler(ag, c, j, l);
      };
    }
  }
};

// The fixed ids reappear in the expected log lines and requests. A source of "database" turns a
// backup into a database backup.
api::Job job(const std::string& kind, const std::string& source = "") {
  api::Job j;
  j.Kind = kind;
  j.RunID = "run-1";
  j.JobID = "job-1";
  j.PolicyID = "pol-1";
  j.Policy.Source = source;
  return j;
}

std::vector<std::string> steps(const FakeAPI& api) {
  std::vector<std::string> out;
  for (const auto& c : api.calls("event")) out.push_back(c.body["step"]);
  return out;
}

// The log line without its clock.
std::string line(Json j) {
  // The time changes with each run; without it the whole line can be compared as text, including
  // the order of its keys.
  j.erase("time");
  return j.dump();
}

// An empty kind counts as a backup, and the policy's source then chooses between files and
// database. Kinds are compared exactly, so "Backup" finds no handler.
TEST(Execute, DispatchesByKind) {
  struct Case {
    api::Job job;
    const char* handler;  // nullptr: none
    const char* taken;
    std::vector<Attr> bound;  // on the handler's logger after runId and jobId
  } cases[] = {
      {job("backup"), "backup", "job tomado", {{"policyId", "pol-1"}}},
      {job(""), "backup", "job tomado", {{"policyId", "pol-1"}}},
      {job("backup", "database"), "database backup", "job de base de datos tomado", {{"policyId", "pol-1"}}},
      {job("", "database"), "database backup", "job de base de datos tomado", {{"policyId", "pol-1"}}},
      {job("restore"), "restore", "job de restauración tomado", {{"snapshotId", ""}}},
      {job("maintenance"), "maintenance", "job de mantenimiento tomado", {{"operation", "combo"}}},
      {job("Backup"), nullptr, nullptr, {}},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.job.Kind + "/" + tc.job.Policy.Source);
    Fixture f;
    // False means no restart is wanted; it says nothing about success, as the unknown kind returns
    // it too.
    EXPECT_FALSE(f.a.execute(Context(), tc.job));
    if (!tc.handler) {
      EXPECT_TRUE(f.called.empty());
      continue;
    }
    EXPECT_EQ(f.called, std::vector<std::string>{tc.handler});
    EXPECT_EQ(logged(*f.sink, tc.taken).size(), 1u);
    auto h = logged(*f.sink, "handler");
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0]["agentId"], "agt_1");
    EXPECT_EQ(h[0]["runId"], "run-1");
    EXPECT_EQ(h[0]["jobId"], "job-1");
    // A maintenance job without an operation is logged as "combo".
    for (const auto& a : tc.bound) EXPECT_EQ(h[0][a.key], a.value) << a.key;
    // The test's handler sends no events, so the only one is the "report" that execute() sends
    // before the result of a cancellable kind that succeeded.
    EXPECT_EQ(steps(*f.api), std::vector<std::string>{"report"});
    auto results = f.api->calls("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].runId, "run-1");
    EXPECT_EQ(results[0].body.dump(), R"({"status":"succeeded","errors":[]})");
  }
}

TEST(Execute, UnknownKindsAndFailuresAreReportedFailed) {
  Fixture f;
  // No handler exists for this kind, so execute() makes the error itself and reports it like a
  // handler's failure.
  EXPECT_FALSE(f.a.execute(Context(), job("verify")));
  auto results = f.api->calls("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body.dump(),
            R"({"status":"failed","errors":["el agente no sabe ejecutar jobs de tipo \"verify\""]})");
  EXPECT_TRUE(steps(*f.api).empty());  // no "report" event for a failure
  auto failed = logged(*f.sink, "job fallido");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["error"], "el agente no sabe ejecutar jobs de tipo \"verify\"");

  // A handler's error replaces its result; long texts are cut to 2000 bytes.
  Fixture g;
  g.handler = [](Agent&, const Context&, const api::Job&, const Logger&) {
    JobResult r;
    // The status says success and Err is set as well: the error must win.
    r.Result.Status = "succeeded";
    r.Result.BytesProcessed = 5;
    // The ñ takes two bytes, the 2000th and the 2001st. A cut at exactly 2000 would split it, so
    // the text has to end after the 1999 x.
    r.Err = Error(std::string(1999, 'x') + "ñ" + std::string(1000, 'y'));
    return r;
  };
  g.a.execute(Context(), job("backup"));
  results = g.api->calls("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body["status"], "failed");
  // Only a cancelled job keeps its progress; the 5 bytes set above are dropped with the rest of
  // the handler's result.
  EXPECT_FALSE(results[0].body.contains("bytesProcessed"));
  EXPECT_EQ(results[0].body["errors"][0], std::string(1999, 'x'));  // never half a character
}

TEST(Execute, DefaultHandlersNeverClaimSuccess) {
  struct Case {
    api::Job job;
    const char* error;
  } cases[] = {
      {job("backup", "database"), "la api no indicó qué bases respaldar"},
      {job("restore"), "la api no indicó qué snapshot restaurar ni dónde"},
      {[] {
         api::Job j = job("maintenance");
         j.Operation = "combo";  // the log's name for the default, never an operation of the API
         return j;
       }(),
       "el agente no sabe ejecutar la operación de mantenimiento \"combo\""},
      {job("update"), "este agente no sabe actualizarse solo"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.job.Kind);
    AgentFixture<Agent> f;
    EXPECT_FALSE(f.a.execute(Context(), tc.job));
    auto results = f.api->calls("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].body["status"], "failed");
    EXPECT_EQ(results[0].body["errors"], Json::array({tc.error}));
  }
}

TEST(Execute, TakenLinesCarryTheJobButNeverThePassword) {
  api::Job database = job("backup", "database");
  // The fifth value is the password, the one part of the connection that must not appear in the
  // log.
  database.Policy.Connection = {"mysql", "db.local", 3306, "root", "s3creto", "require", ""};
  database.Policy.Databases = api::DatabaseSelection{"all", ""};
  // Of the three jobs only this one has an upload limit, so both forms of the attribute are
  // covered: "256 KiB/s" and "sin límite".
  database.UploadLimitKiBps = 256;
  api::Job files = job("backup");
  files.Policy.Type = "full";
  files.Policy.Paths = std::vector<std::string>{"/srv", "/etc"};
  files.Compression = "max";
  api::Job prune = job("maintenance");
  prune.Operation = "prune";
  prune.DownloadLimitKiBps = 100;
  struct Case {
    api::Job job;
    const char* msg;
    std::string line;
  } cases[] = {
      {database, "job de base de datos tomado",
       R"({"level":"INFO","msg":"job de base de datos tomado","agentId":"agt_1","runId":"run-1","jobId":"job-1",)"
       R"("policyId":"pol-1","engine":"mysql","host":"db.local","port":3306,"user":"root","databases":"todas",)"
       R"j("ssl":"require","uploadLimit":"256 KiB/s","compression":"auto (la de restic)"})j"},
      {files, "job tomado",
       R"({"level":"INFO","msg":"job tomado","agentId":"agt_1","runId":"run-1","jobId":"job-1","policyId":"pol-1",)"
       R"("type":"full","paths":["/srv","/etc"],"uploadLimit":"sin límite","compression":"max"})"},
      {prune, "job de mantenimiento tomado",
       R"({"level":"INFO","msg":"job de mantenimiento tomado","agentId":"agt_1","runId":"run-1","jobId":"job-1",)"
       R"("operation":"prune","uploadLimit":"sin límite","downloadLimit":"100 KiB/s","deadline":null,)"
       R"("readDataSubset":""})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.msg);
    Fixture f;
    f.a.execute(Context(), tc.job);
    auto taken = logged(*f.sink, tc.msg);
    ASSERT_EQ(taken.size(), 1u);
    // Compares the complete line, so an attribute added to it by mistake fails the test as well.
    EXPECT_EQ(line(taken[0]), tc.line);
    // Searches the whole log and not just the line above, so a password written by another step is
    // found too.
    EXPECT_EQ(f.sink->text().find("s3creto"), std::string::npos);
  }
}

TEST(Execute, CompletionLineFollowsTheResult) {
  api::Snapshot snap;
  snap.ResticSnapshotID = "abc";
  snap.FileCount = 3;
  snap.SizeBytes = 99;
  struct Case {
    const char* name;
    std::string kind;
    // Changes a successful result that starts with no snapshots and no freed bytes, so each case
    // shows which field selects its line.
    std::function<void(api::RunResult&)> fill;
    const char* msg;
    std::string attrs;  // the call's attributes, which end the line
  } cases[] = {
      {"database snapshots", "backup",
       [&](api::RunResult& r) {
         // With several snapshots the bytes come from BytesProcessed, here 7, and not from the 99
         // of each snapshot.
         r.Snapshots = {snap, snap};
         r.BytesProcessed = 7;
         r.ForgottenSnapshotIDs = {"x"};
       },
       "job terminado", R"("status":"succeeded","databases":2,"bytes":7,"forgotten":1,"errors":[])"},
      {"one snapshot", "backup", [&](api::RunResult& r) { r.Snapshot = snap; }, "job terminado",
       R"("snapshotId":"abc","files":3,"bytes":99,"forgotten":0,"errors":[])"},
      {"freed", "maintenance", [](api::RunResult& r) { r.BytesFreed = 1024; }, "mantenimiento terminado",
       R"("bytesFreed":1024,"errors":[])"},
      {"nothing", "maintenance", [](api::RunResult& r) { r.Errors = std::vector<std::string>{"sin cambios"}; },
       "job terminado sin cambios en el repositorio", R"("reason":["sin cambios"])"},
      {"restore", "restore", [](api::RunResult& r) { r.FilesProcessed = 4; }, "restauración terminada",
       R"("status":"succeeded","files":4,"bytes":0,"errors":[])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.handler = [&](Agent&, const Context&, const api::Job&, const Logger&) {
      JobResult r;
      r.Result.Status = "succeeded";
      r.Result.Errors = std::vector<std::string>{};
      tc.fill(r.Result);
      return r;
    };
    // The kind decides when the result holds neither snapshots nor freed bytes: a restore gets its
    // own line, and maintenance the one about no changes.
    f.a.execute(Context(), job(tc.kind));
    // A report accepted at the first attempt logs nothing afterwards, so the completion line is
    // the last.
    auto lines = logLines(*f.sink);
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines.back()["msg"], tc.msg);
    // The comma before and the brace after pin down the end of the line: no attribute may follow
    // the expected ones.
    EXPECT_TRUE(line(lines.back()).ends_with("," + tc.attrs + "}")) << line(lines.back());
  }
}

// A handler that works until its context ends, like a backup stopped by restic.
JobResult untilCancelled(Agent& a, const Context& ctx, const api::Job& j, const Logger& log, bool sendEvent) {
  api::RunEvent progress;
  progress.Step = "backup";
  progress.BytesProcessed = 10;
  // Sent before the wait, because the answer to this event may be what ends ctx.
  if (sendEvent) a.event(Context(), j.RunID, progress, log);
  ctx.wait();
  JobResult r;
  r.Result.Status = "failed";
  r.Result.BytesProcessed = 10;
  r.Result.FilesProcessed = 2;
  // A field that a cancelled result does not keep, set so that its absence can be checked.
  r.Result.BytesAdded = 1;
  // The cause tells a cancellation by the API from a stop of the agent, and it ends up in the log
  // or the result.
  r.Err = errorf("restic backup: %w", ctx.cause());
  return r;
}

TEST(Cancel, FromAHeartbeatAnswer) {
  Fixture f;
  VirtualClock clock;
  f.useClock(clock);
  Signal started;
  f.handler = [&](Agent& a, const Context& c, const api::Job& j, const Logger& l) {
    started.fire();
    return untilCancelled(a, c, j, l, false);
  };
  // The handler blocks until it is cancelled, so the job needs a thread of its own while the
  // heartbeat runs.
  std::thread worker([&] { f.a.execute(Context(), job("backup")); });
  // Waits until the job is registered: a cancellation for a run that is not under way has no
  // effect and the job would never end.
  ASSERT_TRUE(started.wait(Context()));
  f.api->onHeartbeat = [](const api::Heartbeat&) {
    api::HeartbeatResponse r;
    r.CancelRunIDs = {"run-1"};
    return Result<api::HeartbeatResponse>(r);
  };
  {
    Loop loop(f.a, clock);
    // Joined inside the block, while the loop is still alive to send the heartbeat whose answer
    // ends the job.
    worker.join();
  }
  auto results = f.api->calls("result");
  ASSERT_EQ(results.size(), 1u);
  // The handler said "failed" with 10 bytes, 2 files and 1 byte added. The status is replaced, the
  // first two figures stay and the third is gone.
  EXPECT_EQ(results[0].body.dump(), R"({"status":"cancelled","bytesProcessed":10,"filesProcessed":2,"errors":[]})");
  auto cancelled = logged(*f.sink, "job cancelado a pedido de la api");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["error"], "restic backup: la api pidió cancelar el job");
  // The "report" event belongs to jobs that succeed.
  EXPECT_TRUE(steps(*f.api).empty());
  EXPECT_FALSE(f.a.runningJob());  // released
}

TEST(Cancel, FromAnEventAnswer) {
  Fixture f;
  // Each event is answered with a request to cancel. The handler's own call to event() receives
  // it, so its context has ended by the time it waits and no second thread is needed.
  f.api->onEvent = [](const std::string&, const api::RunEvent&) {
    return Result<api::EventResponse>(api::EventResponse{true});
  };
  f.handler = [](Agent& a, const Context& c, const api::Job& j, const Logger& l) {
    return untilCancelled(a, c, j, l, true);
  };
  f.a.execute(Context(), job("backup"));
  auto results = f.api->calls("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body["status"], "cancelled");

  // A stop of the agent is no cancellation by the API: the run failed.
  Fixture g;
  // Stands for the agent's own context. Ending it also ends the job's, but without the API's
  // cause.
  auto [ctx, stop] = withCancel(Context());
  g.handler = [stop = stop](Agent& a, const Context& c, const api::Job& j, const Logger& l) {
    stop();  // the agent is told to stop while the job runs
    return untilCancelled(a, c, j, l, false);
  };
  g.a.execute(ctx, job("backup"));
  results = g.api->calls("result");
  ASSERT_EQ(results.size(), 1u);  // reported although the agent is stopping
  EXPECT_EQ(results[0].body["status"], "failed");
  // The stop gave no cause, so the standard text of an ended context shows, and cancelRequested()
  // is false.
  EXPECT_EQ(results[0].body["errors"][0], "restic backup: context canceled");
}

TEST(Cancel, SnapshotsSavedBeforeTheEndStayInTheResult) {
  for (bool byAPI : {true, false}) {
    SCOPED_TRACE(byAPI ? "cancelled" : "failed");
    Fixture f;
    f.api->onEvent = [byAPI](const std::string&, const api::RunEvent&) {
      return Result<api::EventResponse>(api::EventResponse{byAPI});
    };
    auto [ctx, stop] = withCancel(Context());
    f.handler = [&, stop = stop](Agent& a, const Context& c, const api::Job& j, const Logger& l) {
      if (!byAPI) stop();
      JobResult r = untilCancelled(a, c, j, l, true);
      r.Result.Snapshots = {
          api::Snapshot{"5e1f", "agents/a", std::vector<std::string>{"/ventas.sql"}, 10, 1, "ventas"}};
      return r;
    };
    f.a.execute(ctx, job("backup"));
    auto results = f.api->calls("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].body["status"], byAPI ? "cancelled" : "failed");
    EXPECT_EQ(results[0].body["snapshots"].dump(),
              R"([{"resticSnapshotId":"5e1f","repository":"agents/a","paths":["/ventas.sql"],"sizeBytes":10,)"
              R"("fileCount":1,"database":"ventas"}])");
  }
}

TEST(Cancel, OnlyTheRunningJob) {
  Fixture f;
  f.a.cancelRun("run-1");  // nothing runs: nothing happens
  // Registers a run without executing a job, so that cancelRun() can be tested alone.
  auto [ctx, release] = f.a.cancellable(Context(), "run-1");
  // Another run's id must leave this context untouched: a late answer may name a job that is
  // already over.
  f.a.cancelRun("run-2");
  EXPECT_FALSE(ctx.done());
  f.a.cancelRun("run-1");
  EXPECT_TRUE(Agent::cancelRequested(ctx));
  release();
  EXPECT_FALSE(f.a.runningJob());

  auto [ctx2, release2] = f.a.cancellable(Context(), "run-3");
  release2();  // a release ends the context, without the API's cause
  EXPECT_TRUE(ctx2.done());
  EXPECT_FALSE(Agent::cancelRequested(ctx2));
}

// Pauses double from the starting value, five attempts are the most, and a 4xx answer ends the
// report at once. With 2 s that makes 2, 4, 8 and 16 between five attempts. A starting value of
// zero or less is replaced by 2 s.
TEST(Retry, PausesDoubleAndClientErrorsEndAtOnce) {
  struct Case {
    const char* name;
    std::vector<int> statuses;  // answer of each attempt; 0 = accepted
    Duration backoff;
    size_t attempts;
    std::vector<Duration> pauses;
    bool ok;
  } cases[] = {
      {"503 five times", {503, 503, 503, 503, 503, 503}, {}, 5, {2s, 4s, 8s, 16s}, false},
      {"422 once", {422}, {}, 1, {}, false},
      {"401 once", {401}, {}, 1, {}, false},
      {"through at the third", {500, 502, 0}, {}, 3, {2s, 4s}, true},
      {"own backoff", {503, 503, 503, 503, 503}, 100ms, 5, {100ms, 200ms, 400ms, 800ms}, false},
      {"negative backoff", {503, 0}, -1s, 2, {2s}, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.a.ReportBackoff = tc.backoff;
    std::vector<Duration> pauses;
    // Records the pause instead of taking it. True says that it ran to its end, which lets the
    // next attempt go ahead.
    f.a.sleeper = [&](const Context&, Duration d) {
      pauses.push_back(d);
      return true;
    };
    std::atomic<size_t> attempt{0};
    f.api->onResult = [&](const std::string&, const api::RunResult&) -> Error {
      // The first case lists a sixth answer, so one attempt too many would show as a wrong count;
      // elsewhere at() throws when the list runs out.
      int status = tc.statuses.at(attempt++);
      return status ? statusError("POST", "/agent/runs/run-1/result", status, "no") : Error();
    };
    api::RunResult res;
    res.Status = "succeeded";
    Error err = f.a.report(Context(), "run-1", res, f.a.Log);
    EXPECT_EQ(!err, tc.ok);
    EXPECT_EQ(attempt, tc.attempts);
    EXPECT_EQ(pauses, tc.pauses);
    auto retried = logged(*f.sink, "reintentando reportar el resultado");
    // Each pause has its own line, numbered from 1; the last failed attempt is followed by no
    // pause and so by no such line.
    EXPECT_EQ(retried.size(), tc.pauses.size());
    for (size_t i = 0; i < retried.size(); ++i) {
      EXPECT_EQ(retried[i]["attempt"], i + 1);
      EXPECT_EQ(retried[i]["status"], "succeeded");
    }
    auto gaveUp = logged(*f.sink, "no se pudo reportar el resultado");
    EXPECT_EQ(gaveUp.size(), tc.ok ? 0u : 1u);
    // The final error is that of the last attempt: with five attempts it is the status at index 4.
    if (!tc.ok) {
      EXPECT_EQ(gaveUp[0]["error"],
                "POST /agent/runs/run-1/result: HTTP " + std::to_string(tc.statuses[tc.attempts - 1]) + ": no");
    }
  }
}

TEST(Retry, OutlivesTheStopButNotTheLimit) {
  Fixture f;
  auto [ctx, stop] = withCancel(Context());
  // The agent is already stopping when the report begins.
  stop();
  bool live = false;
  f.api->onResult = [&](const std::string&, const api::RunResult&) -> Error { return {}; };
  Error err = f.a.retry(ctx, f.a.Log, "el resultado", [&](const Context& c) {
    // Looks at the context that retry() hands over, not at the one passed in: it must still be
    // live, or no result could be sent during a stop.
    live = !c.done();
    return Error();
  });
  EXPECT_FALSE(err);
  EXPECT_TRUE(live);

  // The pause is cut short by the reporting limit: the report ends there.
  f.a.sleeper = [](const Context&, Duration) { return false; };
  // The sleeper now returns false, which means the pause was interrupted. There must be no second
  // attempt, and giving up is still logged.
  int attempts = 0;
  err = f.a.retry(Context(), f.a.Log, "el listado del explorador", [&](const Context&) {
    ++attempts;
    return Error("POST https://api/x: connection refused");
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(logged(*f.sink, "no se pudo reportar el listado del explorador").size(), 1u);
}

class NoOpUpdater : public Updater {
 public:
  std::pair<bool, Error> Apply(const Context&, const UpdateTarget&,
                               const std::function<void(const std::string&)>&) override {
    // False with no error: nothing was installed, so no restart is needed.
    return {false, {}};
  }
};

TEST(Update, AlreadyThereOrNoUpdater) {
  Fixture f;
  f.a.Updater = std::make_shared<NoOpUpdater>();
  // False although the job succeeded: the agent restarts only after a version was really applied.
  EXPECT_FALSE(f.a.execute(Context(), job("update")));
  auto results = f.api->calls("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body.dump(), R"({"status":"succeeded","errors":["el agente ya estaba en esa versión"]})");
  // Updates are not of the cancellable kinds, so even a success sends no "report" event.
  EXPECT_TRUE(steps(*f.api).empty());
  EXPECT_FALSE(f.a.runningJob());  // an update is never registered as cancellable

  Fixture g;
  // This agent has no updater at all, which is a failure and not "already in that version".
  g.a.execute(Context(), job("update"));
  EXPECT_EQ(g.api->calls("result").at(0).body.dump(),
            R"({"status":"failed","errors":["este agente no sabe actualizarse solo"]})");
}

TEST(PollLoop, ClaimsBackToBackWhileThereIsWork) {
  Fixture f;
  VirtualClock clock;
  f.useClock(clock);
  f.a.PollInterval = 15s;
  // This kind is unknown, so the job fails; the loop must still go straight on to the next claim.
  f.api->queue(job("verify"));
  f.api->queue(job("backup"));
  auto [ctx, stop] = withCancel(Context());
  std::thread runner([&, ctx = ctx] { EXPECT_FALSE(f.a.Run(ctx)); });
  clock.settle(2);
  // The three claims at second 0 get the two queued jobs and then an answer without a job, which
  // starts the pause.
  EXPECT_EQ(f.api->times("claim"), (std::vector<int64_t>{0, 0, 0}));
  EXPECT_EQ(f.api->calls("result").size(), 2u);
  f.api->queue(job("restore"));
  clock.advanceTo(30, 2);
  // At 15 one claim gets the restore and the next finds nothing; at 30 a single empty claim
  // follows.
  EXPECT_EQ(f.api->times("claim"), (std::vector<int64_t>{0, 0, 0, 15, 15, 30}));
  stop();
  runner.join();
}

TEST(PollLoop, FailedClaimsWaitAndAreLogged) {
  Fixture f;
  VirtualClock clock;
  f.useClock(clock);
  f.api->onClaim = []() -> Result<std::optional<api::Job>> {
    // A timeout is not a rejection of the credentials, so the loop keeps its normal interval
    // instead of waiting to be accepted again.
    return fail(Error("POST https://api/agent/jobs/claim: se agotó el tiempo de espera (30s)"));
  };
  auto [ctx, stop] = withCancel(Context());
  std::thread runner([&, ctx = ctx] { EXPECT_FALSE(f.a.Run(ctx)); });
  clock.settle(2);
  clock.advanceTo(45, 2);
  EXPECT_EQ(f.api->times("claim"), (std::vector<int64_t>{0, 15, 30, 45}));
  // One line for each of the claims at 0, 15, 30 and 45.
  EXPECT_EQ(logged(*f.sink, "polling de jobs fallido").size(), 4u);
  stop();
  runner.join();
  // Counted again after the stop, because ending the loop must not be logged as a failed claim.
  EXPECT_EQ(logged(*f.sink, "polling de jobs fallido").size(), 4u);
}

TEST(PollLoop, ConnectionTestsAndRemovalAreHandledByTheLoop) {
  // Uses the built-in handlers, since both kinds report for themselves and do not pass through
  // execute().
  AgentFixture<Agent> f;
  api::Job test = job("db-test");
  test.TestID = "t/1";
  test.Connection.Password = "s3creto";
  f.api->queue(test);
  f.api->queue(job("uninstall"));
  auto [ctx, stop] = withCancel(Context());
  std::thread runner([&, ctx = ctx] { EXPECT_FALSE(f.a.Run(ctx)); });
  ASSERT_TRUE(f.api->waitFor("result", 1));
  // The third claim comes after both jobs: an uninstall that could not be done must not stop the
  // loop.
  ASSERT_TRUE(f.api->waitFor("claim", 3));  // and the loop goes on
  stop();
  runner.join();
  auto tests = f.api->calls("connection-test");
  ASSERT_EQ(tests.size(), 1u);
  // A connection test is answered under its TestID, not under the job's run id.
  EXPECT_EQ(tests[0].runId, "t/1");
  EXPECT_EQ(tests[0].body["ok"], false);
  EXPECT_EQ(f.api->calls("result").at(0).body.dump(),
            R"({"status":"failed","errors":["este agente no sabe desinstalarse solo"]})");
  // The connection test sends no event; the only step comes from the uninstall.
  EXPECT_EQ(steps(*f.api), std::vector<std::string>{"uninstall"});
  // The attempt failed, so the agent must not count as removed.
  EXPECT_FALSE(f.a.uninstalled());
  EXPECT_EQ(f.sink->text().find("s3creto"), std::string::npos);
}

TEST(ReportFailure, SendsAFailedResult) {
  Fixture f;
  // Reports for a run that this agent object never executed: the id and the text come from the
  // caller, and no job has to be running.
  EXPECT_FALSE(f.a.ReportFailure(Context(), "run-9", "la versión nueva no arrancó"));
  auto results = f.api->calls("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].runId, "run-9");
  EXPECT_EQ(results[0].body.dump(), R"({"status":"failed","errors":["la versión nueva no arrancó"]})");
}

}  // namespace
}  // namespace velmora::agent
