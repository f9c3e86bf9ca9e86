/*
 * Tests the start-up handling of self-updates on real files: a temporary folder holds the text
 * "new" as the agent and "old" as its previous copy, so reading the agent file tells which version
 * is in place. A record that names this build's own version makes the test play the new version.
 * The confirmation tests use short timeouts where a rollback is wanted and check the run's
 * context, the record, the files and the log. The preflight test runs a shell script as the staged
 * binary.
 */
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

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
    cfg.updateConfirmTimeout = 5min;
    std::ofstream(agent()) << "new";
    std::ofstream(agent() + ".prev") << "old";
  }
  std::string agent() const { return dir.file("agent"); }
  update::Pending pending(const std::string& to, int attempts = 0, const std::string& failure = "") {
    return update::Pending{"run-7", "job-7", "v0.9.0", to, {agent()}, {}, attempts, failure};
  }
  // ASSERT needs a function returning void; a failure leaves save, not the test that called it.
  void save(const update::Pending& p) { ASSERT_FALSE(update::Save(cfg.stateDir, p)); }
  // No record and an unreadable one both give nullopt.
  std::optional<update::Pending> record() {
    auto p = update::Load(cfg.stateDir);
    return p ? *p : std::nullopt;
  }
};

TEST(ResumeUpdate, CountsStartsAndRollsBackOnTheFourth) {
  Installed in;
  // The record targets this build's version, so each resumeUpdate call acts as one start of the
  // new version.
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
  // Stored Attempts is 3; this call makes it 4, over the limit.
  auto r = resumeUpdate(Context::background(), in.cfg, in.log);
  EXPECT_TRUE(Is(r.err, agent::ErrRestart));
  EXPECT_EQ(slurp(in.agent()), "old");
  EXPECT_EQ(slurp(in.agent() + ".failed"), "new");
  ASSERT_TRUE(in.record());
  std::string reason = std::string("la versión ") + buildinfo::kVersion +
                       " arrancó 3 veces sin llegar a conectarse con la api: se restauró v0.9.0";
  EXPECT_EQ(in.record()->Failure, reason);

  // The old version, started again, reports the failure.
  r = resumeUpdate(Context::background(), in.cfg, in.log);
  // The binary under test still has the target version: the recorded Failure alone selects this
  // path.
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.failure, reason);
  ASSERT_TRUE(r.pending);
  EXPECT_EQ(r.pending->RunID, "run-7");
  EXPECT_EQ(testing::logged(*in.sink, "la actualización del agente no quedó instalada").size(), 1u);
}

TEST(ResumeUpdate, InterruptedOrUnreadableRecords) {
  // v99.0.0 can be compared but differs from this build; dev cannot be compared at all. Both must
  // skip the trial path and restore the old binary.
  struct Case {
    std::string name, to;
  } cases[] = {{"other version", "v99.0.0"}, {"unreadable target", "dev"}};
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
  // Cut-off JSON: loading fails, and the agent must start anyway with nothing pending.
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
    // The scope ends the object, joining the watchdog before the checks below.
    UpdateConfirmation c(ctx, cancel, in.cfg, in.pending(buildinfo::kVersion, 1), in.log);
    c.confirm();
    // The second call finds the update settled: one log line, not two.
    c.confirm();
  }
  EXPECT_FALSE(in.record());
  EXPECT_EQ(testing::logged(*in.sink, "agente actualizado").size(), 1u);
  EXPECT_EQ(slurp(in.agent()), "new");
  // Confirming ends only the watch; the run goes on.
  EXPECT_FALSE(ctx.done());
}

TEST(ConfirmUpdate, NoHeartbeatInTimeRollsBack) {
  Installed in;
  in.cfg.updateConfirmTimeout = 50ms;
  in.save(in.pending(buildinfo::kVersion, 1));
  auto [ctx, cancel] = withCancel(Context::background());
  UpdateConfirmation c(ctx, cancel, in.cfg, in.pending(buildinfo::kVersion, 1), in.log);
  // The cancellation comes after the rollback, so files and record are final once this returns.
  ctx.wait();
  EXPECT_TRUE(Is(ctx.cause(), agent::ErrRestart));
  c.confirm();  // too late: no effect
  EXPECT_EQ(slurp(in.agent()), "old");
  ASSERT_TRUE(in.record());
  EXPECT_EQ(in.record()->Failure, std::string("la versión ") + buildinfo::kVersion +
                                      " no logró conectarse con la api en 50ms: se restauró v0.9.0");
  EXPECT_TRUE(testing::logged(*in.sink, "agente actualizado").empty());
}

