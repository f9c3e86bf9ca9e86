// The update test agent's hook after each step of an update: with
// VELMORA_TEST_KILL_AT=n the process ends at once, as a crash or a power cut
// would end it, right after the n-th step is on disk. Linked in place of the
// product's hook, which does nothing.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace velmora::update {

void stepDone(const std::string& path);  // as the updater declares it

void stepDone(const std::string&) {
  static std::atomic<int> steps{0};
  wchar_t at[16] = {};
  DWORD n = GetEnvironmentVariableW(L"VELMORA_TEST_KILL_AT", at, 16);
  if (n == 0 || n >= 16) return;
  if (++steps == _wtoi(at)) TerminateProcess(GetCurrentProcess(), 137);
}

}  // namespace velmora::update
