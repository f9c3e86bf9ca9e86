/*
 * Answers the agent's HTTPS calls and keeps a record of them. The server passes a request to
 * dispatch, which records it, wakes the waiters and then looks for an answer in a fixed order: a
 * scripted reply, a custom handler, the built-in behaviour. One mutex guards the record, the
 * replies, the handlers, the job queue and the cancelled runs, so a test can change them while
 * requests arrive. Custom handlers and builtIn run after dispatch has released that mutex, because
 * builtIn locks it again.
 */
#include "fakeapi.h"

#include <stdexcept>
#include <thread>

#include "base/strings.h"

namespace velmora::lab {

namespace {

Reply status(int code, std::string body = "") { return Reply{code, {}, std::move(body)}; }

}  // namespace

bool FakeAPI::matches(const std::string& pattern, const std::string& path) {
  auto p = split(pattern, '/'), s = split(path, '/');
  if (p.size() != s.size()) return false;
  for (size_t i = 0; i < p.size(); ++i)
    if (p[i] != "*" && p[i] != s[i]) return false;
  return true;
}

FakeAPI::FakeAPI(const std::string& dir, FakeAPIOptions opts) : opts_(std::move(opts)) {
  auto certs = makeCerts(dir, {"localhost"}, {"127.0.0.1"});
  if (!certs) throw std::runtime_error(certs.error().text());
  certs_ = *certs;
  // Created once certs_ is filled, since the server is built from those files.
  server_ = std::make_unique<HttpsServer>(certs_, [this](const ServerRequest& r) { return dispatch(r); });
}

FakeAPI::~FakeAPI() { server_->stop(); }

void FakeAPI::script(const std::string& method, const std::string& pattern, Reply reply, int times) {
  std::lock_guard l(mu_);
  scripted_.push_back({method, pattern, std::move(reply), times});
}

void FakeAPI::handle(const std::string& method, const std::string& pattern, Handler h) {
  std::lock_guard l(mu_);
  // Goes in front because dispatch takes the first match: a later handler for an endpoint wins
  // over an earlier one.
  custom_.insert(custom_.begin(), {method, pattern, std::move(h)});
}

void FakeAPI::addJob(Json job) {
  std::lock_guard l(mu_);
  jobs_.push_back(std::move(job));
}

void FakeAPI::cancelRun(const std::string& runId) {
  std::lock_guard l(mu_);
  cancel_.insert(runId);
}

std::vector<ServerRequest> FakeAPI::requests() const {
  std::lock_guard l(mu_);
  return record_;
}

std::vector<Json> FakeAPI::events(const std::string& runId) const {
  std::vector<Json> out;
  // Parsing throws if a recorded body is not JSON.
  for (const auto& r : requests("POST", "/agent/runs/" + runId + "/events")) out.push_back(Json::parse(r.body));
  return out;
}

std::vector<std::string> steps(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string step = e.value("step", "");
    // Only neighbours are compared: a, a, b, a gives a, b, a.
    if (out.empty() || out.back() != step) out.push_back(step);
  }
  return out;
}

std::vector<ServerRequest> FakeAPI::requests(const std::string& method, const std::string& pattern) const {
  std::vector<ServerRequest> out;
  // Works on a copy of the record, so matching needs no lock and the elements can be moved out.
  for (auto& r : requests())
    if (r.method == method && matches(pattern, r.path)) out.push_back(std::move(r));
  return out;
}

bool FakeAPI::waitFor(const std::function<bool(const std::vector<ServerRequest>&)>& pred,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  // pred runs with mu_ held, so it must not call members that lock it, such as requests().
  return cv_.wait_for(l, timeout, [&] { return pred(record_); });
}

