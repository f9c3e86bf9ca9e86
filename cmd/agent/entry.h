// The entry point: command dispatch, exit codes and the last log line.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "cmd/agent/commands.h"
#include "cmd/agent/config.h"

namespace velmora::cmd {

struct Io {
  std::ostream& out;
  std::ostream& err;
  Getenv getenv = processEnv;
  std::shared_ptr<LogSink> logSink = std::make_shared<StdoutSink>();
};

// args: the arguments after the program name. Returns the exit code.
int agentMain(const std::vector<std::string>& args, Io& io, const Commands& commands = {});

// 0 without error; 78 when the chain holds ErrRejected; 75 for ErrRestart; else 1.
int exitCode(const Error& err);
void logExit(const Logger& log, const Error& err);

std::string versionBanner();
// The machine's host name, or "unknown".
std::string hostname();
// The running executable, absolute, links resolved.
Result<std::string> executablePath();

}  // namespace velmora::cmd
