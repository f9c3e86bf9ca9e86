/*
 * Runs maintenance jobs against an in-memory restic and API, then compares the result, the events
 * sent, the restic calls and the log. A test sets the job's fields, replaces the fake hooks it
 * needs and calls run(), which goes through credentials, the repository hold and the chosen
 * operation in turn. The first fixture answers the three commands of the default job; the second
 * adds a virtual clock, so that a deadline passes when the test moves time forward. Hooks,
 * recorded calls and log lines outlive a run, so tests that run several jobs clear what they count
 * or look at the last entry.
 */
#include "agent/maintenance_test.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace velmora::agent {
namespace {

using namespace testing;
using namespace std::chrono;
namespace fs = std::filesystem;

// Numbered names show where a list was cut and in which order it was joined: ids("s", 2) gives s0
// and s1, and n = 0 gives an empty list.
std::vector<std::string> ids(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) out.push_back(prefix + std::to_string(i));
  return out;
}

// Answers prune, check and stats, which is what a job without an operation runs. A test of another
// command has to set that command's hook itself.
class Maintenance : public MaintenanceJobTest {
 protected:
  Maintenance() {
    // The upload rate reaches restic as an argument, so it is kept here for the test to compare.
    // The 4096 comes back as bytesFreed.
    restic->onPrune = [this](const Context&, int kibps) {
      pruneKiBps = kibps;
      return Result<int64_t>(4096);
    };
    restic->onCheck = [this](const Context&, const restic::CheckOptions& o) {
      checks.push_back(o);
      return Error();
    };
    restic->onStats = [](const Context&) { return Result<int64_t>(123456); };
  }
  // The restic operations run, without the unlock of a cut job.
  std::vector<std::string> ran() const {
    // Order and repeats are kept, so comparing with a list also shows that no command ran twice.
    std::vector<std::string> out;
    for (const auto& c : restic->calls()) out.push_back(c.op);
    return out;
  }
  // The path lies under the StateDir of the base fixture. Ask after run() has returned, when the
  // repository hold is released; it is also true if the file was never written.
  bool markerGone() const { return !fs::exists(tmp.file("state/restic-locks.json")); }

  // Starts at -1 because 0 is a rate that prune can really receive: a prune that never ran stays
  // distinguishable from one without a rate.
  int pruneKiBps = -1;
  // Grows with each check, across runs too, so a test that runs several jobs clears it before
  // counting.
  std::vector<restic::CheckOptions> checks;
};

// The operation stays empty, which selects the combination of prune, check and measurement.
TEST_F(Maintenance, DefaultPrunesChecksAndMeasures) {
  job.UploadLimitKiBps = 300;
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  // Fields that were not set are left out of the JSON, while "errors" appears even when empty
  // because maintenance() starts it as an empty list.
  EXPECT_EQ(api::toJSON(out.Result),
            R"({"status":"succeeded","bytesFreed":4096,"repositoryBytes":123456,"errors":[]})");
  // The measurement sends no event of its own here, so there are three commands but no "stats"
  // step.
  EXPECT_EQ(steps(), (std::vector<std::string>{"credentials", "prune", "check"}));
  EXPECT_EQ(ran(), (std::vector<std::string>{"prune", "check", "stats"}));
  EXPECT_EQ(pruneKiBps, 300);  // no schedule: restic's own rate option
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_FALSE(checks[0].ReadData);
  EXPECT_EQ(checks[0].ReadDataSubset, "");
  auto calls = restic->calls("prune");
  EXPECT_EQ(calls[0].repo.URL, "s3:https://s3.example:9000/bucket/agents/agt_1");
  EXPECT_EQ(calls[0].repo.ProxyURL, "");  // nothing is measured here
  EXPECT_TRUE(markerGone());
}

TEST_F(Maintenance, AFailedMeasurementIsOnlyNoted) {
  // With the text put before it, the 3000-byte error passes the 2000-byte limit for result texts,
  // so the cut is tested as well.
  restic->onStats = [](const Context&) { return Result<int64_t>(fail(Error(std::string(3000, 'e')))); };
  auto out = run();
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Status, "succeeded");
  // Prune stored its figure before the measurement failed, and combo() returns no error, so the
  // figure is still reported.
  EXPECT_EQ(out.Result.BytesFreed, 4096);
  // The size stays unset instead of becoming 0, which would read as an empty repository.
  EXPECT_FALSE(out.Result.RepositoryBytes);
  ASSERT_EQ(out.Result.Errors->size(), 1u);
  const std::string& text = (*out.Result.Errors)[0];
  // The text is plain ASCII, so the cut falls on exactly 2000 bytes; a character of several bytes
  // at the limit would make it shorter.
  EXPECT_EQ(text.size(), 2000u);
  EXPECT_TRUE(text.starts_with("no se pudo medir lo que ocupa el repositorio: eee")) << text;
  EXPECT_EQ(logged(*fx.sink, "no se pudo medir el repositorio").size(), 1u);
}

