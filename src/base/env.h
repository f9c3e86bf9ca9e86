// The process environment in UTF-8: on Windows read as UTF-16, never through
// the ANSI code page. Thread safe while nothing changes the environment.
#pragma once

#include <string>
#include <vector>

namespace velmora {

// Every variable as "NAME=value", in the system's order. On Windows the
// entries for the drives' current folders ("=C:=C:\...") are included.
std::vector<std::string> processEnvironment();

// One variable's value; an unset one reads as empty.
std::string processEnv(const std::string& name);

}  // namespace velmora
