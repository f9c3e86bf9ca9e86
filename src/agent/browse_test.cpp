/*
 * Runs Agent::browseLoop on a thread of its own against a fake API and checks when it polls, what
 * it logs and how it serves requests. Each test scripts the poll answers, starts a LoopRunner,
 * moves a virtual clock or waits until the fake API has seen enough calls, and then reads the
 * recorded calls and log lines. A virtual clock has to be installed before the loop starts, and
 * the runner is declared after the agent it refers to, so its thread is joined first.
 */
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakes_test.h"

namespace velmora::agent {
namespace {

using namespace testing;

using PollAnswer = Result<std::optional<api::BrowseRequest>>;

api::BrowseRequest request(const std::string& id, const std::string& path) { return {id, "list", path, false}; }

// Polls answered from a list, in order; the last answer is repeated.
std::function<PollAnswer()> answers(std::vector<PollAnswer> list) {
  // The position and the list are shared because a std::function may be copied, and a copy has to
  // go on where the last call stopped. With three answers the calls read entries 0, 1, 2, 2, 2.
  // The list needs at least one answer, since size() - 1 wraps around on an empty one.
  auto next = std::make_shared<size_t>(0);
  auto all = std::make_shared<std::vector<PollAnswer>>(std::move(list));
  return [next, all] { return (*all)[std::min((*next)++, all->size() - 1)]; };
}

// Lists answer only once `together` requests are being served at the same
// time (or after 10 s, which fails the test).
class MeetingBrowser : public browse::Browser {
 public:
  explicit MeetingBrowser(int together) : together_(together) {}
  api::BrowseListing List(const Context&, const api::BrowseRequest& req) const override {
    std::unique_lock l(mu_);
    ++inside_;
    cv_.notify_all();
    bool met = cv_.wait_for(l, 10s, [&] { return inside_ >= together_; });
    api::BrowseListing out;
    out.Path = req.Path;
    // The outcome travels in the listing: a meeting that timed out shows as truncated in the
    // reported body.
    out.Truncated = !met;
    return out;
  }

 private:
  int together_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Only goes up, so once enough requests have met, a later one returns without waiting.
  mutable int inside_ = 0;
};

struct LoopRunner {
  explicit LoopRunner(Agent& a) {
    auto [c, stop] = withCancel(Context());
    stop_ = stop;
    // The lambda owns a copy of the context but only a reference to the agent, which must outlive
    // the runner.
    thread = std::thread([&a, c = c] { a.browseLoop(c); });
  }
  ~LoopRunner() { finish(); }
  void finish() {
    // Cancels before joining, as the loop ends only once its context is done. The destructor runs
    // this again after an explicit finish(), and joinable() then skips the second join.
    stop_();
    if (thread.joinable()) thread.join();
  }
  Canceler stop_;
  std::thread thread;
};

TEST(BrowseLoop, EmptyAnswersAreAskedOncePerSecondAndErrorsLoggedOnce) {
  AgentFixture<Agent> f;
  VirtualClock clock;
  f.useClock(clock);
  f.a.PollInterval = 15s;
  Error down("POST https://api/agent/fs-browse/poll: connection refused");
  std::vector<PollAnswer> list(10, fail(down));
  list.push_back(PollAnswer());  // a successful poll resets what was logged
  list.push_back(fail(down));
  list.push_back(PollAnswer());
  f.api->onPollBrowse = answers(list);
  LoopRunner loop(f.a);
  clock.settle(1);
  clock.advanceTo(170, 1);
  std::vector<int64_t> want;
  for (int64_t t = 0; t <= 150; t += 15) want.push_back(t);  // ten failures, then the empty answer
  // The empty answer at 150 is followed one second later by a failure at 151, which costs 15 s;
  // from 166 on the last, empty answer repeats each second.
  for (int64_t t : {151, 166, 167, 168, 169, 170}) want.push_back(t);
  EXPECT_EQ(f.api->times("browse-poll"), want);
  auto warned = logged(*f.sink, "no se pudieron consultar los pedidos del explorador");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["error"], down.text());
  EXPECT_EQ(warned[0]["agentId"], "agt_1");
}

TEST(BrowseLoop, ARejectedTokenPausesOnePollInterval) {
  AgentFixture<Agent> f;
  VirtualClock clock;
  f.useClock(clock);
  f.a.PollInterval = 15s;
  f.api->onPollBrowse = answers({fail(api::ErrRejected), fail(api::ErrRejected), PollAnswer()});
  LoopRunner loop(f.a);
  clock.settle(1);
  clock.advanceTo(31, 1);
  // Each rejection costs one interval of 15 s, and the empty answer at 30 only one second.
  EXPECT_EQ(f.api->times("browse-poll"), (std::vector<int64_t>{0, 15, 30, 31}));
  EXPECT_TRUE(logged(*f.sink, "no se pudieron consultar los pedidos del explorador").empty());
}

TEST(BrowseLoop, RequestsBackToBackAreServedSideBySide) {
  AgentFixture<Agent> f;
  f.a.Browser = std::make_shared<MeetingBrowser>(2);
  f.api->onPollBrowse = answers({request("b1", "/uno"), request("b2", "/dos"), PollAnswer()});
  LoopRunner loop(f.a);
  ASSERT_TRUE(f.api->waitFor("browse-result", 2));
  loop.finish();
  auto results = f.api->calls("browse-result");
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    SCOPED_TRACE(r.runId);
    // The two tasks may report in either order, so the path is matched by id.
    EXPECT_EQ(r.body["path"], r.runId == "b1" ? "/uno" : "/dos");
    EXPECT_EQ(r.body["truncated"], false) << "served one after the other";
  }
}

TEST(BrowseLoop, TheStopWaitsForRunningRequestsToReport) {
  AgentFixture<Agent> f;
  Signal release;
  f.a.Browser = std::make_shared<browse::Lister>(1h, [release](const api::BrowseRequest&) {
    // Waits on a context that never ends, so only the signal frees it; the reported error comes
    // from the cancelled loop context.
    release.wait(Context());
    return api::BrowseListing{};
  });
  // The stuck listing ends before the lister, which waits for it, goes.
  struct Release {
    Signal s;
    ~Release() { s.fire(); }
  } releaseLast{release};
  f.api->onPollBrowse = answers({request("b1", "/mnt/nas"), PollAnswer()});
  f.api->onReportBrowse = [](const std::string&) { return Error("POST https://api/x: 503"); };
  f.a.ReportBackoff = 1ms;
  {
    LoopRunner loop(f.a);
    // A second poll shows that b1 was handed to its task, because the loop starts the task before
    // it polls again.
    ASSERT_TRUE(f.api->waitFor("browse-poll", 2));
    loop.finish();
  }
  // Reported (and retried) before the loop returned.
  auto results = f.api->calls("browse-result");
  ASSERT_EQ(results.size(), 5u);
  EXPECT_EQ(results[0].runId, "b1");
  EXPECT_EQ(
      results[0].body.dump(),
      R"({"path":"/mnt/nas","entries":[],"truncated":false,"error":{"code":"timeout","message":"context canceled"}})");
  auto line = logged(*f.sink, "explorador: no se pudo listar");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["browseId"], "b1");
  EXPECT_EQ(line[0]["path"], "/mnt/nas");
  EXPECT_EQ(line[0]["kind"], "list");
  EXPECT_EQ(line[0]["code"], "timeout");
  EXPECT_EQ(line[0]["error"], "context canceled");
  EXPECT_EQ(logged(*f.sink, "no se pudo reportar el listado del explorador").size(), 1u);
}

}  // namespace
}  // namespace velmora::agent
