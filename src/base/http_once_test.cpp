// Kept connections and the promise that no request is ever sent twice.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/http.h"
#include "base/httptest.h"
#include "tests/support/virtualclock.h"

namespace velmora::http {
namespace {

using lab::Reply;
using lab::ServerRequest;

// Every request the server read, as "METHOD path body".
class Seen {
 public:
  void add(const ServerRequest& r) {
    std::lock_guard l(mu_);
    all_.push_back(r.method + " " + r.path + (r.body.empty() ? "" : " " + r.body));
  }
  std::vector<std::string> all() {
    std::lock_guard l(mu_);
    return all_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all_;
};

TEST_F(HttpClientTest, ARequestWhoseConnectionDiesIsNotSentAgain) {
  // The server has read the request on a kept connection, then fails it:
  // the caller gets the failure, and the server saw the request once.
  struct Case {
    const char* name;
    Reply::Action action;
  } cases[] = {
      {"reset", Reply::Action::Reset},
      {"closed without an answer", Reply::Action::Close},
      {"no answer within the time limit", Reply::Action::Hang},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Seen seen;
    serve([&](const ServerRequest& r) {
      seen.add(r);
      return r.path == "/claim" ? Reply{.action = tc.action} : Reply{200, {}, "ok"};
    });
    Client c(trusting(500ms));
    ASSERT_TRUE(c.send({}, {"GET", url("/warm")}));  // now kept
    auto claim = c.send({}, {"POST", url("/claim"), {}, std::string("{}")});
    ASSERT_FALSE(claim);
    EXPECT_TRUE(claim.error().text().starts_with("POST " + url("/claim") + ": ")) << claim.error().text();
    // The next request opens a new connection and goes out once too.
    auto after = c.send({}, {"GET", url("/after")});
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"GET /warm", "POST /claim {}", "GET /after"}));
    EXPECT_EQ(server_->connections(), 2);
  }
}

TEST_F(HttpClientTest, AKeptConnectionTheServerClosedIsLeftBeforeAnythingIsWritten) {
  Seen seen;
  serve([&](const ServerRequest& r) {
    seen.add(r);
    Reply rep{200, {}, "ok"};
    rep.closeAfter = r.path == "/first";  // keep-alive agreed, closed all the same
    return rep;
  });
  Client c(trusting());
  ASSERT_TRUE(c.send({}, {"GET", url("/first")}));
  ASSERT_TRUE(eventually([&] { return server_->closed() == 1; }));
  auto second = c.send({}, {"POST", url("/second"), {}, std::string("{}")});
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->body, "ok");
  EXPECT_EQ(seen.all(), (std::vector<std::string>{"GET /first", "POST /second {}"}));
  EXPECT_EQ(server_->connections(), 2);
}

TEST_F(HttpClientTest, IdleConnectionsAreDroppedAfterTheIdleTime) {
  serve([](const ServerRequest&) { return Reply{200, {}, "ok"}; });
  testing::VirtualClock clock;
  Options o = trusting();
  o.idleTimeout = 90s;
  o.now = clock.fn();
  Client c(o);
  ASSERT_TRUE(c.send({}, {"GET", url("/1")}));
  clock.advance(89s);
  ASSERT_TRUE(c.send({}, {"GET", url("/2")}));
  EXPECT_EQ(server_->connections(), 1);
  clock.advance(90s);
  ASSERT_TRUE(c.send({}, {"GET", url("/3")}));
  EXPECT_EQ(server_->connections(), 2);
  // The one that waited too long was closed, not just passed over.
  EXPECT_TRUE(eventually([&] { return server_->closed() == 1; }));
}

}  // namespace
}  // namespace velmora::http
