#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/wide.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Writes straight to the handle, so "\n" stays one byte and nothing sits in a runtime buffer when
// ExitProcess ends the child.
void say(const std::string& s) {
  DWORD n;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

int breakCode = 0;

// The system calls this on a thread of its own, so breakCode must be set before the handler is
// installed. FALSE passes other events on to the next handler.
BOOL WINAPI exitOnBreak(DWORD type) {
  if (type == CTRL_BREAK_EVENT) ExitProcess(static_cast<UINT>(breakCode));
  return FALSE;
}

// TRUE marks the event as handled, which keeps the default handler from ending the process.
BOOL WINAPI ignoreAll(DWORD) { return TRUE; }

// The test binary doubles as the child: "<self> --process-test-child MODE ...".
int childMain(const std::vector<std::string>& a) {
  const std::string& mode = a[0];
  if (mode == "args") {
    for (size_t i = 1; i < a.size(); ++i) say(a[i] + '\0');
    return 0;
  }
  if (mode == "env") {
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* e = block; *e; e += wcslen(e) + 1) say(narrow(e) + '\0');
    FreeEnvironmentStringsW(block);
    return 0;
  }
  if (mode == "exit") {
    say("out");
    DWORD n;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), "err", 3, &n, nullptr);
    char c;
    bool stdinEmpty = !ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) || n == 0;
    return stdinEmpty ? std::atoi(a[1].c_str()) : 98;
  }
  if (mode == "trap") {  // a console break ends it with the code given
    breakCode = std::atoi(a[1].c_str());
    SetConsoleCtrlHandler(exitOnBreak, TRUE);
    say("ready\n");
    Sleep(60000);
    return 0;
  }
  if (mode == "ignore") {  // survives the console break
    SetConsoleCtrlHandler(ignoreAll, TRUE);
    say("ready\n");
    Sleep(60000);
    return 0;
  }
  if (mode == "startup") {  // how it was started: window, process group, job
    STARTUPINFOW si{};
    GetStartupInfoW(&si);
    // CREATE_NEW_PROCESS_GROUP leaves its mark in the process parameters'
    // console flags (Ctrl+C ignored), after four ULONGs and the console handle.
    using query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    auto ask = reinterpret_cast<query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION basic{};
    if (!ask || ask(GetCurrentProcess(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) return 97;
    auto* params = reinterpret_cast<const unsigned char*>(basic.PebBaseAddress->ProcessParameters);
    ULONG consoleFlags = 0;
    memcpy(&consoleFlags, params + 4 * sizeof(ULONG) + sizeof(HANDLE), sizeof consoleFlags);
    BOOL inJob = FALSE;
    IsProcessInJob(GetCurrentProcess(), nullptr, &inJob);
    say(std::string("showWindow=") + ((si.dwFlags & STARTF_USESHOWWINDOW) ? "1" : "0") +
        " hidden=" + (si.wShowWindow == SW_HIDE ? "1" : "0") + " group=" + ((consoleFlags & 1) ? "1" : "0") +
        " job=" + (inJob ? "1" : "0"));
    return 0;
  }
  if (mode == "stop") {  // exits 7 once StopSignals has cancelled its context
    auto [ctx, cancel] = withCancel(Context::background());
    StopSignals stop(cancel);
    say("ready\n");
    return ctx.waitFor(30s) ? 7 : 1;
  }
  return 99;
}

const bool runAsChild = [] {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  // Three arguments guarantee that childMain finds a mode in a[0].
  if (argc >= 3 && std::wstring(argv[1]) == L"--process-test-child") {
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) args.push_back(narrow(argv[i]));
    ExitProcess(static_cast<UINT>(childMain(args)));
  }
  LocalFree(argv);
  return false;
}();

std::string self() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return narrow(std::wstring_view(buf, n));
}

