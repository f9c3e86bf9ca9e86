// The authorization state shared by the heartbeat, poll and browse tasks:
// only a 401 answer counts against the token, and only a streak of them that
// lasts the grace period revokes it.
//
// Thread safety: every operation takes the state's own lock, which is also
// held while its log lines are written.
#pragma once

#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/sync.h"
#include "base/timefmt.h"

namespace velmora::agent {

struct Settings;

class authorization {
 public:
  // Reads the clock, the grace, the revoked interval and the logger from
  // the settings at each call; they must outlive this state.
  explicit authorization(const Settings& settings) : settings_(settings) {}

  void accepted();
  void rejected();
  bool revoked() const;
  // True at once while not revoked and ctx is live; once revoked, true when
  // the token is accepted again, false when ctx ends first.
  bool waitAccepted(const Context& ctx) const;

 private:
  const Settings& settings_;
  mutable std::mutex mu_;      // guards the fields below
  std::optional<Time> since_;  // first rejection of the current streak
  bool revoked_ = false;
  std::optional<Signal> resumed_;  // only while revoked
};

}  // namespace velmora::agent
