#include <windows.h>

#include <algorithm>

#include "base/wide.h"
#include "cmd/agent/defaults.h"

namespace velmora::cmd {

namespace {

// `sub` below the folder the variable names, or below `fallback` when it is
// unset, written with backslashes like the rest of a Windows path.
std::string below(const Getenv& getenv, const char* var, const char* fallback, const char* sub) {
  std::string dir = getenv(var);
  if (dir.empty()) dir = fallback;
  std::replace(dir.begin(), dir.end(), '/', '\\');
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir + "\\" + sub;
}

}  // namespace

std::string processEnv(const std::string& name) {
  std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";
    // Too small: n is the size needed, terminator included.
    if (n < value.size()) return narrow(std::wstring_view(value.data(), n));
    value.resize(n);
  }
}

std::string defaultStateDir(const Getenv& getenv) { return below(getenv, "ProgramData", "C:\\ProgramData", "Velmora"); }

std::string defaultToolsDir(const Getenv& getenv) {
  return below(getenv, "ProgramFiles", "C:\\Program Files", "Velmora\\tools");
}

}  // namespace velmora::cmd
