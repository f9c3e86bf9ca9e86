#include <windows.h>

#include "tests/support/wine.h"

namespace velmora::testing {

// Wine's ntdll has an export Windows' lacks.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace velmora::testing
