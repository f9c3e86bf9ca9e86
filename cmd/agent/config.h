// The agent's configuration: flags over VELMORA_ variables over defaults,
// read once at start.
#pragma once

#include <ostream>
#include <string>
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

// 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False; empty gives the fallback.
Result<bool> parseBool(const std::string& s, bool fallback);

}  // namespace velmora::cmd
