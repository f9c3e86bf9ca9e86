/*
 * Runs the settling of an update against real files in a temporary folder: a record is saved, a
 * start or a heartbeat is simulated, and then the executables, the stored record and the log are
 * inspected. A fixture gives each scenario its own folder, so no state carries over. Starts are
 * simulated by calling resumeUpdate again in the same process, which works because the count lives
 * in the record on disk. The argument splitting is checked separately, on plain lists.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "agent/errors.h"
#include "base/files.h"
#include "buildinfo.h"
#include "cmd/agent/run.h"
#include "tests/support/loglines.h"
#include "tests/support/tempdir.h"

namespace velmora::cmd {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  auto t = readFile(path);
  // A file that cannot be read gives a text that no fixture file contains, so a comparison fails
  // with a readable message.
  return t ? *t : "<none>";
}

// A state folder and a program folder where "agent" is the new version and
// "agent.prev" the old one.
struct Installed {
  testing::TempDir dir{"velmora-cmd-update"};
  config cfg;
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger log{sink};
  Installed() {
    cfg.stateDir = dir.dir("state");
    // Long enough that the watchdog does not fire in a test that confirms; the rollback test
    // shortens it.
    cfg.updateConfirmTimeout = 5min;
    std::ofstream(agent()) << "new";
    std::ofstream(agent() + ".prev") << "old";
  }
  std::string agent() const { return dir.file("agent"); }
  update::Pending pending(const std::string& to, int attempts = 0, const std::string& failure = "") {
    return update::Pending{"run-7", "job-7", "v0.9.0", to, {agent()}, {}, attempts, failure};
  }
  // A fatal assertion leaves just this function, so the calling test goes on after a failed save.
  void save(const update::Pending& p) { ASSERT_FALSE(update::Save(cfg.stateDir, p)); }
  std::optional<update::Pending> record() {
    auto p = update::Load(cfg.stateDir);
    // An unreadable record and an absent one both come back as nullopt.
    return p ? *p : std::nullopt;
  }
};

TEST(ResumeUpdate, CountsStartsAndRollsBackOnTheFourth) {
  Installed in;
  in.save(in.pending(buildinfo::kVersion));
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    auto r = resumeUpdate(Context::background(), in.cfg, in.log);
    EXPECT_FALSE(r.err);
    ASSERT_TRUE(r.pending);
    EXPECT_EQ(r.failure, "");
    ASSERT_TRUE(in.record());
    EXPECT_EQ(in.record()->Attempts, start);
  }
  // The stored count is 3 by now, so this start makes it 4 and triggers the rollback.
  auto r = resumeUpdate(Context::background(), in.cfg, in.log);
  EXPECT_TRUE(Is(r.err, agent::ErrRestart));
  EXPECT_EQ(slurp(in.agent()), "old");
  // The rejected executable is set aside under another name and not deleted.
  EXPECT_EQ(slurp(in.agent() + ".failed"), "new");
  ASSERT_TRUE(in.record());
  std::string reason = std::string("la versión ") + buildinfo::kVersion +
                       " arrancó 3 veces sin llegar a conectarse con la api: se restauró v0.9.0";
  EXPECT_EQ(in.record()->Failure, reason);

  // The old version, started again, reports the failure.
  r = resumeUpdate(Context::background(), in.cfg, in.log);
  // This process still has the version the record names as its target, so it is the stored failure
  // that sends the call to the reporting branch.
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.failure, reason);
  ASSERT_TRUE(r.pending);
  EXPECT_EQ(r.pending->RunID, "run-7");
  EXPECT_EQ(testing::logged(*in.sink, "la actualización del agente no quedó instalada").size(), 1u);
}

TEST(ResumeUpdate, InterruptedOrUnreadableRecords) {
  struct Case {
    std::string name, to;
  } cases[] = {{"other version", "v99.0.0"}, {"unreadable target", "dev"}};
  // The first target is readable but differs from the running version, the second cannot be
  // compared. Neither matches, so both count as interrupted: the old file returns and, with no
  // error set, the run may go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed in;
    in.save(in.pending(c.to));
    auto r = resumeUpdate(Context::background(), in.cfg, in.log);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.failure, "la actualización a " + c.to + " se interrumpió antes de terminar: el agente sigue en " +
                             buildinfo::kVersion);
    EXPECT_EQ(slurp(in.agent()), "old");
  }
  Installed broken;
  // A lone brace is not valid JSON, so loading fails. That is logged and treated as having no
  // update to settle.
  std::ofstream(broken.cfg.stateDir + "/update.json") << "{";
  auto r = resumeUpdate(Context::background(), broken.cfg, broken.log);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.pending);
  EXPECT_EQ(testing::logged(*broken.sink, "no se pudo leer la actualización pendiente").size(), 1u);
}

TEST(ConfirmUpdate, FirstHeartbeatConfirmsOnce) {
  Installed in;
  in.save(in.pending(buildinfo::kVersion, 1));
  auto [ctx, cancel] = withCancel(Context::background());
  {
    // The inner scope makes the destructor join the watchdog before the checks, so nothing can
    // still change the files or the log.
    UpdateConfirmation c(ctx, cancel, in.cfg, in.pending(buildinfo::kVersion, 1), in.log);
    c.confirm();
    c.confirm();
  }
  EXPECT_FALSE(in.record());
  EXPECT_EQ(testing::logged(*in.sink, "agente actualizado").size(), 1u);
  EXPECT_EQ(slurp(in.agent()), "new");
  // Confirming stops the watch alone; the run's context has to stay alive.
  EXPECT_FALSE(ctx.done());
}

TEST(ConfirmUpdate, NoHeartbeatInTimeRollsBack) {
  Installed in;
  in.cfg.updateConfirmTimeout = 50ms;
  in.save(in.pending(buildinfo::kVersion, 1));
  auto [ctx, cancel] = withCancel(Context::background());
  UpdateConfirmation c(ctx, cancel, in.cfg, in.pending(buildinfo::kVersion, 1), in.log);
  // Blocks until the watchdog cancels the run. The rollback comes before that, so the files can be
  // checked without further waiting.
  ctx.wait();
  EXPECT_TRUE(Is(ctx.cause(), agent::ErrRestart));
  c.confirm();  // too late: no effect
  EXPECT_EQ(slurp(in.agent()), "old");
  ASSERT_TRUE(in.record());
  EXPECT_EQ(in.record()->Failure, std::string("la versión ") + buildinfo::kVersion +
                                      " no logró conectarse con la api en 50ms: se restauró v0.9.0");
  EXPECT_TRUE(testing::logged(*in.sink, "agente actualizado").empty());
}

TEST(PreflightArgs, SecretsMoveToTheEnvironment) {
  std::vector<std::string> env;
  // Covers a secret with a separate value, one written with '=', and a "-token" after the
  // separator that must stay in place. The variables come out in the order of the flags.
  auto args = preflightArgs(
      {"-api-url", "https://a", "--token", "vla_x", "-registration-token=vle_y", "-fs-browse", "--", "-token"}, env);
  EXPECT_EQ(args, (std::vector<std::string>{"-api-url", "https://a", "-fs-browse", "--", "-token"}));
  EXPECT_EQ(env, (std::vector<std::string>{"VELMORA_AGENT_TOKEN=vla_x", "VELMORA_REGISTRATION_TOKEN=vle_y"}));
}

}  // namespace
}  // namespace velmora::cmd
