// The agent's identity file, agent.json in the state folder.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace velmora::state {

struct State {
  std::string AgentID;
  std::string Name;
  std::string Token;
  std::string Registration;  // SHA-256 hex of the registration token; empty for a direct token
  bool operator==(const State&) const = default;
};

// No file is not an error (no state); a broken file is.
Result<std::optional<State>> Load(const std::string& dir);

// Seams so tests can make each step fail.
struct SaveSteps {
  FileSystem* fs = &FileSystem::real();
  std::function<Error(const std::string&)> restrictDir;  // fsperm::RestrictDir when empty
};

// Creates and restricts the folder, then replaces agent.json atomically
// (mode 0600). On failure the old file stays as it was.
Error Save(const std::string& dir, const State& st, const SaveSteps& steps = {});

// The file's text: keys in order, two-blank indent, no final line feed.
std::string encode(const State& st);

}  // namespace velmora::state
