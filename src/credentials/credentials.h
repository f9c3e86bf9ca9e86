// The per-job loopback endpoint that serves short-lived storage keys to restic
// (container credentials protocol) and renews them from the API before they
// run out.
//
// Thread safety: every public operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/types.h"
#include "base/context.h"
#include "base/logger.h"

namespace velmora::credentials {

// Where credentials come from: the API client's Credentials operation.
using Source = std::function<Result<api::Credentials>(const Context&)>;
using Clock = std::function<Time()>;

class Server {
 public:
  // Fetches credentials once, then serves them on 127.0.0.1 until Close.
  [[nodiscard]] static Result<std::unique_ptr<Server>> start(const Context& ctx, Source source, Logger log,
                                                             Clock now = systemNow,
                                                             Duration backoff = std::chrono::seconds(5));
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // For AWS_CONTAINER_CREDENTIALS_FULL_URI and AWS_CONTAINER_AUTHORIZATION_TOKEN.
  std::string URI() const;
  std::string Token() const;
  // What the job started with (bucket, region, endpoint, password); never changes.
  const api::Credentials& initial() const;
  // The expiry error once the served keys ran out and could not be renewed.
  Error Err() const;
  // Stops the retry, aborts a renewal in flight and closes the port. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The margin before expiry at which keys are renewed: half their remaining
// life, at most 10 minutes.
Duration renewMargin(Time now, Time expiresAt);

}  // namespace velmora::credentials
