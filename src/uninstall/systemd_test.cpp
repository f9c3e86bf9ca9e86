/*
 * Tests Systemd with scripted command answers and counted pauses, so no real systemctl or dpkg
 * runs and no time is spent waiting. systemd() joins a FakeCommands, which records and answers
 * command lines, to a sleeper that adds each pause to a Duration. Answers are looked up by the
 * whole command line, so the exact arguments matter. The Systemd keeps pointers to both the
 * FakeCommands and the Duration, so they must outlive it and stay where they are.
 */
#include "uninstall/systemd.h"

#include <deque>
#include <map>

#include <gtest/gtest.h>

namespace velmora::uninstall {
namespace {

using namespace std::chrono_literals;

// systemctl and dpkg-query as a script: each command line gets its answers
// in order (the last one repeats); every call is recorded.
struct FakeCommands {
  std::map<std::string, std::deque<Result<std::string>>> answers;
  std::vector<std::string> calls;
  std::vector<Duration> limits;  // what was left of each call's time limit

  Runner runner() {
    return [this](const Context& ctx, const std::vector<std::string>& argv) -> Result<std::string> {
      std::string line;
      // Joins the arguments with single spaces, giving for instance "systemctl daemon-reload", the
      // form used as key in answers.
      for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      auto deadline = ctx.deadline();
      // The remainder is a little below the limit, since some time has passed since the context
      // was made. A call without a deadline records Duration::max(), which fails the upper bound
      // in EveryCallHasATimeLimit.
      limits.push_back(deadline ? *deadline - std::chrono::steady_clock::now() : Duration::max());
      auto it = answers.find(line);
      // A command without a script succeeds with empty output. For dpkg-query that means "not from
      // a package", and for FragmentPath it means there is no unit file to delete.
      if (it == answers.end() || it->second.empty()) return std::string();
      Result<std::string> r = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return r;
    };
  }
};

const std::string kLoad = "systemctl show --property=LoadState --value velmora-agent.service";
const std::string kActive = "systemctl show --property=ActiveState --value velmora-agent.service";
const std::string kPkg = "dpkg-query -W -f=${Status} velmora-agent";

Systemd systemd(FakeCommands& f, Duration* slept) {
  Systemd s(f.runner());
  s.sleeper = [slept](const Context&, Duration d) {
    *slept += d;
    // True lets the polling go on; false would make Remove return the context's error.
    return true;
  };
  return s;
}

TEST(Systemd, InstalledFollowsTheLoadState) {
  struct Case {
    Result<std::string> answer;
    std::optional<bool> want;  // none: an error
  } cases[] = {
      {std::string("loaded\n"), true},
      {std::string("not-found\n"), false},
      {std::string("masked\n"), std::nullopt},
      {fail(Error("exit status 1")), std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer ? *c.answer : c.answer.error().text());
    FakeCommands f;
    f.answers[kLoad] = {c.answer};
    Duration slept{};
    auto got = systemd(f, &slept).Installed(Context::background());
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got);
    }
  }
}

TEST(Systemd, StopsWaitsThenDeletesTheUnitOrRemovesThePackage) {
  for (bool package : {false, true}) {
    SCOPED_TRACE(package ? "package" : "unit");
    FakeCommands f;
    f.answers[kLoad] = {std::string("loaded\n")};
    // Two reads of "deactivating" cost two pauses of 500 ms, the 1 s expected below; the third
    // read ends the loop.
    f.answers[kActive] = {std::string("deactivating\n"), std::string("deactivating\n"), std::string("inactive\n")};
    if (package) f.answers[kPkg] = {std::string("install ok installed")};
    Duration slept{};
    Systemd s = systemd(f, &slept);
    s.Purge = true;
    EXPECT_FALSE(s.Remove(Context::background()));
    EXPECT_EQ(slept, 1s);
    // Five calls come first: LoadState, the stop and three ActiveState reads. The package path
    // adds two more and the unit path four.
    std::vector<std::string> tail(f.calls.end() - (package ? 2 : 4), f.calls.end());
    if (package) {
      EXPECT_EQ(tail, (std::vector<std::string>{kPkg, "dpkg --purge velmora-agent"}));
    } else {
      // The empty FragmentPath keeps this case from deleting a real file between disable and
      // daemon-reload.
      EXPECT_EQ(tail,
                (std::vector<std::string>{kPkg, "systemctl show --property=FragmentPath --value velmora-agent.service",
                                          "systemctl disable velmora-agent.service", "systemctl daemon-reload"}));
    }
    // Call 0 is the LoadState query, so the stop comes right after it.
    EXPECT_EQ(f.calls[1], "systemctl stop --no-block velmora-agent.service");
  }
}