bool FakeAPI::waitForCount(const std::string& method, const std::string& pattern, size_t n,
                           std::chrono::milliseconds timeout) const {
  return waitFor(
      [&](const std::vector<ServerRequest>& all) {
        size_t count = 0;
        for (const auto& r : all)
          if (r.method == method && matches(pattern, r.path)) ++count;
        // Only requests still in the record count; with keepRequests set, a larger n is never
        // reached.
        return count >= n;
      },
      timeout);
}

Reply FakeAPI::dispatch(const ServerRequest& req) {
  Handler custom;
  {
    std::lock_guard l(mu_);
    record_.push_back(req);
    if (opts_.keepRequests && record_.size() > opts_.keepRequests) record_.erase(record_.begin());
    // Called under the lock, which keeps the observer's order equal to the record's.
    if (opts_.observe) opts_.observe(req);
    cv_.notify_all();
    for (auto it = scripted_.begin(); it != scripted_.end(); ++it) {
      if (it->method != req.method || !matches(it->pattern, req.path)) continue;
      // Copied first, because the erase below destroys the entry.
      Reply r = it->reply;
      // With times 2 the entry goes to 1 and stays, then to 0 and is erased.
      if (--it->times <= 0) scripted_.erase(it);
      return r;
    }
    for (const auto& c : custom_)
      if (c.method == req.method && matches(c.pattern, req.path)) {
        // Copied out so that it can run unlocked and call members such as addJob.
        custom = c.handler;
        break;
      }
  }
  return custom ? custom(req) : builtIn(req);
}

bool FakeAPI::authorized(const ServerRequest& req) const {
  auto auth = req.header("Authorization");
  return auth && *auth == "Bearer " + opts_.agentToken;
}

Reply FakeAPI::builtIn(const ServerRequest& req) {
  const std::string& p = req.path;
  if (req.method == "POST" && p == "/agent/register") {
    // A malformed body gives a discarded value instead of an exception.
    Json body = Json::parse(req.body, nullptr, false);
    std::string token = body.is_object() ? body.value("registrationToken", "") : "";
    for (const auto& t : opts_.registrationTokens)
      if (t == token)
        return Reply::json(201,
                           Json{{"agentId", opts_.agentId}, {"name", opts_.name}, {"token", opts_.agentToken}}.dump());
    return status(401, "token de registro inválido\n");
  }
  // Registration is handled above this check because an agent has no token before it.
  if (!authorized(req)) return status(401, "no autorizado\n");
  if (req.method == "GET" && p == "/agent/me")
    return Reply::json(200, Json{{"id", opts_.agentId}, {"customerId", opts_.customerId}, {"name", opts_.name}}.dump());
  if (req.method != "POST") return status(405);
  std::lock_guard l(mu_);
  if (p == "/agent/heartbeat") {
    Json ids = Json::array();
    for (const auto& id : cancel_) ids.push_back(id);
    return Reply::json(200, Json{{"cancelRunIds", ids}, {"checkTools", false}}.dump());
  }
  if (p == "/agent/jobs/claim") {
    if (jobs_.empty()) return status(204);
    Json job = std::move(jobs_.front());
    jobs_.pop_front();
    return Reply::json(200, Json{{"job", job}}.dump());
  }
  if (p == "/agent/credentials") return Reply::json(200, opts_.credentials.dump());
  if (matches("/agent/runs/*/events", p)) {
    // Part 0 is the empty text before the leading slash, so the run id is part 3.
    std::string run(split(p, '/')[3]);
    return Reply::json(200, Json{{"cancelRequested", cancel_.count(run) > 0}}.dump());
  }
  if (matches("/agent/runs/*/result", p) || matches("/agent/connection-tests/*/result", p) ||
      matches("/agent/fs-browse/*/result", p))
    return status(204);
  if (p == "/agent/fs-browse/poll") {
    Reply r = status(204);
    // The wait travels with the reply; sleeping here would hold mu_ and block other requests.
    r.delay = opts_.browsePollWait;
    return r;
  }
  return status(404, "no existe\n");
}

}  // namespace velmora::lab
