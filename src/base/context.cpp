/*
 * Keeps each context as one shared, mutex-guarded state that Context, Canceler and
 * CancelRegistration objects point to. A child holds its parent strongly, while the parent reaches
 * the child only through a registered callback with a weak pointer, so dropped children can die
 * early. Cancelling marks the state ended, wakes its waiters and then runs the callbacks, which
 * carry the error and cause down the tree on the cancelling thread. A deadline adds a timer thread
 * per state, which the state's destructor stops before withdrawing from the parent.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velmora {
namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err, cause;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Ids start at 1, leaving 0 to mean "not registered" or "none running".
  uint64_t nextId = 1;
  uint64_t runningId = 0;  // callback being run by `runner`
  std::thread::id runner;
  std::optional<SteadyTime> deadline;
  std::shared_ptr<ContextState> parent;
  uint64_t parentReg = 0;
  std::thread timer;
  bool timerStop = false;

  ~ContextState() {
    {
      std::lock_guard l(mu);
      timerStop = true;
    }
    cv.notify_all();
    if (timer.joinable()) {
      // The last reference may die on the timer thread itself, right after it
      // fired; it touches nothing afterwards.
      if (timer.get_id() == std::this_thread::get_id())
        timer.detach();
      else
        timer.join();
    }
    if (parent) parent->remove(parentReg);
  }

  // Returns 0 once ended and leaves fn unmoved, since onCancel then still has to call it.
  uint64_t add(std::function<void()>& fn) {
    std::unique_lock l(mu);
    if (done) return 0;
    uint64_t id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  void remove(uint64_t id) {
    if (id == 0) return;
    std::unique_lock l(mu);
    if (callbacks.erase(id) > 0) return;
    // Erase found nothing, so the callback has run or is running. The running thread must not wait
    // for itself: a callback may drop its own registration, or the last reference to a child.
    if (runner != std::this_thread::get_id()) cv.wait(l, [&] { return runningId != id; });
  }

  // The first call wins. Setting done under the lock makes add refuse newcomers, so the loop only
  // shrinks the map, in order of registration.
  void cancel(const Error& e, const Error& c) {
    std::unique_lock l(mu);
    if (done) return;
    done = true;
    err = e;
    cause = c ? c : e;
    runner = std::this_thread::get_id();
    cv.notify_all();
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      runningId = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      // Callbacks run unlocked because they may use this context again. Clearing fn before
      // relocking matters too: destroying its captures may call remove, which takes mu.
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
      runningId = 0;
      cv.notify_all();
    }
    runner = {};
    cv.notify_all();
  }
};

}  // namespace detail

using detail::ContextState;

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::reset() {
  if (s_ && id_) s_->remove(id_);
  s_.reset();
  id_ = 0;
}

bool Context::done() const {
  if (!s_) return false;
  std::lock_guard l(s_->mu);
  return s_->done;
}

Error Context::err() const {
  if (!s_) return {};
  std::lock_guard l(s_->mu);
  return s_->err;
}

Error Context::cause() const {
  if (!s_) return {};
  std::lock_guard l(s_->mu);
  return s_->cause;
}

std::optional<SteadyTime> Context::deadline() const {
  if (!s_) return std::nullopt;
  // Needs no lock: withDeadline sets it before handing the context out, and nothing writes it
  // later.
  return s_->deadline;
}

bool Context::waitUntil(SteadyTime t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock l(s_->mu);
  return s_->cv.wait_until(l, t, [&] { return s_->done; });
}

void Context::wait() const {
  if (!s_) {
    // Background never ends: a caller waiting on it waits forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock l(m);
    cv.wait(l, [] { return false; });
  }
  std::unique_lock l(s_->mu);
  s_->cv.wait(l, [&] { return s_->done; });
}

CancelRegistration Context::onCancel(std::function<void()> fn) const {
  if (!s_) return {};
  uint64_t id = s_->add(fn);
  if (id == 0) {
    fn();
    return {};
  }
  return CancelRegistration(s_, id);
}

void Canceler::cancel(const Error& cause) const {
  if (s_) s_->cancel(ErrCanceled, cause);
}

namespace {

std::shared_ptr<ContextState> child(const Context& parent, const std::shared_ptr<ContextState>& parentState) {
  auto s = std::make_shared<ContextState>();
  if (!parentState) return s;
  s->parent = parentState;
  std::weak_ptr<ContextState> weak = s;
  std::function<void()> propagate = [weak, p = parentState.get()] {
    auto c = weak.lock();
    if (!c) return;
    Error e, cause;
    {
      std::lock_guard l(p->mu);
      e = p->err;
      cause = p->cause;
    }
    c->cancel(e, cause);
  };
  s->parentReg = parentState->add(propagate);
  // The parent had already ended, so no callback will come; its error and cause are copied here.
  if (s->parentReg == 0) s->cancel(parent.err(), parent.cause());
  return s;
}

}  // namespace

std::pair<Context, Canceler> withCancel(const Context& parent) {
  auto s = child(parent, parent.s_);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> withDeadline(const Context& parent, SteadyTime deadline, Error cause) {
  auto s = child(parent, parent.s_);
  auto parentDeadline = parent.deadline();
  // Reports the earlier end: with a parent due in 5s and 10s asked, this gives 5s. The timer below
  // still aims at 10s, but the parent's end stops it first.
  s->deadline = parentDeadline && *parentDeadline < deadline ? *parentDeadline : deadline;
  bool cancelled = false;
  {
    // The parent's cancellation may reach the new context from another thread already.
    std::lock_guard l(s->mu);
    cancelled = s->done;
  }
  if (deadline <= std::chrono::steady_clock::now()) {
    s->cancel(ErrDeadlineExceeded, cause);
  } else if (!cancelled) {
    std::weak_ptr<ContextState> weak = s;
    // The thread may wait on the raw pointer because the destructor joins it. Holding a shared_ptr
    // instead would keep an abandoned context alive until its deadline.
    ContextState* raw = s.get();
    s->timer = std::thread([weak, raw, deadline, cause] {
      {
        std::unique_lock l(raw->mu);
        raw->cv.wait_until(l, deadline, [&] { return raw->timerStop || raw->done; });
        if (raw->timerStop || raw->done) return;
      }
      // Taken after mu is released, as cancel locks it again. Null means the destructor has begun.
      auto self = weak.lock();
      if (!self) return;
      self->cancel(ErrDeadlineExceeded, cause);
    });
  }
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> withTimeout(const Context& parent, Duration d, Error cause) {
  return withDeadline(parent, std::chrono::steady_clock::now() + d, std::move(cause));
}

bool sleep(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return !ctx.done();
  return !ctx.waitFor(d);
}

}  // namespace velmora
