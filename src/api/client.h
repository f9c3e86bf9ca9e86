// The management API client: JSON over HTTPS with a bearer token. The
// transport never retries; callers decide.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/errors.h"
#include "api/types.h"
#include "base/context.h"
#include "base/http.h"
#include "base/json.h"

namespace velmora::api {

// An answer outside 200-299. Counts as ErrRejected in Is exactly when the
// status is 401.
struct StatusError {
  std::string Method;
  std::string Path;  // the endpoint path, without the base URL
  int Status = 0;
  std::string Body;  // the first 1024 bytes of the answer, white space trimmed
  std::string text() const;
};
Error statusError(StatusError se);

// The endpoint operations. Client is the real one; tests put a fake in its
// place. Implementations are safe for concurrent use.
class API {
 public:
  virtual ~API() = default;
  [[nodiscard]] virtual Result<RegisterResponse> Register(const Context& ctx, const std::string& registrationToken,
                                                          const std::string& version, const std::string& hostname,
                                                          const std::string& os) const = 0;
  [[nodiscard]] virtual Result<Agent> Me(const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<HeartbeatResponse> Heartbeat(const Context& ctx, const api::Heartbeat& hb) const = 0;
  // No job: an empty optional.
  [[nodiscard]] virtual Result<std::optional<Job>> ClaimJob(const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<api::Credentials> Credentials(const Context& ctx) const = 0;
  [[nodiscard]] virtual Result<EventResponse> ReportEvent(const Context& ctx, const std::string& runId,
                                                          const RunEvent& ev) const = 0;
  virtual Error ReportResult(const Context& ctx, const std::string& runId, const RunResult& res) const = 0;
  virtual Error ReportConnectionTest(const Context& ctx, const std::string& testId, ConnectionTestResult res) const = 0;
  [[nodiscard]] virtual Result<std::optional<BrowseRequest>> PollBrowse(const Context& ctx) const = 0;
  virtual Error ReportBrowse(const Context& ctx, const std::string& id, BrowseListing listing) const = 0;
};

struct ClientOptions {
  Duration timeout = std::chrono::seconds(30);            // ordinary calls
  Duration longPollTimeout = std::chrono::seconds(55);    // PollBrowse
  std::function<std::string(const std::string&)> getenv;  // process environment when empty
};

class Client : public API {
 public:
  // The base URL loses every trailing "/"; an empty token sends no
  // Authorization header.
  Client(std::string baseURL, std::string token, ClientOptions opts = {});

  [[nodiscard]] Result<RegisterResponse> Register(const Context& ctx, const std::string& registrationToken,
                                                  const std::string& version, const std::string& hostname,
                                                  const std::string& os) const override;
  [[nodiscard]] Result<Agent> Me(const Context& ctx) const override;
  [[nodiscard]] Result<HeartbeatResponse> Heartbeat(const Context& ctx, const api::Heartbeat& hb) const override;
  [[nodiscard]] Result<std::optional<Job>> ClaimJob(const Context& ctx) const override;
  [[nodiscard]] Result<api::Credentials> Credentials(const Context& ctx) const override;
  [[nodiscard]] Result<EventResponse> ReportEvent(const Context& ctx, const std::string& runId,
                                                  const RunEvent& ev) const override;
  Error ReportResult(const Context& ctx, const std::string& runId, const RunResult& res) const override;
  Error ReportConnectionTest(const Context& ctx, const std::string& testId, ConnectionTestResult res) const override;
  [[nodiscard]] Result<std::optional<BrowseRequest>> PollBrowse(const Context& ctx) const override;
  Error ReportBrowse(const Context& ctx, const std::string& id, BrowseListing listing) const override;

  const std::string& baseURL() const { return baseURL_; }

  // One exchange: `body` (when given) is sent as JSON; a 2xx answer other
  // than 204 is decoded into `out` (when given) from its first JSON value;
  // any other status is a StatusError.
  template <typename Out = std::nullptr_t>
  Error send(const Context& ctx, const http::Client& via, const std::string& method, const std::string& path,
             const Json* body = nullptr, Out* out = nullptr) const {
    std::function<Error(std::string_view)> decodeInto;
    if constexpr (!std::is_same_v<Out, std::nullptr_t>) {
      if (out)
        decodeInto = [out](std::string_view text) -> Error {
          auto v = fromJSON<Out>(text);
          if (!v) return v.error();
          *out = std::move(*v);
          return {};
        };
    }
    return sendRaw(ctx, via, method, path, body, decodeInto);
  }

  const http::Client& ordinary() const { return *http_; }
  const http::Client& longPoll() const { return *longPoll_; }

 private:
  Error sendRaw(const Context& ctx, const http::Client& via, const std::string& method, const std::string& path,
                const Json* body, const std::function<Error(std::string_view)>& decodeInto) const;

  std::string baseURL_;
  std::string token_;
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<http::Client> longPoll_;
};

}  // namespace velmora::api
