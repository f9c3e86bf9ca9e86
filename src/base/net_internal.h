// What the two socket implementations share: the connections that only
// forward, name lookups on threads of their own, and the dialling of one
// address after another. Internal to base.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/net.h"
#include "base/sync.h"
#include "base/url.h"

namespace velmora::net {

// How often a connect looks at its context.
inline constexpr Duration kCancelCheck = std::chrono::milliseconds(50);
// The least time one address of several gets to connect.
inline constexpr Duration kMinAttempt = std::chrono::seconds(2);

// Lookups run on threads of their own; the ones whose caller gave up are
// kept here until they end, joined by the next lookup or the destructor.
// Safe for concurrent use.
template <class Answer>
class LookupThreads {
 public:
  LookupThreads() = default;
  LookupThreads(const LookupThreads&) = delete;
  LookupThreads& operator=(const LookupThreads&) = delete;
  ~LookupThreads() {
    std::list<Running> all;
    {
      std::lock_guard l(mu_);
      all.swap(left_);
    }
    for (auto& r : all) r.thread.join();
  }

  // What `run` answers on its own thread, or none when ctx ended or the
  // deadline passed first.
  template <class Run>
  std::optional<Answer> wait(const Context& ctx, SteadyTime deadline, Run run) {
    OneSlot<Answer> slot;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([slot, done, run = std::move(run)] {
      slot.trySend(run());  // the only sender: never refused
      done->store(true);
    });
    if (auto answer = slot.receive(ctx, deadline)) {
      t.join();
      return answer;
    }
    std::lock_guard l(mu_);
    left_.push_back({std::move(t), done});
    return std::nullopt;
  }

  // Joins the lookups that ended since.
  void reap() {
    std::list<Running> ended;
    {
      std::lock_guard l(mu_);
      for (auto it = left_.begin(); it != left_.end();) {
        if (it->done->load())
          ended.splice(ended.end(), left_, it++);
        else
          ++it;
      }
    }
    for (auto& r : ended) r.thread.join();
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;
  std::list<Running> left_;  // guarded by mu_
};

// The system's answer for host:port, an address at once, a name through
// `lookups` so that the wait ends with ctx or at the deadline; the answer
// then reads "resolviendo <host>: <why>". `resolve(host, port, numeric)`
// asks the system.
template <class Answer, class Resolve>
Answer lookup(LookupThreads<Answer>& lookups, const Context& ctx, const std::string& host, const std::string& port,
              SteadyTime deadline, Resolve resolve) {
  lookups.reap();
  if (parseIP(host)) return resolve(host, port, true);
  if (auto answer = lookups.wait(ctx, deadline, [host, port, resolve] { return resolve(host, port, false); }))
    return std::move(*answer);
  Answer gaveUp;
  gaveUp.err = errorf("resolviendo %s: %w", host, ctx.done() ? ctx.err() : ErrTimeout);
  return gaveUp;
}

// The addresses in turn, each with an equal share of the time left (at
// least kMinAttempt), until one connects; the last failure otherwise.
// `connect(address, until, out)` makes one attempt.
template <class Addr, class Connect>
Result<Socket> connectEach(const Context& ctx, const std::vector<const Addr*>& addrs, const std::string& addr,
                           SteadyTime deadline, Connect connect) {
  using Clock = std::chrono::steady_clock;
  Error last(format("conectando con %s: sin direcciones", addr));
  for (size_t i = 0; i < addrs.size(); ++i) {
    SteadyTime until = deadline;
    auto now = Clock::now();
    if (deadline != SteadyTime::max() && deadline > now) {
      Duration share = std::max<Duration>((deadline - now) / static_cast<long>(addrs.size() - i), kMinAttempt);
      until = std::min(deadline, now + share);
    }
    Socket s;
    last = connect(*addrs[i], until, s);
    if (!last) return s;
    if (ctx.done() || Clock::now() >= deadline) break;
  }
  return fail(last);
}

}  // namespace velmora::net
