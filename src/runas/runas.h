// The account the agent runs as, for the heartbeat.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "base/error.h"

namespace velmora::runas {

struct Identity {
  std::string User;            // account name; the uid text when it has no name
  std::string ID;              // the uid as decimal text
  bool Elevated = false;       // effective uid 0
  std::string NetworkAccount;  // always empty on Linux: no machine account
  std::string Mode;            // "service" under the service manager, else "manual"
};

// What Current asks the system; replaceable in tests.
struct System {
  std::function<uid_t()> euid;
  // The account name of a uid, or empty when it has none.
  std::function<std::string(uid_t)> userName;
  std::function<bool()> underServiceManager;
};
System realSystem();

Result<Identity> Current(const System& sys = realSystem());

}  // namespace velmora::runas