// A run stuck where its cancellation cannot reach still ends after the
// rollback, with the code that gets the old version started; one that ends
// by itself is left to end.
TEST(ConfirmUpdate, ARunThatDoesNotEndAfterTheRollbackIsEnded) {
  // Only the stuck run waits inside the scope; the other leaves at once, and the destructor
  // releases the watchdog before the 200ms pass.
  for (bool stuck : {true, false}) {
    SCOPED_TRACE(stuck ? "stuck" : "ends");
    Installed in;
    in.cfg.updateConfirmTimeout = 20ms;
    in.save(in.pending(buildinfo::kVersion, 1));
    auto [ctx, cancel] = withCancel(Context::background());
    std::promise<int> exited;
    auto code = exited.get_future();
    {
      UpdateConfirmation c(ctx, cancel, in.cfg, in.pending(buildinfo::kVersion, 1), in.log, 200ms,
                           [&](int n) { exited.set_value(n); });
      ctx.wait();
      if (stuck) {
        // Ten seconds is a ceiling; the exit is due 200ms after the cancellation.
        ASSERT_EQ(code.wait_for(10s), std::future_status::ready);
        // The code that exitCode gives for ErrRestart.
        EXPECT_EQ(code.get(), 75);
      }
    }
    EXPECT_EQ(slurp(in.agent()), "old");
    EXPECT_EQ(testing::logged(*in.sink,
                              "el agente no terminó a tiempo después de deshacer la actualización: se corta el proceso")
                  .size(),
              stuck ? 1u : 0u);
    if (!stuck) {
      EXPECT_EQ(code.wait_for(0ms), std::future_status::timeout);  // the watchdog is joined
    }
  }
}

#ifndef _WIN32  // the staged program is a shell script
// The staged binary's check gets its command word, this configuration's API
// and state folder, and what reaching the API takes: no token, no other
// variable of the agent's.
TEST(Preflight, RunsSelfcheckWithOnlyWhatReachingTheApiTakes) {
  testing::TempDir dir("velmora-preflight");
  std::string seen = dir.file("seen");
  // Records its arguments and sorted environment, then fails with padded text on stderr, which the
  // check must trim.
  std::ofstream(dir.file("staged")) << "#!/bin/sh\necho \"$@\" > " << seen << "\nenv | sort >> " << seen
                                    << "\necho ' sin api ' >&2\nexit 3\n";
  ::chmod(dir.file("staged").c_str(), 0755);
  config cfg;
  cfg.apiURL = "https://api.example";
  cfg.stateDir = dir.dir("state");
  cfg.token = "vla_secreto";
  // The agent's own arguments hold the token too: they must not reach the script, which should see
  // just selfcheck.
  cfg.args = {"-token", "vla_secreto", "-heartbeat-interval", "1s"};
  // The first four are on the passed list; the last four must be left out.
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"},
                                            {"SSL_CERT_FILE", "/etc/ca.pem"},
                                            {"HTTPS_PROXY", "http://proxy:3128"},
                                            {"no_proxy", "localhost"},
                                            {"VELMORA_AGENT_TOKEN", "vla_secreto"},
                                            {"VELMORA_REGISTRATION_TOKEN", "vle_secreto"},
                                            {"LD_PRELOAD", "/tmp/x.so"},
                                            {"RESTIC_PASSWORD", "clave"}};
  Getenv getenv = [&](const std::string& name) { return env.count(name) ? env[name] : ""; };
  Error err = preflight(cfg, getenv)(Context::background(), dir.file("staged"));
  EXPECT_EQ(err.text(), "exit status 3: sin api");
  // PWD is set by the shell itself. With no locale variable passed, sort goes by bytes and puts
  // no_proxy after the capitals.
  EXPECT_EQ(slurp(seen),
            "selfcheck\n"
            "HTTPS_PROXY=http://proxy:3128\n"
            "PATH=/usr/bin:/bin\n"
            "PWD=" +
                std::filesystem::current_path().string() +
                "\n"
                "SSL_CERT_FILE=/etc/ca.pem\n"
                "VELMORA_API_URL=https://api.example\n"
                "VELMORA_STATE_DIR=" +
                cfg.stateDir +
                "\n"
                "no_proxy=localhost\n");
}
#endif

}  // namespace
}  // namespace velmora::cmd
