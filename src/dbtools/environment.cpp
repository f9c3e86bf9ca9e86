// The environment the dump programs get: what finds programs, the locale and
// time zone of their messages and dates, and on Windows what any program
// needs to start. The agent's own variables (its tokens among them) stay out.
#include <algorithm>
#include <array>

#include "base/env.h"
#include "base/strings.h"
#include "dbtools/dbtools.h"

namespace velmora::dbtools {

namespace {

constexpr std::array<std::string_view, 4> kEverywhere = {"PATH", "LANG", "LANGUAGE", "TZ"};
constexpr std::array<std::string_view, 7> kWindows = {"SYSTEMROOT", "WINDIR", "SYSTEMDRIVE", "COMSPEC",
                                                      "PATHEXT",    "TEMP",   "TMP"};

bool among(std::string_view name, const auto& list) { return std::find(list.begin(), list.end(), name) != list.end(); }

bool passed(std::string_view name, bool windows) {
  if (windows) {
    std::string n = upper(name);
    return among(n, kEverywhere) || among(n, kWindows);
  }
  return among(name, kEverywhere) || name.starts_with("LC_");
}

}  // namespace

std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& from, const std::string& system) {
#ifdef _WIN32
  const bool windows = system.empty() || system == "windows";
#else
  const bool windows = system == "windows";
#endif
  std::vector<std::string> out;
  for (const auto& e : from) {
    auto eq = e.find('=');
    if (eq != std::string::npos && eq > 0 && passed(std::string_view(e).substr(0, eq), windows)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> ProgramEnvironment() { return ProgramEnvironment(processEnvironment()); }

}  // namespace velmora::dbtools
