/*
 * Copies entries out of the C library's environment, so results outlive later changes to it.
 */
#include <cstdlib>

#include "base/env.h"

extern char** environ;

namespace velmora {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  // environ can itself be null, as after clearenv().
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string processEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

}  // namespace velmora
