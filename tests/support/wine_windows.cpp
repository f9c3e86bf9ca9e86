/*
 * Tells at run time whether the process is under Wine and, there, translates paths and starts Unix
 * programs. Wine's own exports are looked up by name, so the binary still loads on Windows, where
 * the lookup yields null.
 */
#include <windows.h>

#include "base/oserror.h"
#include "base/wide.h"
#include "tests/support/wine.h"

namespace velmora::testing {

// Wine's ntdll has an export Windows' lacks.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string unixName(const std::string& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto get = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  char* name = get ? get(widen(path).c_str()) : nullptr;
  std::string out = name ? name : "";
  // Wine allocates the name on the process heap, so it is copied first and then released there.
  if (name) HeapFree(GetProcessHeap(), 0, name);
  return out;
}

Error runUnix(const std::string& program, const std::string& args, const std::function<bool()>& done) {
  // CreateProcessW may write into its command line, hence a modifiable string.
  std::wstring cmd = widen(program + " " + args);
  std::wstring exe = widen("Z:" + program);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return winError("CreateProcessW", program, GetLastError());
  if (pi.hThread) CloseHandle(pi.hThread);
  if (pi.hProcess) CloseHandle(pi.hProcess);
  for (int i = 0; i < 3000 && !done(); ++i) Sleep(10);
  // done() is asked again after the loop, so it must keep returning true once the work is done.
  return done() ? Error() : Error(program + " " + args + " did not do its work");
}

}  // namespace velmora::testing
