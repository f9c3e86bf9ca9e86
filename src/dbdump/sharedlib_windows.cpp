#include <windows.h>

#include <string>

#include "base/format.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "dbdump/clientlib.h"

namespace velmora::dbdump {

const char* const kMariaDBLibrary = "libmariadb.dll";
const char* const kLibpqLibrary = "libpq.dll";

namespace {

// The full path of the running program (agent.exe).
std::wstring programPath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return L"";
    if (n < buf.size()) return buf.substr(0, n);
    if (buf.size() >= 32768) return L"";
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::string mysqlPluginFolder() {
  std::wstring program = programPath();
  size_t sep = program.find_last_of(L"\\/");
  // No folder known: one that cannot exist, so that nothing is loaded.
  return sep == std::wstring::npos ? std::string("<>") : narrow(program.substr(0, sep));
}

// Only the copy beside the program is loaded, never one found along the
// search path or in the current folder, where others may have put a library
// of that name; what it needs itself comes from its own folder and the
// system's.
Result<std::unique_ptr<sharedLibrary>> sharedLibrary::open(const std::string& name) {
  std::wstring program = programPath();
  size_t sep = program.find_last_of(L"\\/");
  if (sep == std::wstring::npos)
    return fail(errorf("no se pudo cargar %s: no se sabe en qué carpeta está el agente", name));
  std::wstring folder = program.substr(0, sep), path = folder + L"\\" + widen(name);
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return fail(errorf("no se pudo cargar %s: no está en %s, la carpeta de %s", name, narrow(folder),
                       narrow(program.substr(sep + 1))));
  HMODULE h = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!h)
    return fail(errorf("no se pudo cargar %s: %w", name, winError("LoadLibraryEx", narrow(path), GetLastError())));
  return std::unique_ptr<sharedLibrary>(new sharedLibrary(name, h));
}

// A library stays loaded until the process ends: the 32-bit libmariadb.dll
// leaves a handler in the C runtime's exit list that would call into it
// once unloaded, and the process crashed at its end.
sharedLibrary::~sharedLibrary() = default;

void* sharedLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace velmora::dbdump
