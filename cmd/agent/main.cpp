#include <unistd.h>

#include <iostream>

#include "base/crash.h"
#include "cmd/agent/config.h"
#include "cmd/agent/entry.h"

int main(int argc, char** argv) {
  // The log goes to standard output: a crash is written there too.
  velmora::logFatalSignals(STDOUT_FILENO);
  if (velmora::Error e = velmora::disableCoreDumps()) std::cerr << "agent: " << e.text() << "\n";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  velmora::cmd::hideSecretArguments(argc, argv);
  velmora::cmd::Io io{std::cout, std::cerr};
  int code = velmora::cmd::agentMain(args, io);
  std::cout.flush();
  return code;
}
