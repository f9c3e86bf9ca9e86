// Detached children on Windows: no console and no window, a process group of
// their own, and out of the job object the service manager may have put the
// agent's service in, so that the service's end does not end them.
#include <windows.h>

#include "base/env.h"
#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "uninstall/uninstall.h"

namespace velmora::uninstall {

namespace {

// Starts it hidden with these creation flags and lets it go.
Error spawn(const std::string& program, std::wstring line, const std::string& dir, DWORD flags) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  std::wstring wdir = widen(dir);
  if (!CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      wdir.empty() ? nullptr : wdir.c_str(), &si, &pi))
    return winError("CreateProcessW", program, GetLastError());
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

std::string backslashes(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace

Error startDetached(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  std::wstring line = commandLine(program, args);
  const DWORD detached = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS;
  // A job that forbids breaking away refuses the first start.
  if (!spawn(program, line, dir, CREATE_BREAKAWAY_FROM_JOB | detached)) return {};
  return spawn(program, line, dir, detached);
}

Error deleteLater(const std::string& dir) {
  // The interpreter expands %...% even between quotes; no folder of ours
  // holds a quote or a percent sign.
  if (dir.empty() || dir.find_first_of("\"%\r\n") != std::string::npos)
    return Error(format("no se borra %q: el intérprete de comandos no lo leería tal cual", dir));
  std::string root = processEnv("SystemRoot");
  if (root.empty()) root = "C:\\Windows";
  const std::string cmd = root + "\\System32\\cmd.exe";
  const std::string line = format("\"%s\" /c ping -n 4 127.0.0.1 >nul & rmdir /s /q \"%s\"", cmd, backslashes(dir));
  return spawn(cmd, widen(line), systemTempDir(), CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS);
}

}  // namespace velmora::uninstall
