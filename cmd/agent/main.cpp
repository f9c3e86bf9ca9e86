#include <iostream>

#include "cmd/agent/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  velmora::cmd::Io io{std::cout, std::cerr};
  int code = velmora::cmd::agentMain(args, io);
  std::cout.flush();
  return code;
}