TEST_F(Maintenance, EachOperationRunsItsCommandAndFillsItsFields) {
  // The base fixture has no answer for these three commands.
  restic->onRepairIndex = [](const Context&) { return Error(); };
  restic->onUnlock = [](const restic::Repository&) { return Result<int>(3); };
  restic->onSnapshots = [](const Context&) { return Result<std::vector<std::string>>(ids("s", 2)); };
  struct Case {
    std::string op;
    std::string subset;
    std::vector<std::string> steps;  // after "credentials"
    std::vector<std::string> ran;
    std::string result;
  } cases[] = {
      {"prune", "", {"prune"}, {"prune"}, R"({"status":"succeeded","bytesFreed":4096,"errors":[]})"},
      {"check", "", {"check"}, {"check"}, R"({"status":"succeeded","errors":[]})"},
      {"check-full", "", {"check"}, {"check"}, R"({"status":"succeeded","errors":[]})"},
      {"check-read-data", "1/5", {"check"}, {"check"}, R"({"status":"succeeded","errors":[]})"},
      {"repair-index", "", {"repair"}, {"repair-index"}, R"({"status":"succeeded","errors":[]})"},
      // The locks removed are not reported.
      {"unlock", "", {"unlock"}, {"unlock"}, R"({"status":"succeeded","errors":[]})"},
      {"stats", "", {"stats"}, {"stats"}, R"({"status":"succeeded","repositoryBytes":123456,"errors":[]})"},
      {"snapshots",
       "",
       {"snapshots"},
       {"snapshots"},
       R"({"status":"succeeded","errors":[],"repositorySnapshotIds":["s0","s1"]})"},
  };
  job.DownloadLimitKiBps = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    // Replaces the fake API, so the events of the previous case are not counted again. The restic
    // hooks remain in place.
    afresh();
    checks.clear();
    job.Operation = c.op;
    job.ReadDataSubset = c.subset;
    auto out = run();
    ASSERT_FALSE(out.Err) << out.Err.text();
    auto want = c.steps;
    // Credentials come before the operation is even looked at, so each case begins with that step.
    want.insert(want.begin(), "credentials");
    EXPECT_EQ(steps(), want);
    // Prune goes through enter(), which could add the upload limit, but this job has none.
    for (const auto& e : events()) EXPECT_EQ(e.size(), 1u) << e.dump();  // the step alone
    EXPECT_EQ(ran(), c.ran);
    EXPECT_EQ(api::toJSON(out.Result), c.result);
  }
}

// The subset in the job counts for "check-read-data" alone: the first two cases give "1/5" and
// still expect an empty subset.
TEST_F(Maintenance, ChecksReadTheDataTheJobAsksFor) {
  struct Case {
    std::string op, subset;
    // Values go in the order subset, read all data, download limit.
    restic::CheckOptions want;
  } cases[] = {
      {"", "1/5", {"", false, 0}},  // the default combination never reads data
      {"check", "1/5", {"", false, 0}},
      {"check-full", "", {"", true, 700}},
      {"check-read-data", "1/5", {"1/5", false, 700}},
      {"check-read-data", "25%", {"25%", false, 700}},
  };
  // The limit reaches restic only for the checks that read data; the others expect 0 although the
  // job says 700.
  job.DownloadLimitKiBps = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.subset);
    // Without this, the count of one below would fail from the second case on.
    checks.clear();
    job.Operation = c.op;
    job.ReadDataSubset = c.subset;
    ASSERT_FALSE(run().Err);
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0].ReadDataSubset, c.want.ReadDataSubset);
    EXPECT_EQ(checks[0].ReadData, c.want.ReadData);
    EXPECT_EQ(checks[0].DownloadLimitKiBps, c.want.DownloadLimitKiBps);
  }
}

