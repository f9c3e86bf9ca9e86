// The integration suites' one check that no secret reaches a place others can
// read: the agent's standard output and error, its usage text, the files it
// leaves, restic's command lines and what it sends to the management API.
#pragma once

#include <string>
#include <vector>

#include "tests/lab/fakeapi.h"
#include "tests/support/agentprocess.h"

namespace velmora::testing {

// A text to look in, named for the failure message.
struct SecretPlace {
  std::string name;
  std::string text;
};

// Adds a test failure for every secret found in a place, naming both and
// quoting the text around it (never the whole text). Empty secrets are ignored.
void expectNoSecrets(const std::vector<std::string>& secrets, const std::vector<SecretPlace>& places);

// The bodies of every request the agent sent to the fake API (events,
// results, heartbeats, ...) but the registration, which carries its token by
// design.
SecretPlace sentToAPI(const lab::FakeAPI& api);

// What the agent prints for -h and for a mistyped flag, started with `setup`
// (whose token variables are set in its environment as the service's are).
std::vector<SecretPlace> usageTexts(const AgentSetup& setup);

}  // namespace velmora::testing
