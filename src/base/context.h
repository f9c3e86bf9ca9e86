// Cancellation contexts: a tree of cancellable scopes with an optional
// deadline and a cause, callbacks run once on cancellation, and waits that end
// early when the context ends. A default Context never ends.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.h"
#include "base/error.h"

namespace velmora {

namespace detail {
struct ContextState;
}

// Unregisters a cancellation callback when destroyed. If the callback is
// running on another thread, waits for it to finish first.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<detail::ContextState> s, uint64_t id) : s_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::shared_ptr<detail::ContextState> s_;
  uint64_t id_ = 0;
};

using SteadyTime = std::chrono::steady_clock::time_point;

class Context {
 public:
  Context() = default;  // background: never ends
  static Context background() { return Context(); }

  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once ended; empty while live.
  Error err() const;
  // The cause given at cancellation, else err().
  Error cause() const;
  std::optional<SteadyTime> deadline() const;

  // True when the context ended before the time passed.
  bool waitUntil(SteadyTime t) const;
  bool waitFor(Duration d) const { return waitUntil(std::chrono::steady_clock::now() + d); }
  void wait() const;

  // Runs fn once when the context ends (at once, on this thread, if it has).
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
  friend class Canceler;
  friend std::pair<Context, class Canceler> withCancel(const Context&);
  friend std::pair<Context, Canceler> withDeadline(const Context&, SteadyTime, Error);
};

// Ends its context; later calls do nothing. Copies end the same context.
class Canceler {
 public:
  Canceler() = default;
  void operator()() const { cancel(Error()); }
  void operator()(const Error& cause) const { cancel(cause); }
  void cancel(const Error& cause) const;

 private:
  explicit Canceler(std::shared_ptr<detail::ContextState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> s_;
  friend std::pair<Context, Canceler> withCancel(const Context&);
  friend std::pair<Context, Canceler> withDeadline(const Context&, SteadyTime, Error);
};

std::pair<Context, Canceler> withCancel(const Context& parent);
// Ends with ErrDeadlineExceeded (and `cause`, when given) at `deadline`.
std::pair<Context, Canceler> withDeadline(const Context& parent, SteadyTime deadline, Error cause = {});
std::pair<Context, Canceler> withTimeout(const Context& parent, Duration d, Error cause = {});
// A context that ignores the parent's end (the parent carries no values here).
inline Context withoutCancel(const Context&) { return Context(); }

// Waits d; false when the context ended first (or had already).
bool sleep(const Context& ctx, Duration d);

}  // namespace velmora
