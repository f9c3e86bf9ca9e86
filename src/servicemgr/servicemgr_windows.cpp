#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include <vector>

#include "servicemgr/servicemgr.h"

namespace velmora::servicemgr {

namespace {

struct snapshot {
  HANDLE h;
  ~snapshot() { CloseHandle(h); }
};

}  // namespace

// What the .NET runtime asks too: the parent is services.exe in session 0.
bool startedByServiceManager(const Getenv&) {
  snapshot all{CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)};
  if (all.h == INVALID_HANDLE_VALUE) return false;
  std::vector<PROCESSENTRY32W> procs;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(all.h, &entry); more; more = Process32NextW(all.h, &entry)) procs.push_back(entry);
  DWORD parent = 0;
  for (const auto& p : procs)
    if (p.th32ProcessID == GetCurrentProcessId()) parent = p.th32ParentProcessID;
  DWORD session = 1;
  for (const auto& p : procs)
    if (parent != 0 && p.th32ProcessID == parent)
      return CompareStringOrdinal(p.szExeFile, -1, L"services.exe", -1, TRUE) == CSTR_EQUAL &&
             ProcessIdToSessionId(parent, &session) && session == 0;
  return false;
}

}  // namespace velmora::servicemgr
