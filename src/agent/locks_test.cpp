/*
 * Checks the lock marker and the agent's unlocking with a real temporary directory and a fake
 * restic runner. Tests hold a repository inside a block, so that leaving it runs the release, and
 * then read the marker text, the recorded unlock calls and the removed locks noted for the
 * heartbeat. Between them they cover a clean end, a cut with different causes, a key left by an
 * earlier job, a damaged marker and recovery at start.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/fakes_test.h"
#include "base/files.h"
#include "base/json.h"

namespace velmora::agent {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Member order matters: dir is taken from tmp and log from fx, so each must come after its source.
// tmp is declared first and so destroyed last, after the agent that uses the directory.
class Locks : public ::testing::Test {
 protected:
  // Runs after all members are initialised, so the runner and the directory name are ready to be
  // given to the agent.
  Locks() {
    fx.a.Restic = restic;
    fx.a.StateDir = dir;
    fs::create_directories(dir);
  }
  std::string marker() const { return dir + "/restic-locks.json"; }
  std::string markerText() const {
    auto t = readFile(marker());
    return t ? *t : "<none>";
  }
  // A job context, and one cut by the API.
  std::pair<Context, Canceler> job() { return withCancel(Context()); }

  TempDir tmp{"velmora-locks"};
  std::string dir = tmp.path();
  AgentFixture<Agent> fx;
  std::shared_ptr<FakeRunner> restic = std::make_shared<FakeRunner>();
  restic::Repository repo{"s3:https://s3.example/b/agents/agt_1", "pw"};
  Logger log = fx.a.Log;
};

TEST_F(Locks, MarkerFile) {
  EXPECT_EQ(*loadPendingLocks(dir), std::vector<std::string>{});
  // An Error is true when something failed, so ASSERT_FALSE here means the save worked.
  ASSERT_FALSE(savePendingLocks(dir, {"agents/a", "agents/b"}));
  EXPECT_EQ(markerText(), R"({"repositories":["agents/a","agents/b"]})");
  EXPECT_EQ(*loadPendingLocks(dir), (std::vector<std::string>{"agents/a", "agents/b"}));
  ASSERT_FALSE(savePendingLocks(dir, {}));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(savePendingLocks(dir, {}));  // already gone: fine
  std::ofstream(marker()) << "{";
  // A Result is the other way round: false means failure. Cut-off JSON must be an error, not an
  // empty list.
  EXPECT_FALSE(loadPendingLocks(dir));
}

TEST_F(Locks, UnlockOutcomes) {
  struct Case {
    const char* name;
    // What restic answers: the number of locks removed, or an error.
    Result<int> answer;
    // What unlock must return: true when the repository is free afterwards.
    bool want;
    size_t listed;
    // Null when the case must not log anything.
    const char* logMsg;
  } cases[] = {
      {"no repository counts as free", fail(errorf("x: %w", restic::errNoRepository)), true, 0, nullptr},
      {"nothing removed: free, nothing noted", 0, true, 0, nullptr},
      {"removed locks are noted", 2, true, 1, "locks de restic quitados"},
      {"failure", fail(Error("red caída")), false, 0, "no se pudo quitar el lock de restic del repositorio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops entries left by an earlier case, so the count below belongs to this one.
    fx.a.removedLocks().take();
    // The sink keeps the lines of all cases, so each case is judged by the difference.
    size_t before = fx.sink->lines().size();
    restic->onUnlock = [&](const restic::Repository&) { return c.answer; };
    EXPECT_EQ(fx.a.unlock(Context(), "agents/agt_1", repo, "interrupted", log), c.want);
    auto noted = fx.a.removedLocks().take();
    ASSERT_EQ(noted.size(), c.listed);
    if (c.listed) {
      EXPECT_EQ(noted[0].Locks, 2);
      EXPECT_EQ(noted[0].Reason, "interrupted");
      EXPECT_EQ(noted[0].Repository, "agents/agt_1");
    }
    auto lines = fx.sink->lines();
    EXPECT_EQ(lines.size() - before, c.logMsg ? 1u : 0u);
    if (c.logMsg) {
      EXPECT_NE(lines.back().find(c.logMsg), std::string::npos) << lines.back();
    }
  }
}

TEST_F(Locks, CleanJobLeavesNoMarker) {
  auto [ctx, cancel] = job();
  {
    auto hold = fx.a.holdRepository(ctx, "agents/agt_1", repo, log);
    // The key is on disk while the job runs; this is what a crash would leave behind.
    EXPECT_EQ(markerText(), R"({"repositories":["agents/agt_1"]})");
  }
  EXPECT_FALSE(fs::exists(marker()));
  // The context was never cut and the key was not listed before, so the release just drops the key
  // without calling restic.
  EXPECT_TRUE(restic->calls("unlock").empty());
}

TEST_F(Locks, CutsUnlockOnlyWhenTheApiAskedOrTheWindowClosed) {
  struct Case {
    Error cause;
    // Error() stands for a cancel without a given cause and "se apaga" for an unrelated one;
    // neither allows an unlock.
    bool unlocks;
  } cases[] = {{errCancelRequested, true}, {errWindowClosed, true}, {Error(), false}, {Error("se apaga"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause.text());
    // A case that does not unlock leaves its key behind. Without this reset, the last case would
    // find the key listed, unlock it while taking the hold and count one call where none is
    // expected.
    ASSERT_FALSE(savePendingLocks(dir, {}));
    size_t before = restic->calls("unlock").size();
    restic->onUnlock = [](const restic::Repository&) { return Result<int>(1); };
    auto [ctx, cancel] = job();
    {
      auto hold = fx.a.holdRepository(ctx, "agents/agt_1", repo, log);
      // The cancel comes before the block ends, so the hold's release sees a context that is
      // already done.
      cancel(c.cause);
    }
    EXPECT_EQ(restic->calls("unlock").size() - before, c.unlocks ? 1u : 0u);
    // Unlocked: the key leaves the marker; stopped for another reason, it stays.
    EXPECT_EQ(fs::exists(marker()), !c.unlocks);
    if (c.unlocks) {
      // The reason is the same for both causes, a closed window included.
      EXPECT_EQ(fx.a.removedLocks().take().back().Reason, "cancelled");
    }
  }
}

TEST_F(Locks, AListedKeyIsUnlockedFirstAndKeptWhenThatFails) {
  // The key is listed before the hold, as if an earlier job had crashed; the other key must
  // survive all that follows.
  ASSERT_FALSE(savePendingLocks(dir, {"agents/otro", "agents/agt_1"}));
  restic->onUnlock = [](const restic::Repository&) { return Result<int>(fail(Error("no"))); };
  auto [ctx, cancel] = job();
  {
    auto hold = fx.a.holdRepository(ctx, "agents/agt_1", repo, log);
    // Counted while the hold is alive: the unlock happens when the hold is taken, not when it is
    // released.
    EXPECT_EQ(restic->calls("unlock").size(), 1u);
  }
  // The job itself ended normally, yet the key stays because the earlier locks could not be
  // removed.
  EXPECT_EQ(markerText(), R"({"repositories":["agents/otro","agents/agt_1"]})");

  restic->onUnlock = [](const restic::Repository&) { return Result<int>(1); };
  { auto hold = fx.a.holdRepository(ctx, "agents/agt_1", repo, log); }
  // This time the unlock worked, so the normal release takes the key out and leaves the other
  // repository's alone.
  EXPECT_EQ(markerText(), R"({"repositories":["agents/otro"]})");
  // The reason is "interrupted" because the locks came from the earlier job, not from a cut of
  // this one.
  EXPECT_EQ(fx.a.removedLocks().take().back().Reason, "interrupted");
}

// A damaged marker must not block a job: it is logged, treated as empty and overwritten with the
// new key. The hold is still alive at the checks, so that key is expected in the file.
TEST_F(Locks, UnreadableMarkerIsReplaced) {
  std::ofstream(marker()) << "no es json";
  auto [ctx, cancel] = job();
  auto hold = fx.a.holdRepository(ctx, "agents/agt_1", repo, log);
  EXPECT_EQ(logged(*fx.sink, "no se pudo leer el marcador de locks de restic").size(), 1u);
  EXPECT_EQ(markerText(), R"({"repositories":["agents/agt_1"]})");
}

TEST_F(Locks, RecoveryAtStartUnlocksEveryListedKey) {
  ASSERT_FALSE(savePendingLocks(dir, {"agents/agt_1", "agents/otro"}));
  // One repository fails and the other gives 3, to show that a failure neither stops the rest nor
  // loses its key.
  restic->onUnlock = [](const restic::Repository& r) {
    return r.URL.ends_with("/otro") ? Result<int>(fail(Error("no"))) : Result<int>(3);
  };
  fx.a.recoverLocks(Context());
  auto unlocks = restic->calls("unlock");
  ASSERT_EQ(unlocks.size(), 2u);
  // The URL is built from the credentials the API gave, not from the fixture's repo, hence the
  // different host port and bucket.
  EXPECT_EQ(unlocks[0].repo.URL, "s3:https://s3.example:9000/bucket/agents/agt_1");
  EXPECT_EQ(unlocks[0].repo.Password, "pw");
  // restic gets its credentials from a server on the local machine, started for the recovery.
  EXPECT_TRUE(unlocks[0].repo.CredentialsURI.starts_with("http://127.0.0.1:"));
  EXPECT_EQ(markerText(), R"({"repositories":["agents/otro"]})");
  auto intro = logged(*fx.sink, "el agente se cortó con un job en curso: se quitan los locks de restic que pudo dejar");
  ASSERT_EQ(intro.size(), 1u);
  EXPECT_EQ(intro[0]["repositories"], Json::parse(R"(["agents/agt_1","agents/otro"])"));
  auto noted = fx.a.removedLocks().take();
  // One entry, from the repository that worked; the failed unlock notes nothing.
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0].Locks, 3);

  // Without credentials the marker stays.
  fx.api->onCredentials = [] { return Result<api::Credentials>(fail(Error("api caída"))); };
  fx.a.recoverLocks(Context());
  EXPECT_EQ(logged(*fx.sink, "no se pudieron quitar los locks de restic").size(), 1u);
  EXPECT_EQ(markerText(), R"({"repositories":["agents/otro"]})");
}

}  // namespace
}  // namespace velmora::agent
