/*
 * Checks how uninstall orders its steps: prepare the helper, report the job, then tell the helper
 * to go on or to give up. A fake helper records the words it hears and a fake API decides whether
 * the report arrives, so each test breaks one step and looks at the words, the agent's uninstalled
 * flag and Stop. The last test goes through Agent::Run on a virtual clock to bound the wait that
 * follows the word.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakes_test.h"

namespace velmora::agent {
namespace {

using namespace testing;

// The helper as the agent sees it: what it was told, and what it answers.
struct FakeUninstaller : Uninstaller {
  // Holds a reference to the uninstaller that made it, which must outlive the signal.
  struct Signal : UninstallSignal {
    explicit Signal(FakeUninstaller& u) : u_(u) {}
    Error Proceed() override {
      u_.told.push_back("go");
      return {};
    }
    Error Abort() override {
      // Recorded before the answer, so a failing Abort still shows that it was tried.
      u_.told.push_back("abort");
      return u_.abortErr;
    }
    FakeUninstaller& u_;
  };
  Result<std::unique_ptr<UninstallSignal>> Prepare(bool purge) override {
    // Noted even when preparing fails, so a test can see that the job's Purge was passed on.
    purges.push_back(purge);
    if (prepareErr) return fail(prepareErr);
    return std::make_unique<Signal>(*this);
  }
  std::vector<bool> purges;
  std::vector<std::string> told;
  // Empty errors mean success.
  Error prepareErr, abortErr;
};

struct UninstallFixture : AgentFixture<Agent> {
  // u is declared last but already built here: members are initialized before the constructor's
  // body runs.
  UninstallFixture() { a.Uninstaller = u; }
  JobResult run() {
    api::Job j;
    j.Kind = "uninstall";
    j.RunID = "run-1";
    j.JobID = "job-1";
    j.Purge = true;
    return uninstall(a, Context(), j, a.Log);
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& c : api->calls("event")) out.push_back(c.body["step"]);
    return out;
  }
  std::shared_ptr<FakeUninstaller> u = std::make_shared<FakeUninstaller>();
};

TEST(Uninstall, ReportsThenTellsTheHelperToGoAndStopsTheAgent) {
  UninstallFixture f;
  bool uninstalledWhileReporting = false;
  f.api->onResult = [&](const std::string&, const api::RunResult&) -> Error {
    // Read during the report: the agent must already count as uninstalled when the API hears of
    // it, and not just afterwards.
    uninstalledWhileReporting = f.a.uninstalled();
    return {};
  };
  JobResult out = f.run();
  EXPECT_TRUE(out.Stop);
  EXPECT_EQ(f.u->purges, std::vector<bool>{true});
  EXPECT_EQ(f.u->told, std::vector<std::string>{"go"});
  EXPECT_EQ(f.steps(), (std::vector<std::string>{"uninstall", "report"}));
  EXPECT_EQ(f.api->calls("result").at(0).body.dump(), R"({"status":"succeeded","errors":[]})");
  EXPECT_TRUE(uninstalledWhileReporting);
  EXPECT_TRUE(f.a.uninstalled());
  EXPECT_EQ(logged(*f.sink, "desinstalación reportada: el agente se quita del equipo").size(), 1u);
}

TEST(Uninstall, AReportThatCannotBeDeliveredTellsTheHelperToGiveUp) {
  // Whether Abort works changes nothing but one more warning: the agent stays either way.
  for (bool abortFails : {false, true}) {
    SCOPED_TRACE(abortFails);
    UninstallFixture f;
    if (abortFails) f.u->abortErr = Error("open abort: read-only file system");
    f.api->onResult = [](const std::string&, const api::RunResult&) -> Error {
      return statusError("POST", "/agent/runs/run-1/result", 404, "no existe");
    };
    JobResult out = f.run();
    EXPECT_FALSE(out.Stop);
    EXPECT_FALSE(f.a.uninstalled());
    // "go" must not appear: the helper would remove an agent that the API still believes
    // installed.
    EXPECT_EQ(f.u->told, std::vector<std::string>{"abort"});
    auto gaveUp = logged(*f.sink, "la desinstalación no sigue: no se pudo reportar a la api");
    ASSERT_EQ(gaveUp.size(), 1u);
    EXPECT_EQ(gaveUp[0]["error"], "POST /agent/runs/run-1/result: HTTP 404: no existe");
    EXPECT_EQ(logged(*f.sink, "no se pudo cancelar el proceso de la desinstalación").size(), abortFails ? 1u : 0u);
  }
}

TEST(Uninstall, AHelperThatCannotBePreparedFailsTheJob) {
  UninstallFixture f;
  f.u->prepareErr = Error("el agente no se instaló en este equipo con el instalador de Velmora");
  JobResult out = f.run();
  EXPECT_FALSE(out.Stop);
  EXPECT_FALSE(f.a.uninstalled());
  // No "report" step: the failed result is sent directly, and the flag is never set.
  EXPECT_EQ(f.steps(), std::vector<std::string>{"uninstall"});
  EXPECT_EQ(f.api->calls("result").at(0).body.dump(),
            R"({"status":"failed","errors":["el agente no se instaló en este equipo con el instalador de Velmora"]})");
  EXPECT_EQ(logged(*f.sink, "job fallido").size(), 1u);
}

TEST(Uninstall, AWordThatCannotBeWrittenKeepsTheAgentWorking) {
  UninstallFixture f;
  // Overrides Proceed alone, so the failed word is not recorded while the inherited Abort still
  // is.
  struct Unwritable : FakeUninstaller::Signal {
    using Signal::Signal;
    Error Proceed() override { return Error("open go: no space left on device"); }
  };
  struct Uninstaller : FakeUninstaller {
    Result<std::unique_ptr<UninstallSignal>> Prepare(bool) override { return std::make_unique<Unwritable>(*this); }
  };
  auto u = std::make_shared<Uninstaller>();
  f.a.Uninstaller = u;
  JobResult out = f.run();
  EXPECT_FALSE(out.Stop);
  EXPECT_FALSE(f.a.uninstalled());
  // The report was already delivered, yet the helper is told to give up and the flag is taken
  // back, so the agent goes on working.
  EXPECT_EQ(u->told, std::vector<std::string>{"abort"});
  EXPECT_EQ(logged(*f.sink, "no se pudo seguir con la desinstalación").size(), 1u);
  EXPECT_TRUE(logged(*f.sink, "desinstalación reportada: el agente se quita del equipo").empty());
}

// After the word the agent waits for its service to be stopped, but not for
// good: a helper that died leaves it ending with an error, to be started again.
TEST(Uninstall, TheWaitForTheServiceStopIsBounded) {
  for (bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "service stopped" : "helper gone");
    UninstallFixture f;
    VirtualClock clock;
    f.useClock(clock);
    api::Job job;
    job.Kind = "uninstall";
    job.RunID = "run-1";
    f.api->queue(job);
    auto [ctx, stop] = withCancel(Context());
    Error err;
    // The context is copied into the thread; f and err are shared by reference, so the thread is
    // joined before err is read.
    std::thread runner([&, ctx = ctx] { err = f.a.Run(ctx); });
    // The clock may move only once the agent is waiting, or the advance would not count towards
    // its limit.
    ASSERT_TRUE(f.sink->waitFor("el agente se está desinstalando: espera a que se detenga el servicio"));
    clock.settle(1);  // the loops have ended: the wait is the one sleeper
    if (stopped) {
      // One second short of the two-minute limit, so the stop arrives in time and Run ends without
      // error.
      clock.advance(119s);
      stop();
    } else {
      // Exactly the limit, with nobody stopping the service: Run must return the error by itself.
      clock.advance(120s);
    }
    runner.join();
    EXPECT_EQ(
        err.text(),
        stopped ? "" : "la desinstalación no siguió: el servicio no se detuvo en 2m0s; el agente vuelve a arrancar");
    EXPECT_EQ(f.u->told, std::vector<std::string>{"go"});
  }
}

}  // namespace
}  // namespace velmora::agent
