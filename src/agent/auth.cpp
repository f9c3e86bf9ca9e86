/*
 * Turns a stream of accepted and refused answers into a revoked state. rejected() opens a streak
 * on its first call and revokes when a later call finds the grace elapsed; no timer does it in
 * between. accepted() closes the streak and fires the signal that waitAccepted() callers block on.
 */
#include "agent/auth.h"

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
  // 91.5 s plus the half floors to 92 s. Negative values are negated first, so -1.5 s gives -2 s,
  // not -1 s.
  return d >= Duration::zero() ? std::chrono::floor<seconds>(d + half) : -std::chrono::floor<seconds>(-d + half);
}

}  // namespace

void authorization::rejected() {
  std::lock_guard l(mu_);
  Time t = settings_.clock();
  if (!since_) since_ = t;
  if (revoked_) return;
  Duration elapsed = t - *since_;
  if (elapsed < settings_.unauthorizedGrace()) return;
  revoked_ = true;
  resumed_.emplace();
  settings_.Log.error(
      format("la api rechaza el token del agente desde hace %v: se da por revocado (hay que volver a registrar "
             "el agente). Sigue probándolo cada %v por si vuelve a servir",
             roundSeconds(elapsed), settings_.revokedInterval()),
      {{"since", utc(*since_)}});
}

void authorization::accepted() {
  std::lock_guard l(mu_);
  if (!since_) return;
  if (revoked_) {
    resumed_->fire();
    revoked_ = false;
    resumed_.reset();
  }
  settings_.Log.info("la api volvió a aceptar el token del agente", {{"rejectedSince", utc(*since_)}});
  since_.reset();
}

bool authorization::revoked() const {
  std::lock_guard l(mu_);
  return revoked_;
}

bool authorization::waitAccepted(const Context& ctx) const {
  std::optional<Signal> resumed;
  {
    // Only the copy happens under the lock: waiting with mu_ held would keep accepted() from ever
    // firing the signal.
    std::lock_guard l(mu_);
    resumed = resumed_;
  }
  if (!resumed) return !ctx.done();
  return resumed->wait(ctx);
}

}  // namespace velmora::agent
