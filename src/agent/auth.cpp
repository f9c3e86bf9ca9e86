// The authorization state: only a 401 answer counts against the token, and
// only a streak that lasts the grace period revokes it.
#include "agent/agent.h"
#include "base/format.h"
#include "base/json.h"

namespace velmora::agent {

namespace {

Json utc(Time t) { return formatRFC3339(t); }

// Whole seconds, halves away from zero.
Duration roundSeconds(Duration d) {
  using std::chrono::seconds;
  auto half = std::chrono::milliseconds(500);
  return d >= Duration::zero() ? std::chrono::floor<seconds>(d + half) : -std::chrono::floor<seconds>(-d + half);
}

}  // namespace

Duration Agent::grace() const {
  return UnauthorizedGrace != Duration::zero() ? UnauthorizedGrace : std::chrono::minutes(10);
}

Duration Agent::revokedInterval() const {
  return RevokedInterval != Duration::zero() ? RevokedInterval : std::chrono::minutes(15);
}

void Agent::rejected() {
  std::lock_guard l(auth.mu);
  Time t = clock();
  if (!auth.since) auth.since = t;
  if (auth.revoked) return;
  Duration elapsed = t - *auth.since;
  if (elapsed < grace()) return;
  auth.revoked = true;
  auth.resumed.emplace();
  Log.error(format("la api rechaza el token del agente desde hace %v: se da por revocado (hay que volver a registrar "
                   "el agente). Sigue probándolo cada %v por si vuelve a servir",
                   roundSeconds(elapsed), revokedInterval()),
            {{"since", utc(*auth.since)}});
}

void Agent::accepted() {
  std::lock_guard l(auth.mu);
  if (!auth.since) return;
  if (auth.revoked) {
    auth.resumed->fire();
    auth.revoked = false;
    auth.resumed.reset();
  }
  Log.info("la api volvió a aceptar el token del agente", {{"rejectedSince", utc(*auth.since)}});
  auth.since.reset();
}

bool Agent::revoked() {
  std::lock_guard l(auth.mu);
  return auth.revoked;
}

bool Agent::waitAccepted(const Context& ctx) {
  std::optional<Signal> resumed;
  {
    std::lock_guard l(auth.mu);
    resumed = auth.resumed;
  }
  if (!resumed) return !ctx.done();
  return resumed->wait(ctx);
}

}  // namespace velmora::agent