TEST(Systemd, AServiceThatDoesNotStopInTimeIsLeftInPlace) {
  FakeCommands f;
  f.answers[kLoad] = {std::string("loaded\n")};
  // The single answer repeats, so the service never settles.
  f.answers[kActive] = {std::string("deactivating\n")};
  Duration slept{};
  Systemd s = systemd(f, &slept);
  Error err = s.Remove(Context::background());
  EXPECT_TRUE(err.same(errStopTimeout)) << err.text();
  // Exactly 600 pauses of 500 ms: the loop gives up as soon as the sum reaches the limit.
  EXPECT_EQ(slept, kStopTimeout);
  // No package is scripted, so going on past the timeout would have led to the unit path and its
  // "disable".
  for (const auto& c : f.calls) EXPECT_EQ(c.find("disable"), std::string::npos) << c;
}

// Every call has a time limit: 30 s for systemctl and dpkg-query, 5 min for dpkg.
TEST(Systemd, EveryCallHasATimeLimit) {
  FakeCommands f;
  f.answers[kLoad] = {std::string("loaded\n")};
  f.answers[kActive] = {std::string("inactive\n")};
  // The package path brings both limits into one run: dpkg-query has the short one and dpkg the
  // long one.
  f.answers[kPkg] = {std::string("install ok installed")};
  Duration slept{};
  EXPECT_FALSE(systemd(f, &slept).Remove(Context::background()));
  ASSERT_EQ(f.calls.size(), f.limits.size());
  ASSERT_FALSE(f.calls.empty());
  for (size_t i = 0; i < f.calls.size(); ++i) {
    SCOPED_TRACE(f.calls[i]);
    // The space after "dpkg" keeps dpkg-query out of the long limit.
    Duration want = f.calls[i].starts_with("dpkg ") ? kDpkgLimit : kSystemctlLimit;
    EXPECT_LE(f.limits[i], want);
    // Leaves 10 s for a slow machine: 20 to 30 s for systemctl and 290 to 300 s for dpkg, ranges
    // that cannot be confused.
    EXPECT_GT(f.limits[i], want - 10s);
  }
}

// A package that dpkg could not remove (dpkg locked, say) is still installed:
// its service is started again and the removal fails.
TEST(Systemd, APackageThatStaysGetsItsServiceStartedAgain) {
  FakeCommands f;
  f.answers[kLoad] = {std::string("loaded\n")};
  f.answers[kActive] = {std::string("inactive\n")};
  f.answers[kPkg] = {std::string("install ok installed")};
  f.answers["dpkg --remove velmora-agent"] = {fail(Error("exit status 2"))};
  Duration slept{};
  // The restart has no script and so succeeds, which leaves the removal's error alone; a failed
  // restart would be joined to it.
  EXPECT_EQ(systemd(f, &slept).Remove(Context::background()).text(),
            "quitando el paquete velmora-agent: exit status 2");
  EXPECT_EQ(f.calls.back(), "systemctl start --no-block velmora-agent.service");
}

TEST(Systemd, FailuresAreWorded) {
  FakeCommands f;
  f.answers[kLoad] = {std::string("loaded\n")};
  f.answers["systemctl stop --no-block velmora-agent.service"] = {fail(Error("exit status 5"))};
  Duration slept{};
  EXPECT_EQ(systemd(f, &slept).Remove(Context::background()).text(), "frenando el servicio: exit status 5");

  // The stop now succeeds, so the second run gets as far as the failing ActiveState query.
  f.answers["systemctl stop --no-block velmora-agent.service"] = {std::string()};
  f.answers[kActive] = {fail(Error("exit status 1"))};
  EXPECT_EQ(systemd(f, &slept).Remove(Context::background()).text(), "consultando el servicio: exit status 1");

  FakeCommands gone;
  gone.answers[kLoad] = {std::string("not-found\n")};
  EXPECT_FALSE(systemd(gone, &slept).Remove(Context::background()));
  // Only the LoadState query ran: a unit that systemd does not find needs neither a stop nor a
  // removal.
  EXPECT_EQ(gone.calls.size(), 1u);
}

}  // namespace
}  // namespace velmora::uninstall
