#include "cmd/agent/service_handler.h"

#include <thread>

#include "api/errors.h"
#include "cmd/agent/entry.h"

namespace velmora::cmd {

void ServiceInbox::push(ServiceControl c) {
  {
    std::lock_guard lock(mu_);
    controls_.push_back(c);
  }
  cv_.notify_all();
}

void ServiceInbox::ended(Error err) {
  {
    std::lock_guard lock(mu_);
    ended_ = std::move(err);
  }
  cv_.notify_all();
}

std::optional<ServiceInbox::Event> ServiceInbox::next(Duration wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return !controls_.empty() || ended_; })) return std::nullopt;
  // The end of run comes first: a stop that arrives with it changes nothing.
  if (ended_) return Event{std::nullopt, *ended_};
  Event e{controls_.front(), {}};
  controls_.pop_front();
  return e;
}

namespace {

constexpr Duration kForever = std::chrono::hours(24 * 365);

// The thread that runs `run`, joined however Execute ends.
struct runner {
  std::thread t;
  ~runner() {
    if (t.joinable()) t.join();
  }
};

}  // namespace

ServiceExit service::Execute(ServiceInbox& requests, const std::function<void(ServiceState)>& report) const {
  report(ServiceState::StartPending);
  // Not tied to console signals: a service has no console, and its stop is
  // the control manager's request.
  auto [ctx, cancel] = withCancel(Context::background());
  runner r;
  r.t = std::thread([&, ctx = ctx] { requests.ended(run(ctx, cfg, log)); });
  ServiceState state = ServiceState::Running;
  report(state);
  for (;;) {
    auto ev = requests.next(kForever);
    if (!ev) continue;
    if (!ev->control) {
      cancel();
      Error err = ev->err;
      if (!err) return {};
      logExit(log, err);
      if (Is(err, api::ErrRejected)) return {true, static_cast<uint32_t>(exitCode(err))};
      // Ended without a stop report, so the control manager's recovery
      // starts the service again (with the new executable after an update).
      r.t.join();
      const int code = exitCode(err);
      if (exitProcess) exitProcess(code);
      return {false, static_cast<uint32_t>(code)};
    }
    switch (*ev->control) {
      case ServiceControl::Stop:
      case ServiceControl::Shutdown: {
        state = ServiceState::StopPending;
        report(state);
        cancel();
        std::optional<Error> err;
        while (!err) {
          auto more = requests.next(stopReportEvery);
          if (more && !more->control)
            err = more->err;
          else if (!more)
            report(state);
          // Requests that come meanwhile change nothing: the stop goes on.
        }
        if (*err && !Is(*err, ErrCanceled)) log.error("el agente terminó con error", {{"error", *err}});
        return {};
      }
      case ServiceControl::Interrogate:
        report(state);
        break;
      case ServiceControl::Other:
        break;
    }
  }
}

}  // namespace velmora::cmd