// Names match exactly, so a capital letter or a trailing space is refused. "combo" is refused too:
// the combination is asked for with an empty name.
TEST_F(Maintenance, RefusedOperationsRunNothing) {
  struct Case {
    std::string op, subset, error;
  } cases[] = {
      {"combo", "", R"(el agente no sabe ejecutar la operación de mantenimiento "combo")"},
      {"Prune", "", R"(el agente no sabe ejecutar la operación de mantenimiento "Prune")"},
      {"check ", "", R"(el agente no sabe ejecutar la operación de mantenimiento "check ")"},
      {"check-read-data", "", "la api no indicó qué parte de los datos leer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    afresh();
    job.Operation = c.op;
    job.ReadDataSubset = c.subset;
    auto out = run();
    ASSERT_TRUE(out.Err);
    EXPECT_EQ(out.Err.text(), c.error);
    // The refusal comes from operation(), after the credentials were obtained and the repository
    // held, so that step is still sent and the hold still has to be released.
    EXPECT_EQ(steps(), std::vector<std::string>{"credentials"});
    EXPECT_TRUE(ran().empty());
    EXPECT_TRUE(markerGone());
  }
}

TEST_F(Maintenance, ForgetAppliesEveryPolicyInOrder) {
  job.Operation = "forget";
  // In each set of four numbers the first is KeepLast and the last KeepMonthly, as the hook checks
  // with pol-a's 1 and pol-c's 12.
  job.Retention = {{"pol-a", {1, 0, 0, 0}}, {"pol-b", {0, 7, 0, 0}}, {"pol-c", {0, 0, 4, 12}}};
  std::vector<std::string> policies;
  restic->onForget = [&](const restic::ForgetRequest& req) {
    policies.push_back(req.PolicyID);
    EXPECT_EQ(req.Repository.URL, "s3:https://s3.example:9000/bucket/agents/agt_1");
    if (req.PolicyID == "pol-a") {
      EXPECT_EQ(req.Retention.KeepLast, 1);
    }
    if (req.PolicyID == "pol-c") {
      EXPECT_EQ(req.Retention.KeepMonthly, 12);
    }
    // pol-b forgets nothing: an empty list must neither end the loop nor leave a gap between the
    // ids of pol-a and pol-c.
    return Result<std::vector<std::string>>(ids(req.PolicyID + "-", req.PolicyID == "pol-b" ? 0 : 2));
  };
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  EXPECT_EQ(policies, (std::vector<std::string>{"pol-a", "pol-b", "pol-c"}));
  EXPECT_EQ(out.Result.ForgottenSnapshotIDs, (std::vector<std::string>{"pol-a-0", "pol-a-1", "pol-c-0", "pol-c-1"}));
  EXPECT_EQ(steps(), (std::vector<std::string>{"credentials", "forget"}));
  EXPECT_EQ(*out.Result.Errors, std::vector<std::string>{});

  // More than 10,000 in all: the first 10,000, without a word.
  restic->onForget = [](const restic::ForgetRequest& req) {
    return Result<std::vector<std::string>>(ids(req.PolicyID + "-", 4000));
  };
  out = run();
  ASSERT_FALSE(out.Err);
  // Three policies of 4000 ids make 12,000. The cut keeps all of pol-a and pol-b and the first
  // 2000 of pol-c, so the last one is pol-c-1999.
  ASSERT_EQ(out.Result.ForgottenSnapshotIDs.size(), 10000u);
  EXPECT_EQ(out.Result.ForgottenSnapshotIDs.front(), "pol-a-0");
  EXPECT_EQ(out.Result.ForgottenSnapshotIDs.back(), "pol-c-1999");
  EXPECT_EQ(*out.Result.Errors, std::vector<std::string>{});

  // A policy that fails ends the operation.
  policies.clear();
  restic->onForget = [&](const restic::ForgetRequest& req) {
    policies.push_back(req.PolicyID);
    // The second of three policies fails, so pol-c must not be asked at all.
    if (req.PolicyID == "pol-b") return Result<std::vector<std::string>>(fail(Error("restic forget: exit status 11")));
    return Result<std::vector<std::string>>(ids("x", 1));
  };
  out = run();
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.text(), "restic forget: exit status 11");
  EXPECT_EQ(policies, (std::vector<std::string>{"pol-a", "pol-b"}));
  // The ids are gathered in a local list that moves into the result after the last policy. When
  // pol-b fails, the id pol-a returned is therefore not in the result.
  EXPECT_TRUE(out.Result.ForgottenSnapshotIDs.empty());
}

