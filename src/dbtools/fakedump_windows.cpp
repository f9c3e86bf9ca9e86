// A stand-in for a dump program in the Windows tests: it answers as the file
// "<its own path without .exe>.txt" says: a first line "out", "err",
// "hang" or "clean" (print on standard output only when no variable of its
// environment is one of the agent's: VELMORA_*, RESTIC_*, AWS_*), a second
// line with the exit code, then the text to print.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

bool agentsVariables() {
  wchar_t* block = GetEnvironmentStringsW();
  bool found = false;
  for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1)
    for (const wchar_t* prefix : {L"VELMORA_", L"RESTIC_", L"AWS_"})
      found = found || _wcsnicmp(e, prefix, wcslen(prefix)) == 0;
  FreeEnvironmentStringsW(block);
  return found;
}

}  // namespace

int main() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH || n < 4) return 125;
  std::wstring script(self, n - 4);
  FILE* f = _wfopen((script + L".txt").c_str(), L"rb");
  if (!f) return 126;
  std::string text;
  char buf[4096];
  for (size_t got; (got = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, got);
  fclose(f);
  size_t first = text.find('\n'), second = text.find('\n', first + 1);
  if (first == std::string::npos || second == std::string::npos) return 127;
  std::string how = text.substr(0, first), body = text.substr(second + 1);
  if (how == "hang") Sleep(60000);
  if (how == "clean" && agentsVariables()) return 3;
  fputs(body.c_str(), how == "err" ? stderr : stdout);
  return std::stoi(text.substr(first + 1, second - first - 1));
}
