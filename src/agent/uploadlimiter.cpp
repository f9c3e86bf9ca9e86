/*
 * Decides how one job's upload is throttled or measured, and then answers for it while the job
 * runs. Agent::limitUpload tries a schedule first, whose follower thread logs each rate change and
 * sends it as an event; without a usable schedule the fixed limit stays in force, with a metering
 * proxy if asked for. The accessors take a raw pointer under the mutex and call through it after
 * unlocking, which works because close() leaves both objects in place until destruction.
 */
#include "agent/uploadlimiter.h"

#include "agent/agent.h"
#include "base/format.h"

namespace velmora::agent {

namespace {

// An unknown or empty source gives an empty text, and both callers then leave the origin out.
std::string origin(const std::string& source) {
  if (source == "policy") return "de la policy";
  if (source == "server") return "del servidor";
  return "";
}

// With a window and a policy it reads "franja lun-dom 00:00-12:00, de la policy"; with neither,
// "franja por defecto".
std::string windowOrigin(const std::string& window, const std::string& source) {
  std::string text = "franja " + (window.empty() ? std::string("por defecto") : window);
  std::string from = origin(source);
  return from.empty() ? text : text + ", " + from;
}

std::optional<uploadlimit::Url> storageURL(const api::Credentials& creds) {
  std::string url = restic::RepositoryURL(creds, "");
  // restic puts "s3:" in front of an S3 repository's URL; parseURL needs the plain URL behind it.
  if (url.starts_with("s3:")) url.erase(0, 3);
  auto parsed = uploadlimit::parseURL(url);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

std::string rateText(int kibps) { return kibps > 0 ? format("%d KiB/s", kibps) : "sin límite"; }

std::string uploadLimit(const api::Job& job) {
  // Returns before the origin is added, so the text never reads "sin límite (de la policy)".
  if (job.UploadLimitKiBps <= 0) return "sin límite";
  std::string text = rateText(job.UploadLimitKiBps);
  std::string from = origin(job.UploadLimitSource);
  return from.empty() ? text : text + " (" + from + ")";
}

api::RunEvent uploadLimiter::enter(const std::string& step) {
  {
    // The scope ends the lock before currentKiBps() and until(), which lock mu_ again through
    // limiter(); std::mutex is not recursive.
    std::lock_guard l(mu_);
    step_ = step;
  }
  api::RunEvent ev;
  ev.Step = step;
  ev.UploadLimitKiBps = currentKiBps();
  if (ev.UploadLimitKiBps) ev.UploadLimitUntil = until();
  return ev;
}

std::string uploadLimiter::currentStep() const {
  std::lock_guard l(mu_);
  return step_;
}

uploadlimit::Limiter* uploadLimiter::limiter() const {
  std::lock_guard l(mu_);
  return limiter_.get();
}

uploadlimit::Proxy* uploadLimiter::meter() const {
  std::lock_guard l(mu_);
  return meter_.get();
}

bool uploadLimiter::hasLimiter() const { return limiter() != nullptr; }
bool uploadLimiter::hasMeter() const { return meter() != nullptr; }

void uploadLimiter::setLimiter(std::unique_ptr<uploadlimit::Limiter> l) {
  std::lock_guard g(mu_);
  limiter_ = std::move(l);
}

void uploadLimiter::setMeter(std::unique_ptr<uploadlimit::Proxy> m) {
  std::lock_guard g(mu_);
  meter_ = std::move(m);
}

restic::Repository uploadLimiter::through(restic::Repository repo) const {
  // Only the limiter sets a stuck-request timeout, as it slows requests down; a meter leaves the
  // repository's own value, and with neither the repository comes back unchanged.
  if (auto* l = limiter()) {
    repo.ProxyURL = l->ProxyURL();
    repo.StuckRequestTimeout = l->StuckRequestTimeout();
  } else if (auto* m = meter()) {
    repo.ProxyURL = m->URL();
  }
  return repo;
}

std::optional<Time> uploadLimiter::until() const {
  auto* l = limiter();
  return l ? l->Until() : std::nullopt;
}

std::optional<int> uploadLimiter::currentKiBps() const {
  auto* l = limiter();
  if (!l) return std::nullopt;
  return l->Current().KiBps;
}

std::function<int64_t()> uploadLimiter::uploadedCounter() const {
  // The function holds a raw pointer, so it must not be called after this object is destroyed.
  // With no proxy it is empty, and callers must test it first.
  if (auto* l = limiter()) return [l] { return l->Sent(); };
  if (auto* m = meter()) return [m] { return m->Sent(); };
  return {};
}

// Outside the mutex: the limiter waits for its follower, which may be
// reading through this object.
void uploadLimiter::close() {
  if (auto* l = limiter()) l->Close();
  if (auto* m = meter()) m->Close();
}

namespace {

std::unique_ptr<uploadlimit::Proxy> measureUpload(const std::optional<uploadlimit::Url>& storage, const Logger& log) {
  auto meter = uploadlimit::StartMeter(storage, {}, {.log = log});
  if (!meter) {
    // Measuring is optional: a null meter leaves restic without a local proxy and the job goes on.
    log.warn("no se puede medir la velocidad de subida: el job sale directo", {{"error", meter.error()}});
    return nullptr;
  }
  return std::move(*meter);
}

}  // namespace

std::unique_ptr<uploadLimiter> Agent::limitUpload(const Context& ctx, const api::Job& job,
                                                  const api::Credentials& creds, bool measure, const Logger& log) {
  auto ul = std::make_unique<uploadLimiter>(job.UploadLimitKiBps);
  auto storage = storageURL(creds);
  const auto& sched = job.UploadLimitSchedule;
  if (sched && sched->Windows && !sched->Windows->empty()) {
    // Stays valid when ul is returned, since moving a unique_ptr does not move the object it owns.
    uploadLimiter* raw = ul.get();
    const std::string source = job.UploadLimitSource, zone = sched->Timezone, runId = job.RunID;
    uploadlimit::Limiter::Options opts;
    opts.storage = storage;
    opts.refresh = UploadLimitInterval;
    opts.now = [this] { return clock(); };
    opts.proxy.log = log;
    // Runs on the follower thread, which the limiter stops before it closes.
    opts.onChange = [this, raw, ctx, log, source, zone, runId](const uploadlimit::Change& c) {
      log.info("límite de subida: " + rateText(c.From) + " → " + rateText(c.To),
               {{"origin", windowOrigin(c.Window, source)}, {"timezone", zone}});
      api::RunEvent ev;
      ev.Step = raw->currentStep();
      ev.UploadLimitKiBps = c.To;
      ev.UploadLimitUntil = raw->until();
      // Detached from the job's cancellation, so a rate change is still reported while the job is
      // being cancelled.
      event(withoutCancel(ctx), runId, ev, log);
    };
    auto lim = uploadlimit::Limiter::Start(zone, sched->DefaultKiBps, *sched->Windows, std::move(opts));
    if (!lim) {
      log.warn("no se pueden aplicar las franjas del límite de subida: el job corre con el límite fijo",
               {{"error", lim.error()}, {"uploadLimit", uploadLimit(job)}});
    } else {
      uploadlimit::Limiter* limiter = lim->get();
      auto current = limiter->Current();
      Duration stuck = limiter->StuckRequestTimeout();
      ul->setLimiter(std::move(*lim));
      log.info("límite de subida por franjas: " + rateText(current.KiBps),
               {{"origin", windowOrigin(current.Window, source)},
                {"timezone", zone},
                {"windows", static_cast<int64_t>(sched->Windows->size())},
                {"stuckRequestTimeout", stuck}});
      // A scheduled job gets no separate meter: uploadedCounter() reads the bytes from the
      // limiter.
      return ul;
    }
  }
  if (measure) ul->setMeter(measureUpload(storage, log));
  return ul;
}

}  // namespace velmora::agent
