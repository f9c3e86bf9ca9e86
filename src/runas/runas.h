// The account the agent runs as, for the heartbeat.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace velmora::runas {

struct Identity {
  // Linux: the account name, or the uid text when it has none. Windows:
  // "domain\name" (the name alone without a domain), or the SID text when
  // the account cannot be looked up.
  std::string User;
  std::string ID;              // the uid as decimal text; on Windows the SID text
  bool Elevated = false;       // effective uid 0; on Windows administrator rights
  std::string NetworkAccount;  // "domain\computer$" for the machine's own accounts on a domain member; else empty
  std::string Mode;            // "service" under the service manager, else "manual"
};

#ifdef _WIN32
// An account as LookupAccountSid gives it.
struct Account {
  std::string domain;
  std::string name;
};

// What Current asks Windows; replaceable in tests.
struct System {
  // The SID text of the process token's user (TokenUser).
  std::function<Result<std::string>()> userSid;
  // The account of a SID; none when it cannot be looked up.
  std::function<std::optional<Account>(const std::string& sid)> lookup;
  // Whether the token is a member of the built-in Administrators group
  // (CheckTokenMembership); none when that cannot be tested.
  std::function<std::optional<bool>()> inAdministrators;
  // The token's elevation flag (TokenElevation).
  std::function<bool()> elevated;
  // The domain's name when the machine is joined to one (NetGetJoinInformation); else none.
  std::function<std::optional<std::string>()> joinedDomain;
  // The computer's NetBIOS name (GetComputerNameW); empty when it cannot be read.
  std::function<std::string()> computerName;
  std::function<bool()> underServiceManager;
};
#else
// What Current asks the system; replaceable in tests.
struct System {
  std::function<uid_t()> euid;
  // The account name of a uid, or empty when it has none.
  std::function<std::string(uid_t)> userName;
  std::function<bool()> underServiceManager;
};
#endif
System realSystem();

Result<Identity> Current(const System& sys = realSystem());

}  // namespace velmora::runas
