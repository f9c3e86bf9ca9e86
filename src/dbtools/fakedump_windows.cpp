// A stand-in for a dump program in the Windows tests: it answers as the file
// "<its own path without .exe>.txt" says: a first line "out", "err" or
// "hang", a second line with the exit code, then the text to print.
#include <windows.h>

#include <cstdio>
#include <string>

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
  fputs(body.c_str(), how == "err" ? stderr : stdout);
  return std::stoi(text.substr(first + 1, second - first - 1));
}
