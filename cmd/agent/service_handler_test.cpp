/*
 * Drives service::Execute on the test's own thread through a real ServiceInbox, with a run
 * function that each test supplies. Requests are pushed before Execute starts, so they wait in the
 * queue and are handled in a known order. The harness collects what comes out: the reported
 * states, the log lines and the code given to exitProcess. The tests then compare these with the
 * ServiceExit for a requested stop, for a run that ends by itself and for requests that do not
 * stop it.
 */
#include "cmd/agent/service_handler.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/errors.h"
#include "api/errors.h"
#include "base/format.h"
#include "tests/support/loglines.h"

namespace velmora::cmd {
namespace {

using namespace std::chrono_literals;
using State = ServiceState;

// A service whose run is the test's, with the reports and the process exit
// it asked for.
struct harness {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  ServiceInbox inbox;
  std::mutex mu;
  std::vector<State> reports;
  // Stays empty unless Execute calls exitProcess, which tells a process exit apart from a plain
  // return.
  std::optional<int> exited;

  // The exit callback keeps a pointer to this harness, so the harness must outlive the service.
  service make(RunFunction run) {
    service s{config{}, Logger(sink), std::move(run), [this](int code) { exited = code; }};
    // Short enough for several stop-pending reports to fit into a 200ms run end; the default of 10
    // seconds would give none.
    s.stopReportEvery = 50ms;
    return s;
  }
  ServiceExit execute(const service& s) {
    return s.Execute(inbox, [this](State st) {
      std::lock_guard lock(mu);
      reports.push_back(st);
    });
  }
  std::vector<State> reported() {
    std::lock_guard lock(mu);
    return reports;
  }
};

// A run that ends as told once the service cancels it, after `lingers`.
RunFunction untilCancelled(Error result, Duration lingers = 0ms) {
  return [result, lingers](const Context& ctx, const config&, const Logger&) {
    // The cancellation cuts this wait short; the hour is only an upper bound.
    ctx.waitFor(1h);
    std::this_thread::sleep_for(lingers);
    return result;
  };
}

TEST(ServiceHandler, StopAndShutdownCancelTheRunAndEndWithZeroOnceItHasEnded) {
  struct Case {
    const char* name;
    ServiceControl control;
    Error runResult;     // what run returns after the cancellation
    bool loggedAnError;  // "el agente terminó con error"
  } cases[] = {
      {"stop, run ends cleanly", ServiceControl::Stop, Error(), false},
      {"shutdown, run ends cleanly", ServiceControl::Shutdown, Error(), false},
      {"stop, run says it was cancelled", ServiceControl::Stop, ErrCanceled, false},
      {"stop, run fails on the way out", ServiceControl::Stop, Error("no se pudo reportar"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    std::atomic<bool> ended{false};
    service s = h.make(
        [&, inner = untilCancelled(c.runResult, 200ms)](const Context& ctx, const config& cfg, const Logger& log) {
          Error e = inner(ctx, cfg, log);
          // Set before run returns, and so before the inbox hears of the end: Execute can return
          // with this still false only if it did not wait.
          ended = true;
          return e;
        });
    h.inbox.push(c.control);
    EXPECT_EQ(h.execute(s), ServiceExit{});
    EXPECT_TRUE(ended) << "Execute returned before run had ended";
    auto r = h.reported();
    // StartPending, Running and the first StopPending make three; a run that lingers 200ms with a
    // report every 50ms adds at least one more.
    ASSERT_GE(r.size(), 4u);  // the stop takes a few report intervals
    EXPECT_EQ(std::vector<State>(r.begin(), r.begin() + 3),
              (std::vector<State>{State::StartPending, State::Running, State::StopPending}));
    for (size_t i = 3; i < r.size(); ++i) EXPECT_EQ(r[i], State::StopPending) << "report " << i;
    auto errors = testing::logged(*h.sink, "el agente terminó con error");
    ASSERT_EQ(errors.size(), c.loggedAnError ? 1u : 0u);
    if (c.loggedAnError) {
      EXPECT_EQ(errors[0]["error"], "no se pudo reportar");
    }
    // A requested stop returns through Execute even when run fails, without ending the process.
    EXPECT_FALSE(h.exited);
  }
}

TEST(ServiceHandler, ARunThatEndsByItselfDecidesHowTheServiceEnds) {
  // Both errors are wrapped with %w, so the handler has to find the cause with Is and not by
  // comparing the error itself.
  const Error rejected = errorf("el token de registro no sirve: %w", api::ErrRejected);
  const Error restart = errorf("instalado: %w", agent::ErrRestart);
  struct Case {
    const char* name;
    Error err;
    ServiceExit exit;
    std::optional<int> exited;  // the process ended at once with this code
    const char* msg;            // the last log line
  } cases[] = {
      {"no error: a clean stop", Error(), {false, 0}, std::nullopt, nullptr},
      {"token refused: stopped with its own 78", rejected, {true, 78}, std::nullopt, "el agente terminó con error"},
      {"restart after an update",
       restart,
       {false, 75},
       75,
       "el agente termina para volver a arrancar con el binario que quedó instalado"},
      {"any other error", Error("se rompió"), {false, 1}, 1, "el agente terminó con error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    service s = h.make([&](const Context&, const config&, const Logger&) { return c.err; });
    // The harness's exitProcess returns, so Execute goes on and returns the same code: 75 for the
    // restart. The refused token returns earlier, with 78 as a service-specific code and no
    // process exit.
    EXPECT_EQ(h.execute(s), c.exit);
    EXPECT_EQ(h.exited, c.exited);
    // No StopPending, as nobody asked for a stop.
    EXPECT_EQ(h.reported(), (std::vector<State>{State::StartPending, State::Running}));
    auto lines = testing::logLines(*h.sink);
    if (!c.msg) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["msg"], c.msg);
  }
}

TEST(ServiceHandler, InterrogateReportsTheStateAgainAndOtherRequestsAreIgnored) {
  harness h;
  std::atomic<bool> cancelled{false};
  service s = h.make([&](const Context& ctx, const config&, const Logger&) {
    ctx.waitFor(1h);
    cancelled = true;
    return Error();
  });
  h.inbox.push(ServiceControl::Interrogate);
  h.inbox.push(ServiceControl::Other);
  h.inbox.push(ServiceControl::Interrogate);
  // The inbox puts the end of run before queued requests, but this run ends only after Stop
  // cancels it, so the three requests ahead of it are handled first.
  h.inbox.push(ServiceControl::Stop);
  EXPECT_EQ(h.execute(s), ServiceExit{});
  EXPECT_TRUE(cancelled);
  auto r = h.reported();
  ASSERT_GE(r.size(), 5u);
  // Each Interrogate repeats Running and Other adds nothing, which gives three Running in a row
  // before StopPending.
  EXPECT_EQ(
      std::vector<State>(r.begin(), r.begin() + 5),
      (std::vector<State>{State::StartPending, State::Running, State::Running, State::Running, State::StopPending}));
}

}  // namespace
}  // namespace velmora::cmd
