#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include <string>

#include "servicemgr/servicemgr.h"

namespace velmora::servicemgr {

namespace {

struct handle {
  HANDLE h;
  ~handle() {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

DWORD parentOf(DWORD pid) {
  handle all{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (all.h == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(all.h, &entry); more; more = Process32NextW(all.h, &entry))
    if (entry.th32ProcessID == pid) return entry.th32ParentProcessID;
  return 0;
}

// The full path of a process's executable; empty when it cannot be read.
std::wstring imageOf(DWORD pid) {
  handle p{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)};
  if (!p.h) return L"";
  std::wstring path(MAX_PATH * 2, L'\0');
  DWORD n = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(p.h, 0, path.data(), &n)) return L"";
  path.resize(n);
  return path;
}

}  // namespace

// The parent is the system's own services.exe (System32 holds nothing an
// ordinary user put there), which starts a service's process itself.
bool startedByServiceManager(const Getenv&) {
  DWORD parent = parentOf(GetCurrentProcessId());
  if (parent == 0) return false;
  std::wstring system(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  if (n == 0 || n >= system.size()) return false;
  system.resize(n);
  const std::wstring want = system + L"\\services.exe";
  const std::wstring image = imageOf(parent);
  return !image.empty() && CompareStringOrdinal(image.c_str(), -1, want.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace velmora::servicemgr