// The marker goes before the mode: {"exit", "3"} runs as --process-test-child exit 3, and
// childMain sees a[0] = "exit", a[1] = "3".
Command child(std::vector<std::string> args) {
  Command c;
  c.program = self();
  c.args = {"--process-test-child"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

// Every entry, the last included, must end in a zero byte. For \0x\0 the cuts fall at 0 and 2,
// giving "" and "x".
std::vector<std::string> splitZero(const std::string& s) {
  std::vector<std::string> out;
  for (size_t at = 0; at < s.size();) {
    size_t end = s.find('\0', at);
    out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Reads up to and including the first line of the caller's stdout pipe.
std::string readLine(Process& p) {
  std::string out;
  char c;
  // Reading one byte at a time leaves whatever follows the newline in the pipe. At the end of the
  // stream or on an error it returns what it has, such as "out" with no newline.
  while (out.empty() || out.back() != '\n') {
    auto n = p.read(&c, 1);
    if (!n || *n == 0) break;
    out += c;
  }
  return out;
}

TEST(ProcessWindowsTest, ArgumentsAndExactEnvironment) {
  // Covers the quoting branches: the empty argument needs quotes, a trailing backslash alone does
  // not, and two backslashes before a quote become five.
  std::vector<std::string> args{"", "dos palabras", "com\"illas", "barra\\", "\\\\\"x", "año ñandú 数据", "-x"};
  std::vector<std::string> a{"args"};
  a.insert(a.end(), args.begin(), args.end());
  auto out = runOutput(Context::background(), child(a));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(splitZero(*out), args);

  Command c = child({"env"});
  c.env = std::vector<std::string>{"A=1", "SYSTEMROOT=C:\\windows", "B=ñ", "a=2"};
  out = runOutput(Context::background(), c);
  ASSERT_TRUE(out) << out.error().text();
  auto env = splitZero(*out);
  // A later entry replaces an earlier one whose name differs only in case.
  EXPECT_EQ(std::count(env.begin(), env.end(), "a=2"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "A=1"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "B=ñ"), 1);
}

// Children start hidden (a console program started by the service would
// otherwise open a window on no one's desktop), in a process group of their
// own (so a console break reaches them and their descendants alone) and
// inside the launcher's job.
TEST(ProcessWindowsTest, ChildrenStartHiddenInAGroupOfTheirOwnInsideTheJob) {
  auto out = runOutput(Context::background(), child({"startup"}));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "showWindow=1 hidden=1 group=1 job=1");
}

TEST(ProcessWindowsTest, ExitStatusStreamsAndNullStdin) {
  std::string err;
  Command c = child({"exit", "3"});
  c.pipeStdout = true;
  c.stderrSink = [&](std::string_view s) { err += s; };
  auto p = Process::start(Context::background(), c);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(readLine(**p), "out");
  Error e = (*p)->wait();
  EXPECT_EQ(e.text(), "exit status 3");
  EXPECT_EQ(exitCode(e), 3);
  // Safe to read only after wait(), which joins the thread that calls the sink.
  EXPECT_EQ(err, "err");

  // The slash makes start() skip the PATH search, so the error comes from creating the process
  // itself.
  auto missing = Process::start(Context::background(), Command{.program = "C:/no/existe.exe"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().text();
}

// Whether this system delivers console breaks to a child's group. Wine 8
// does not (GenerateConsoleCtrlEvent fails), so there the launcher's fallback
// is what runs: the child is killed at once.
bool consoleBreaksWork() {
  static const bool works = [] {
    Command c = child({"trap", "5"});
    c.pipeStdout = true;
    auto p = Process::start(Context::background(), c);
    if (!p || readLine(**p) != "ready\n") return false;
    // The child leads its own process group, so its pid is also the group id.
    bool sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>((*p)->pid()));
    if (!sent) (*p)->kill();
    std::ignore = (*p)->wait();
    return sent;
  }();
  return works;
}

TEST(ProcessWindowsTest, CancelSendsConsoleBreakThenKillsAfterTheGrace) {
  bool breaks = consoleBreaksWork();
  if (!breaks) std::cerr << "console breaks are not delivered here: testing the kill that replaces them\n";
  struct Case {
    std::string mode;
    int wantCode;
    bool afterGrace;
  };
  const Case cases[] = {
      {"trap", breaks ? 5 : 1, false},  // ends on the break with its own code
      {"ignore", 1, breaks},            // survives the break: killed after the grace
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.mode);
    auto [ctx, cancel] = withCancel(Context::background());
    Command c = child({tc.mode, "5"});
    c.pipeStdout = true;
    c.grace = 1500ms;
    auto p = Process::start(ctx, c);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(readLine(**p), "ready\n");
    // Taken before cancel(), so the measured time includes the whole grace period.
    auto began = std::chrono::steady_clock::now();
    cancel();
    Error e = (*p)->wait();
    auto took = std::chrono::steady_clock::now() - began;
    // A nonzero exit status takes precedence over the context's error in wait(), so the child's
    // code is visible even after a cancellation. Code 1 is what the launcher gives a child it
    // kills.
    EXPECT_EQ(exitCode(e), tc.wantCode) << e.text();
    if (tc.afterGrace)
      EXPECT_GE(took, 1500ms);
    else
      EXPECT_LT(took, 1500ms);
  }
}

TEST(ProcessWindowsTest, ConsoleBreakCancelsStopSignals) {
  // Without breaks the fallback would kill the child, which would then end with 1 and never reach
  // 7.
  if (!consoleBreaksWork()) GTEST_SKIP() << "console breaks are not delivered on this system";
  auto [ctx, cancel] = withCancel(Context::background());
  Command c = child({"stop"});
  c.pipeStdout = true;
  auto p = Process::start(ctx, c);
  ASSERT_TRUE(p) << p.error().text();
  ASSERT_EQ(readLine(**p), "ready\n");
  cancel();
  EXPECT_EQ(exitCode((*p)->wait()), 7);
}

TEST(ProcessWindowsTest, DestroyingWithoutWaitKillsTheChild) {
  // Kept outside the block because the Process is destroyed at its end, and that destruction is
  // what is tested.
  DWORD pid;
  {
    Command c = child({"ignore"});
    c.pipeStdout = true;
    auto p = Process::start(Context::background(), c);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(readLine(**p), "ready\n");
    pid = static_cast<DWORD>((*p)->pid());
  }
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // No handle is taken to mean the child is already gone.
  if (h) {
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

TEST(ProcessWindowsTest, LookPathSearchesPathWithExtensions) {
  std::string exe = self();
  size_t slash = exe.find_last_of("/\\");
  std::string dir = exe.substr(0, slash), name = exe.substr(slash + 1);
  std::string bare = name.substr(0, name.rfind('.'));
  const char* old = std::getenv("PATH");
  // Copied because changing the variable may invalidate the pointer from getenv. If PATH was
  // unset, restoring "" removes it again.
  std::string saved = old ? old : "";
  _putenv_s("PATH", ("C:\\no\\existe;" + dir).c_str());
  // Case is ignored because lookPath appends the PATHEXT extensions in lower case.
  EXPECT_TRUE(equalFold(lookPath(bare), exe)) << lookPath(bare);
  EXPECT_TRUE(equalFold(lookPath(name), exe));
  EXPECT_EQ(lookPath("no-existe-velmora"), "");
  _putenv_s("PATH", saved.c_str());
}

}  // namespace
}  // namespace velmora
