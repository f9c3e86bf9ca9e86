// A fake management API over HTTPS on 127.0.0.1 for tests and the demo.
//
// Out of the box it behaves like a small, well-behaved API: it redeems the
// registration tokens it knows for one agent token, answers heartbeats (with
// the runs marked for cancellation), hands out queued jobs one per claim
// (204 when none), answers events (cancelRequested for marked runs), accepts
// results, serves fixed storage credentials and answers browse polls with
// 204. Every call without the agent's token is answered 401.
//
// Tests change any endpoint: one-shot scripted replies (used in order, then
// the default again) or a handler of their own. Every request is recorded.
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "certs.h"
#include "httpsserver.h"

namespace velmora::lab {

using Json = nlohmann::ordered_json;

struct FakeAPIOptions {
  std::string agentId = "agt_1";
  std::string customerId = "cus_1";
  std::string name = "servidor-1";
  std::string agentToken = "vla_fake0123";
  std::vector<std::string> registrationTokens = {"vle_fake0123"};
  Json credentials = {{"bucket", "velmora"},
                      {"region", "us-east-1"},
                      {"endpoint", ""},
                      {"repositoryPassword", "fake-repo-password"},
                      {"accessKeyId", "S3RVER"},
                      {"secretAccessKey", "S3RVER"},
                      {"sessionToken", "fake-session"},
                      {"expiresAt", "2099-01-01T00:00:00Z"}};
  std::chrono::milliseconds browsePollWait{1000};     // before an empty long-poll answer
  std::function<void(const ServerRequest&)> observe;  // told of every request, in order
  size_t keepRequests = 0;                            // the newest requests kept in the record; 0 keeps all
};

// The steps of a run's events, repeats of one step counted once.
std::vector<std::string> steps(const std::vector<Json>& events);

class FakeAPI {
 public:
  // Makes throw-away certificates in `dir` and starts listening.
  explicit FakeAPI(const std::string& dir, FakeAPIOptions opts = {});
  ~FakeAPI();

  std::string url() const { return server_->url(); }
  const std::string& caFile() const { return certs_.caCert; }
  const FakeAPIOptions& options() const { return opts_; }
  int connections() const { return server_->connections(); }
  void stop() { server_->stop(); }

  // Path patterns: exact, with "*" standing for one path segment.
  // The next `times` requests matching get this reply, before anything else.
  void script(const std::string& method, const std::string& pattern, Reply reply, int times = 1);
  // Replaces the default behaviour of the endpoint.
  void handle(const std::string& method, const std::string& pattern, Handler h);

  void addJob(Json job);
  // Heartbeats (cancelRunIds) and events (cancelRequested) ask to cancel it.
  void cancelRun(const std::string& runId);

  std::vector<ServerRequest> requests() const;
  // Requests whose method equals and whose path matches the pattern.
  std::vector<ServerRequest> requests(const std::string& method, const std::string& pattern) const;
  // The events sent for a run, in order.
  std::vector<Json> events(const std::string& runId) const;
  // Waits until pred holds for the recorded requests; false on time-out.
  bool waitFor(const std::function<bool(const std::vector<ServerRequest>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until at least n requests match.
  bool waitForCount(const std::string& method, const std::string& pattern, size_t n,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Matches a path against a pattern (exported for tests of the fake itself).
  static bool matches(const std::string& pattern, const std::string& path);

 private:
  Reply dispatch(const ServerRequest& req);
  Reply builtIn(const ServerRequest& req);
  bool authorized(const ServerRequest& req) const;

  FakeAPIOptions opts_;
  CertFiles certs_;

  struct Scripted {
    std::string method, pattern;
    Reply reply;
    int times;
  };
  struct Custom {
    std::string method, pattern;
    Handler handler;
  };
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable cv_;
  std::vector<ServerRequest> record_;
  std::deque<Scripted> scripted_;
  std::vector<Custom> custom_;
  std::deque<Json> jobs_;
  std::set<std::string> cancel_;

  std::unique_ptr<HttpsServer> server_;  // last: stopped first
};

}  // namespace velmora::lab
