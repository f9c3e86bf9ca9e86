/*
 * Turns endpoint calls into HTTP exchanges. An endpoint method encodes its record if it has one,
 * builds the path and goes through send to sendRaw, which adds the headers, sets the body limits,
 * sorts the answer by status and hands a good body to the decoder. The two HTTP clients differ
 * only in their time-out: the longer one serves PollBrowse, the ordinary one the other endpoints.
 */
#include "api/client.h"

#include "base/format.h"
#include "base/strings.h"

namespace velmora::api {

namespace {

constexpr size_t kErrorBodyBytes = 1024;
// Bodies of answers to calls that want no record: read (so the connection
// stays usable) but not kept beyond this.
constexpr size_t kIgnoredBodyBytes = 64 << 10;
// Largest answer decoded into a record; more is an invalid answer.
constexpr size_t kMaxAnswerBytes = 8 << 20;

// Lets Is find ErrRejected behind a 401, also after wrapping; for other statuses the empty Error
// means no alias.
Error rejectedAlias(const StatusError& se) { return se.Status == 401 ? ErrRejected : Error(); }

}  // namespace

std::string StatusError::text() const { return format("%s %s: HTTP %d: %s", Method, Path, Status, Body); }

Error statusError(StatusError se) {
  // Built before se is moved: inside the call below, the order of evaluation could leave text()
  // reading a moved-from record.
  std::string text = se.text();
  return Error::typed(std::move(se), std::move(text), rejectedAlias);
}

Client::Client(std::string baseURL, std::string token, ClientOptions opts)
    : baseURL_(std::move(baseURL)), token_(std::move(token)) {
  // Only the trimmed length is used, to shrink the string in place: "host/api//" becomes
  // "host/api", so appending "/agent/me" gives a single slash.
  baseURL_.resize(trimRight(baseURL_, "/").size());
  http::Options o;
  o.getenv = opts.getenv;
  o.timeout = opts.timeout;
  http_ = std::make_shared<http::Client>(o);
  o.timeout = opts.longPollTimeout;
  longPoll_ = std::make_shared<http::Client>(o);
}

Error Client::sendRaw(const Context& ctx, const http::Client& via, const std::string& method, const std::string& path,
                      const Json* body, const std::function<Error(std::string_view)>& decodeInto) const {
  http::Request req;
  req.method = method;
  req.url = baseURL_ + path;
  if (body) {
    // Invalid UTF-8 is written as U+FFFD; the library's default handler would throw here instead.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  // Without a decoder, an answer beyond the smaller limit is merely cut: truncated is looked at
  // only when there is something to decode.
  req.maxBody = decodeInto ? kMaxAnswerBytes : kIgnoredBodyBytes;
  req.maxErrorBody = kErrorBodyBytes;

  auto resp = via.send(ctx, req);
  // A failure of the transport is passed on as it is, so it never looks like a StatusError.
  if (!resp) return resp.error();
  if (resp->status < 200 || resp->status > 299)
    return statusError({method, path, resp->status, std::string(trim(resp->body))});
  // A 204 leaves the caller's record at its defaults, which is how ClaimJob comes to return an
  // empty optional.
  if (!decodeInto || resp->status == 204) return {};
  // The size check goes first: the decoder stops after one JSON value, so a cut body could
  // otherwise decode without complaint.
  Error err = resp->truncated ? errorf("la respuesta pasa de %d bytes", kMaxAnswerBytes) : decodeInto(resp->body);
  if (err) return errorf("%s %s: respuesta inválida: %w", method, path, err);
  return {};
}

Result<RegisterResponse> Client::Register(const Context& ctx, const std::string& registrationToken,
                                          const std::string& version, const std::string& hostname,
                                          const std::string& os) const {
  Json body = encode(RegisterRequest{registrationToken, version, hostname, os});
  RegisterResponse out;
  if (Error e = send(ctx, *http_, "POST", "/agent/register", &body, &out)) return fail(e);
  return out;
}

Result<Agent> Client::Me(const Context& ctx) const {
  Agent out;
  if (Error e = send(ctx, *http_, "GET", "/agent/me", nullptr, &out)) return fail(e);
  return out;
}

Result<HeartbeatResponse> Client::Heartbeat(const Context& ctx, const api::Heartbeat& hb) const {
  Json body = encode(hb);
  HeartbeatResponse out;
  if (Error e = send(ctx, *http_, "POST", "/agent/heartbeat", &body, &out)) return fail(e);
  return out;
}

Result<std::optional<Job>> Client::ClaimJob(const Context& ctx) const {
  ClaimJobResponse out;
  if (Error e = send(ctx, *http_, "POST", "/agent/jobs/claim", nullptr, &out)) return fail(e);
  return std::move(out.Job);
}

Result<api::Credentials> Client::Credentials(const Context& ctx) const {
  api::Credentials out;
  if (Error e = send(ctx, *http_, "POST", "/agent/credentials", nullptr, &out)) return fail(e);
  return out;
}

Result<EventResponse> Client::ReportEvent(const Context& ctx, const std::string& runId, const RunEvent& ev) const {
  Json body = encode(ev);
  EventResponse out;
  // The id must stay one path segment: "r/1 x" becomes "r%2F1%20x".
  std::string path = "/agent/runs/" + http::escapePathSegment(runId) + "/events";
  if (Error e = send(ctx, *http_, "POST", path, &body, &out)) return fail(e);
  return out;
}

Error Client::ReportResult(const Context& ctx, const std::string& runId, const RunResult& res) const {
  Json body = encode(res);
  return send(ctx, *http_, "POST", "/agent/runs/" + http::escapePathSegment(runId) + "/result", &body);
}

Error Client::ReportConnectionTest(const Context& ctx, const std::string& testId, ConnectionTestResult res) const {
  // The parameter is a copy, so filling in the list leaves the caller's record alone.
  if (!res.Databases) res.Databases.emplace();
  Json body = encode(res);
  return send(ctx, *http_, "POST", "/agent/connection-tests/" + http::escapePathSegment(testId) + "/result", &body);
}

Result<std::optional<BrowseRequest>> Client::PollBrowse(const Context& ctx) const {
  BrowsePollResponse out;
  // Goes over the long-poll client: the ordinary time-out could end a waiting poll too early.
  if (Error e = send(ctx, *longPoll_, "POST", "/agent/fs-browse/poll", nullptr, &out)) return fail(e);
  return std::move(out.Request);
}

Error Client::ReportBrowse(const Context& ctx, const std::string& id, BrowseListing listing) const {
  if (!listing.Entries) listing.Entries.emplace();
  Json body = encode(listing);
  return send(ctx, *http_, "POST", "/agent/fs-browse/" + http::escapePathSegment(id) + "/result", &body);
}

}  // namespace velmora::api
