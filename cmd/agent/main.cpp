#include <iostream>

#include "base/crash.h"
#include "cmd/agent/config.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/platform.h"

int main(int argc, char** argv) {
  velmora::cmd::rawStandardStreams();
  // The log goes to standard output: a crash is written there too.
  velmora::logFatalSignals(1);
  if (velmora::Error e = velmora::disableCoreDumps()) std::cerr << "agent: " << e.text() << "\n";
  std::vector<std::string> args = velmora::cmd::commandArguments(argc, argv);
  velmora::cmd::hideSecretArguments(argc, argv);
  velmora::cmd::Io io{std::cout, std::cerr};
  int code = velmora::cmd::agentMain(args, io);
  std::cout.flush();
  return code;
}
