/*
 * Describes a Windows host through the wide-character system calls and turns each result into
 * narrow text for the rest of the command. The executable's path is also resolved to its final
 * form and stripped of the long-path prefix.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <cstdio>

#include "base/oserror.h"
#include "base/wide.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/platform.h"
#include "diskspace/diskspace.h"

namespace velmora::cmd {

const char* systemName() { return "windows"; }

const char* machineName() {
#if defined(_WIN64)
  return "amd64";
#else
  return "386";
#endif
}

std::vector<std::string> commandArguments(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide) return out;
  for (int i = 1; i < n; i++) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

void rawStandardStreams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::string hostname() {
  wchar_t buf[256];
  DWORD n = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n) || n == 0) return "unknown";
  return narrow(std::wstring_view(buf, n));
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(winError("GetModuleFileNameW", "", GetLastError()));
    // A length equal to the buffer's size means the path was cut, so only a smaller one is
    // accepted. Otherwise the buffer doubles: 260, 520, 1040 and so on, giving up once one of at
    // least 32768 was too small.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return fail(winError("GetModuleFileNameW", "", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
  auto final = diskspace::finalPath(narrow(buf));
  if (!final) return final;
  // Tested before the shorter prefix, which matches too: \\?\UNC\srv\x has to become \\srv\x, not
  // UNC\srv\x.
  if (final->starts_with("\\\\?\\UNC\\")) return "\\\\" + final->substr(8);
  if (final->starts_with("\\\\?\\")) return final->substr(4);
  return final;
}

}  // namespace velmora::cmd