TEST_F(Maintenance, SnapshotListsAreCutAt10000) {
  job.Operation = "snapshots";
  // Five over the limit: id0 to id9999 are kept and the note says 5. Unlike forget, this operation
  // reports its cut.
  restic->onSnapshots = [](const Context&) { return Result<std::vector<std::string>>(ids("id", 10005)); };
  auto out = run();
  ASSERT_FALSE(out.Err);
  ASSERT_EQ(out.Result.RepositorySnapshotIDs->size(), 10000u);
  EXPECT_EQ(out.Result.RepositorySnapshotIDs->back(), "id9999");
  EXPECT_EQ(*out.Result.Errors, std::vector<std::string>{"el repositorio tiene 5 snapshots más, que no se comparan"});

  // An empty repository still has to give the field as an empty list, which differs from leaving
  // it out.
  restic->onSnapshots = [](const Context&) { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
  out = run();
  EXPECT_EQ(api::toJSON(out.Result), R"({"status":"succeeded","errors":[],"repositorySnapshotIds":[]})");
}

TEST_F(Maintenance, RunnerFailuresFailTheJobButAMissingRepositoryIsNothingToDo) {
  // Wrapped with %w, as a real command error would be: the cause must be found inside the error,
  // not by comparing texts.
  Error missing = errorf("restic prune: %w", restic::errNoRepository);
  restic->onPrune = [&](const Context&, int) { return Result<int64_t>(fail(missing)); };
  // Prune fails first, so check and stats do not run. maintain() turns this one cause into a
  // success with a note, because the operation is not a restore test.
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  EXPECT_EQ(
      api::toJSON(out.Result),
      R"({"status":"succeeded","errors":["el servidor todavía no hizo ningún backup: no hay nada que mantener"]})");
  EXPECT_EQ(steps(), (std::vector<std::string>{"credentials", "prune"}));

  // Prune works again, so the failure now comes from the second command.
  restic->onPrune = [](const Context&, int) { return Result<int64_t>(4096); };
  restic->onCheck = [](const Context&, const restic::CheckOptions&) { return Error("restic check: exit status 1: x"); };
  out = run();
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.text(), "restic check: exit status 1: x");
  // The failed check ends the combination before the measurement.
  EXPECT_FALSE(out.Result.RepositoryBytes);
  EXPECT_TRUE(markerGone());

  // Without credentials the job ends before a repository is held or an operation chosen.
  fx.api->onCredentials = [] { return Result<api::Credentials>(fail(Error("api caída"))); };
  out = run();
  EXPECT_EQ(out.Err.text(), "api caída");
}

TEST_F(Maintenance, AScheduledLimitGoesWithThePruneAndCheckEvents) {
  // At 09:00 UTC the first window of the schedule applies, from 00:00 to 12:00. The limit is thus
  // 200 until noon, and the job's own 500 is not used.
  VirtualClock clock{sys_days(year(2026) / 12 / 15) + 9h};
  fx.a.now = clock.fn();
  std::vector<int> all = {0, 1, 2, 3, 4, 5, 6};
  job.UploadLimitKiBps = 500;
  job.UploadLimitSchedule = api::UploadLimitSchedule{
      "UTC", 0, std::vector<api::UploadLimitWindow>{{all, "00:00", "12:00", 200}, {all, "12:00", "00:00", 0}}};
  // The combination and the single prune announce their steps through separate calls to enter(),
  // so both are tried.
  for (std::string op : {"", "prune"}) {
    SCOPED_TRACE(op);
    afresh();
    job.Operation = op;
    ASSERT_FALSE(run().Err);
    EXPECT_EQ(pruneKiBps, 0);  // the proxy paces: never restic's own option as well
    auto evs = events();
    ASSERT_GE(evs.size(), 2u);
    EXPECT_EQ(evs[0].dump(), R"({"step":"credentials"})");
    // Starts at 1 because the credentials event goes out before the upload limiter exists and
    // cannot carry a limit.
    for (size_t i = 1; i < evs.size(); i++) {
      EXPECT_EQ(evs[i]["uploadLimitKiBps"], 200);
      EXPECT_EQ(evs[i]["uploadLimitUntil"], "2026-12-15T12:00:00Z");
    }
    EXPECT_EQ(evs[1]["step"], "prune");
    auto prune = restic->calls("prune");
    // The port of the local proxy is not known beforehand, so only the part of the URL before it
    // is searched for.
    EXPECT_NE(prune.back().repo.ProxyURL.find("@127.0.0.1:"), std::string::npos) << prune.back().repo.ProxyURL;
  }
}

// The window: a deadline on the agent's clock that cuts the job short.
class Window : public Maintenance {
 protected:
  // Puts the agent on the virtual clock, so a deadline hours away takes no real time.
  Window() { fx.useClock(clock); }
  VirtualClock clock;
};

