#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include <algorithm>
#include <stdexcept>

#include "base/wide.h"
#include "restic/testing/fake_system.h"

namespace velmora::restic::testing {

const char* const kFakeName = "restic.exe";

// The program's own file for argv[0]: the name it was started under.
std::vector<std::string> ownCommandLine() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::vector<std::string> argv{narrow(self)};
  int n = 0;
  wchar_t** w = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; w && i < n; ++i) argv.push_back(narrow(w[i]));
  if (w) LocalFree(w);
  return argv;
}

// Windows starts no program through a link: a copy of this one.
void installSelf(const std::string& at) {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  if (!CopyFileW(self.c_str(), widen(at).c_str(), TRUE))
    throw std::runtime_error("CopyFileW " + at + " failed: " + std::to_string(GetLastError()));
}

bool writeStream(int stream, std::string_view data) {
  HANDLE h = GetStdHandle(stream == 2 ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  while (!data.empty()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!WriteFile(h, data.data(), chunk, &n, nullptr) || n == 0) return false;
    data.remove_prefix(n);
  }
  return true;
}

}  // namespace velmora::restic::testing
