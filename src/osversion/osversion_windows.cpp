#include <windows.h>

#include "osversion/osversion.h"

namespace velmora::osversion {

// RtlGetVersion tells the truth whatever the program's manifest declares
// (GetVersionEx stops at the last version the manifest names).
std::string Get() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (!fn || fn(&info) != 0) return "";
  return windowsVersion(info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber);
}

}  // namespace velmora::osversion
