/*
 * Reads the environment through the wide Win32 calls, converting with widen and narrow.
 */
#include <windows.h>

#include <cwchar>

#include "base/env.h"
#include "base/wide.h"

namespace velmora {

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return out;
  // Entries lie end to end, each null-terminated; an empty one ends the block.
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) out.push_back(narrow(e));
  FreeEnvironmentStringsW(block);
  return out;
}

std::string processEnv(const std::string& name) {
  std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) return "";
    // Too small: n is the size needed, terminator included.
    if (n < value.size()) return narrow(std::wstring_view(value.data(), n));
    // A 300-character value gives n = 301, then 300 on the retry; the loop also covers a value
    // that grows in between.
    value.resize(n);
  }
}

}  // namespace velmora
