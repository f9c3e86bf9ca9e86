// What a local user without privileges does, for tests of the agent (which
// runs as root) against someone else logged into the machine: each action
// runs in a child process that has dropped to the uid and gid of "nobody".
//
// The actions run between fork and exit of a process that may have other
// threads: they may only make system calls (no allocation, no locks), on
// names prepared before.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace velmora::testing {

inline constexpr uid_t kNobody = 65534;

// Why no test here can act as another user (not root); empty when it can.
std::string localUserUnavailable();

// Runs `act` once as the local user and waits for it; its return value is
// the child's exit status (-1 when the child could not run).
int asLocalUser(const std::function<int()>& act);

// Runs `step` over and over as the local user, until the value goes.
class LocalUserLoop {
 public:
  explicit LocalUserLoop(const std::function<void()>& step);
  ~LocalUserLoop();
  LocalUserLoop(const LocalUserLoop&) = delete;
  LocalUserLoop& operator=(const LocalUserLoop&) = delete;
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace velmora::testing
