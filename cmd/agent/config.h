// The agent's configuration: flags over VELMORA_ variables over defaults,
// read once at start.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "cmd/agent/defaults.h"

namespace velmora::cmd {

struct config {
  std::string apiURL;
  std::string stateDir;
  std::string token;
  std::string registrationToken;
  std::string resticBin;
  std::string toolsDir;
  Duration heartbeatInterval{};
  Duration pollInterval{};
  Duration progressInterval{};
  std::string downloadURL;
  bool legacyDownloadURL = false;
  bool remoteUpdate = true;
  bool fsBrowse = true;
  Duration updateConfirmTimeout{};
  std::vector<std::string> args;  // as given after the command word
};

// The usage header, written verbatim.
extern const char kUsageHeader[];

// Parses the flags after the command word. Flag errors and -h print the full
// usage to `err` first; -h returns ErrHelp.
Result<config> parseConfig(const std::vector<std::string>& args, const Getenv& getenv, std::ostream& err);

// Where the values of -token and -registration-token stand in the arguments
// after the command word, as parseConfig reads them: each argument's index
// and the value's first byte in it.
std::vector<std::pair<size_t, size_t>> secretArguments(const std::vector<std::string>& args);

// Overwrites with zero bytes, in the process's own argument memory, the
// values of -token and -registration-token: on Linux every local user can
// read a process's arguments (/proc/<pid>/cmdline) for as long as it lives.
// Call it once the arguments are copied, before anything else reads them.
// On Windows this changes only the C runtime's copy of the arguments: the
// command line others can read (and that process auditing may have logged)
// stays as it was started.
void hideSecretArguments(int argc, char** argv);

// 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False; empty gives the fallback.
Result<bool> parseBool(const std::string& s, bool fallback);

}  // namespace velmora::cmd