TEST_F(Window, ADeadlineAlreadyPastRunsNothing) {
  // With no time left, the window closes the job's context in its constructor and starts no
  // waiting thread.
  job.Deadline = clock.now() - 1s;
  // The job ends with the window's own cause in the first pass and with a credentials error in the
  // second. Both must give the same result, because windowClosed() decides by the context's cause
  // and not by the error.
  for (bool credentialsFail : {false, true}) {
    SCOPED_TRACE(credentialsFail);
    if (credentialsFail) fx.api->onCredentials = [] { return Result<api::Credentials>(fail(Error("cancelado"))); };
    auto out = run();
    ASSERT_FALSE(out.Err) << out.Err.text();
    EXPECT_EQ(api::toJSON(out.Result),
              R"({"status":"cancelled","errors":["se cortó al cerrarse la ventana permitida: lo que faltó queda para )"
              R"(la próxima"],"windowClosed":true})");
    EXPECT_TRUE(callsNamed(restic->calls(), "prune").empty());
    // The log gathers lines over both passes, so the last one belongs to this pass.
    auto warned = logged(*fx.sink, "mantenimiento cortado al cerrarse su ventana");
    ASSERT_FALSE(warned.empty());
    // The result has a fixed text; the error that really ended the job is kept in the log.
    EXPECT_EQ(warned.back()["error"],
              credentialsFail ? "cancelado" : "se cerró la ventana permitida del mantenimiento");
  }
}

TEST_F(Window, ADeadlineThatPassesInterruptsTheRunningCommand) {
  struct Case {
    const char* name;
    bool byWindow;  // else the API asks to stop
  } cases[] = {{"window", true}, {"api", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cut job removes its stale lock, so unlock needs an answer even though the job runs prune.
    restic->onUnlock = [](const restic::Repository&) { return Result<int>(1); };
    Signal pruning;
    // Stands for a long command: it announces that it has started, then blocks until its context
    // ends.
    restic->onPrune = [&](const Context& ctx, int) {
      pruning.fire();
      ctx.wait();  // restic interrupted
      return Result<int64_t>(fail(errorf("restic prune: %w", ctx.err())));
    };
    // The clock is not set back between cases, so the deadline is counted from the present time.
    job.Deadline = clock.now() + 2h;
    // run() uses a context nobody can cancel, so the job gets one here that the API case can end.
    auto [jobCtx, cancel] = withCancel(Context());
    JobResult out;
    // maintenance() blocks until the cut and so needs its own thread. It writes "out", which may
    // be read only after the join.
    std::thread t([&, ctx = jobCtx] { out = maintenance(fx.a, ctx, job, fx.a.Log); });
    ASSERT_EQ(pruning.waitFor(Context(), 10s), Wake::Ready);
    clock.settle(1);  // the window waits
    if (c.byWindow) {
      clock.advance(1h);
      clock.settle(1);  // an hour early: the window's wait goes on
      clock.advance(1h);
    } else {
      // Ends the parent context with the API's cause before the deadline. The window's context
      // then does not carry errWindowClosed, and windowClosed() leaves the error as it is.
      cancel(errCancelRequested);
    }
    t.join();
    if (c.byWindow) {
      ASSERT_FALSE(out.Err) << out.Err.text();
      EXPECT_EQ(out.Result.Status, "cancelled");
      EXPECT_TRUE(out.Result.WindowClosed);
      auto warned = logged(*fx.sink, "mantenimiento cortado al cerrarse su ventana");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_TRUE(warned[0]["error"].get<std::string>().starts_with("restic prune: ")) << warned[0].dump();
    } else {
      // The dispatcher makes this "cancelled" at the API's request.
      ASSERT_TRUE(out.Err);
      EXPECT_FALSE(out.Result.WindowClosed);
    }
    // Cut by the window or the API: the stale lock goes at once.
    auto removed = logged(*fx.sink, "locks de restic quitados");
    // Lines of both cases add up in the log; the last is the one of this case.
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(removed.back()["reason"], "cancelled");
    EXPECT_TRUE(markerGone());
  }
}

TEST_F(Window, AJobThatEndsInTimeIsNotCut) {
  // The clock is never advanced, so the job ends with the full hour left.
  job.Deadline = clock.now() + 1h;
  auto out = run();
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Status, "succeeded");
  EXPECT_FALSE(out.Result.WindowClosed);
  clock.settle(0);  // the window's wait ended with the job
  // Lock removal of this kind belongs to a cut job; a normal end must not log it.
  EXPECT_TRUE(logged(*fx.sink, "locks de restic quitados").empty());
}

}  // namespace
}  // namespace velmora::agent
