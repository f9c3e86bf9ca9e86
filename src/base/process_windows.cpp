#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "base/files.h"
#include "base/format.h"
#include "base/handle_windows.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/wide.h"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

// How long streams may take to close after the group was killed.
constexpr auto kKillSettle = std::chrono::milliseconds(250);
// The exit code of a child the launcher killed.
constexpr UINT kKilledCode = 1;

// The agent's end of a child's output: a named pipe read with overlapped I/O,
// so a read can wait together with other events and be cancelled.
struct PipeEnd {
  Handle pipe;
  Handle event;  // manual reset, signalled when the pending read completes
  OVERLAPPED ov{};
  bool pending = false;
  char buf[64 * 1024];

  // Starts a read; false at the end of the stream.
  bool startRead() {
    ov = {};
    ov.hEvent = event.get();
    if (ReadFile(pipe.get(), buf, sizeof buf, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) {
      pending = true;
      return true;
    }
    return false;
  }
  // The completed read's bytes: empty optional at the end or on failure.
  std::optional<std::string_view> finishRead(bool wait) {
    DWORD n = 0;
    bool ok = GetOverlappedResult(pipe.get(), &ov, &n, wait);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) return std::string_view();
    pending = false;
    if (!ok || n == 0) return std::nullopt;
    return std::string_view(buf, n);
  }
  void close() {
    if (pending) {
      CancelIoEx(pipe.get(), &ov);
      DWORD n;
      GetOverlappedResult(pipe.get(), &ov, &n, TRUE);
      pending = false;
    }
    pipe.reset();
  }
};

struct Pipe {
  std::unique_ptr<PipeEnd> read;
  Handle write;  // inheritable, for the child
};

Result<Pipe> makePipe() {
  static std::atomic<unsigned> serial{0};
  auto random = randomHex(8);
  if (!random) return fail(random.error());
  std::wstring name = widen(format("\\\\.\\pipe\\velmora-%d-%d-%s", static_cast<int>(GetCurrentProcessId()),
                                   static_cast<int>(serial++), *random));
  Pipe p;
  p.read = std::make_unique<PipeEnd>();
  // One instance, taken at once by the child's end: nobody else can connect.
  p.read->pipe.reset(
      CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0, nullptr));
  if (!p.read->pipe) return fail(winError("CreateNamedPipe", "", GetLastError()));
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  p.write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!p.write) return fail(winError("CreateFile", "pipe", GetLastError()));
  p.read->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!p.read->event) return fail(winError("CreateEvent", "", GetLastError()));
  return p;
}

Result<Handle> makeEvent(bool manualReset) {
  Handle h(CreateEventW(nullptr, manualReset, FALSE, nullptr));
  if (!h) return fail(winError("CreateEvent", "", GetLastError()));
  return h;
}

// The environment with a later entry replacing an earlier one of the same
// name (names compared as Windows does, ignoring case), as a UTF-16 block.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it)
    if (seen.insert(upper(it->substr(0, it->find('=', 1)))).second) kept.push_back(*it);
  std::wstring block;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    block += widen(*it);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

bool hasDirectory(const std::string& p) { return p.find_first_of("/\\:") != std::string::npos; }

}  // namespace

struct Process::Impl {
  Command cmd;
  Context ctx;
  DWORD pid = 0;
  Handle process;
  Handle job;     // the child and its descendants; closing it kills them
  Handle wake;    // auto reset: cancellation, end of reading and kill requests
  Handle closed;  // manual reset: set once the grace period has cut the caller's stdout
  std::unique_ptr<PipeEnd> callerOut, sinkOut, sinkErr;
  std::thread supervisor;
  CancelRegistration reg;
  bool waited = false;

  std::atomic<bool> cancelRequested{false}, readerDone{false}, killNow{false}, callerEnded{false};

  // Written by the supervisor; read by wait() after joining it.
  Error status;
  bool cancelSeen = false;
  bool interrupted = false;
  bool cut = false;
  ResourceUsage used;

  void supervise();
  void killGroup() { TerminateJobObject(job.get(), kKilledCode); }
  void interruptGroup();
  Error spawn(Pipe* out, Pipe* err);
};

// A console break to the child's group; when the agent has no console (a
// service), through the child's console. Only one at a time in the process:
// attaching changes the agent's own console.
void Process::Impl::interruptGroup() {
  static std::mutex consoleMu;
  std::lock_guard lock(consoleMu);
  if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid)) return;
  bool sent = false;
  if (AttachConsole(pid)) {
    sent = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid);
    FreeConsole();
  }
  if (!sent) killGroup();
}

void Process::Impl::supervise() {
  bool exited = false, groupKilled = false;
  std::optional<Clock::time_point> deadline;
  auto startDeadline = [&] {
    if (!deadline) deadline = Clock::now() + cmd.grace;
  };
  struct Sink {
    PipeEnd* end;
    OutputSink* fn;
  };
  std::vector<Sink> sinks;
  if (sinkOut) sinks.push_back({sinkOut.get(), &cmd.stdoutSink});
  if (sinkErr) sinks.push_back({sinkErr.get(), &cmd.stderrSink});
  for (auto& s : sinks)
    if (!s.end->startRead()) s.end->close();
  auto openSinks = [&] {
    return std::any_of(sinks.begin(), sinks.end(), [](const Sink& s) { return bool(s.end->pipe); });
  };
  auto callerHup = [&] { return !callerOut || callerEnded || readerDone; };

  while (!exited || openSinks() || !callerHup()) {
    std::vector<HANDLE> handles{wake.get()};
    if (!exited) handles.push_back(process.get());
    std::vector<Sink*> waiting;
    for (auto& s : sinks)
      if (s.end->pipe) {
        handles.push_back(s.end->event.get());
        waiting.push_back(&s);
      }
    DWORD timeout = INFINITE;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<DWORD>(std::clamp<int64_t>(left, 0, INT32_MAX));
    }
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);

    if (r == WAIT_OBJECT_0 || WaitForSingleObject(wake.get(), 0) == WAIT_OBJECT_0) {
      if (killNow && !groupKilled) {
        killGroup();
        groupKilled = true;
        deadline = Clock::now() + kKillSettle;
      } else if (cancelRequested && !cancelSeen) {
        cancelSeen = true;
        interrupted = !exited;
        if (!exited) interruptGroup();
        startDeadline();
      }
    }
    if (!exited && WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
      exited = true;
      DWORD code = 0;
      GetExitCodeProcess(process.get(), &code);
      if (code != 0) status = Error::typed(ExitError{static_cast<int>(code), 0}, format("exit status %d", code));
      startDeadline();
    }
    for (Sink* s : waiting) {
      if (WaitForSingleObject(s->end->event.get(), 0) != WAIT_OBJECT_0) continue;
      auto got = s->end->finishRead(false);
      if (!got) {
        s->end->close();
        continue;
      }
      if (!got->empty() && *s->fn) (*s->fn)(*got);
      if (!s->end->startRead()) s->end->close();
    }

    if (deadline && Clock::now() >= *deadline && !groupKilled) {
      // The grace period is over: kill what is left of the job and let its
      // streams reach their end.
      killGroup();
      groupKilled = true;
      deadline = Clock::now() + kKillSettle;
    } else if (deadline && Clock::now() >= *deadline) {
      // Something outside the job still holds the streams: cut them.
      if (openSinks() || !callerHup()) cut = true;
      for (auto& s : sinks) s.end->close();
      if (!callerHup()) {
        SetEvent(closed.get());
        callerEnded = true;
      }
      if (!exited) {
        WaitForSingleObject(process.get(), INFINITE);
        exited = true;
      }
    }
  }
  FILETIME created, ended, kernel, user;
  if (GetProcessTimes(process.get(), &created, &ended, &kernel, &user)) {
    auto dur = [](const FILETIME& f) {
      return std::chrono::duration_cast<Duration>(
          std::chrono::nanoseconds(100 * ((static_cast<int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime)));
    };
    used.user = dur(user);
    used.system = dur(kernel);
  }
}

Error Process::Impl::spawn(Pipe* out, Pipe* err) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));
  if (!nul) return winError("open", "NUL", GetLastError());

  // Only these three handles reach the child, whatever else is inheritable.
  HANDLE handles[3] = {nul.get(), out ? out->write.get() : nul.get(), err ? err->write.get() : nul.get()};
  DWORD count = handles[1] == handles[0] ? 1 : 2;
  if (handles[2] != handles[0] && handles[2] != handles[1]) handles[count++] = handles[2];
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size))
    return winError("InitializeProcThreadAttributeList", "", GetLastError());
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE), nullptr,
                            nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = out ? out->write.get() : nul.get();
  si.StartupInfo.hStdError = err ? err->write.get() : nul.get();
  si.lpAttributeList = attrs;

  std::string program = hasDirectory(cmd.program) ? cmd.program : lookPath(cmd.program);
  if (program.empty()) {
    DeleteProcThreadAttributeList(attrs);
    return winError("exec", cmd.program, ERROR_FILE_NOT_FOUND);
  }
  std::wstring line = commandLine(cmd.program, cmd.args);
  std::wstring envBlock = cmd.env ? environmentBlock(*cmd.env) : L"";
  std::wstring dir = widen(cmd.dir);

  // Suspended until it is in the job, so no descendant escapes it.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  PROCESS_INFORMATION pi{};
  BOOL ok =
      CreateProcessW(widen(program).c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                     cmd.env ? envBlock.data() : nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD createErr = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return winError("exec", cmd.program, createErr);
  process.reset(pi.hProcess);
  Handle thread(pi.hThread);
  pid = pi.dwProcessId;
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    DWORD e = GetLastError();
    TerminateProcess(process.get(), kKilledCode);
    WaitForSingleObject(process.get(), INFINITE);
    return winError("AssignProcessToJobObject", cmd.program, e);
  }
  ResumeThread(thread.get());
  return {};
}

Result<std::unique_ptr<Process>> Process::start(const Context& ctx, Command cmd) {
  if (ctx.done()) return fail(ctx.err());
  auto impl = std::make_unique<Impl>();
  impl->cmd = std::move(cmd);
  impl->ctx = ctx;
  std::optional<Pipe> out, err;
  if (impl->cmd.pipeStdout || impl->cmd.stdoutSink) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    out = std::move(*p);
  }
  if (impl->cmd.stderrSink) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    err = std::move(*p);
  }
  auto wake = makeEvent(false);
  if (!wake) return fail(wake.error());
  auto closed = makeEvent(true);
  if (!closed) return fail(closed.error());
  impl->wake = std::move(*wake);
  impl->closed = std::move(*closed);
  impl->job.reset(CreateJobObjectW(nullptr, nullptr));
  if (!impl->job) return fail(winError("CreateJobObject", "", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(impl->job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  if (Error e = impl->spawn(out ? &*out : nullptr, err ? &*err : nullptr)) return fail(e);

  if (out) {
    out->write.reset();
    (impl->cmd.pipeStdout ? impl->callerOut : impl->sinkOut) = std::move(out->read);
  }
  if (err) {
    err->write.reset();
    impl->sinkErr = std::move(err->read);
  }
  Impl* raw = impl.get();
  impl->supervisor = std::thread([raw] { raw->supervise(); });
  impl->reg = ctx.onCancel([raw] {
    raw->cancelRequested = true;
    SetEvent(raw->wake.get());
  });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_->waited) {
    impl_->readerDone = true;
    kill();
    std::ignore = wait();  // killed because its owner let go: how it ended no longer matters
  }
}

int Process::pid() const { return static_cast<int>(impl_->pid); }

// Windows has no signals: an interrupt is a console break to the child's
// group, anything else ends the child.
Error Process::signal(int sig) {
  if (WaitForSingleObject(impl_->process.get(), 0) == WAIT_OBJECT_0) return {};
  if (sig == 2 /* SIGINT */ || sig == 21 /* SIGBREAK */) {
    if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->pid))
      return winError("GenerateConsoleCtrlEvent", std::to_string(impl_->pid), GetLastError());
    return {};
  }
  if (!TerminateProcess(impl_->process.get(), kKilledCode) && GetLastError() != ERROR_ACCESS_DENIED)
    return winError("TerminateProcess", std::to_string(impl_->pid), GetLastError());
  return {};
}

void Process::kill() {
  impl_->killNow = true;
  SetEvent(impl_->wake.get());
}

ResourceUsage Process::usage() const { return impl_->used; }

Result<size_t> Process::read(char* buf, size_t n) {
  Impl& im = *impl_;
  if (!im.callerOut || im.readerDone) return fail(ErrOutputClosed);
  PipeEnd& end = *im.callerOut;
  if (WaitForSingleObject(im.closed.get(), 0) == WAIT_OBJECT_0) return fail(ErrOutputClosed);
  end.ov = {};
  end.ov.hEvent = end.event.get();
  DWORD want = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
  // The end of the stream tells the supervisor the caller's output is over.
  auto failed = [&im](DWORD e) -> Result<size_t> {
    if (e != ERROR_BROKEN_PIPE && e != ERROR_HANDLE_EOF) return fail(winError("read", "stdout", e));
    im.callerEnded = true;
    SetEvent(im.wake.get());
    return size_t{0};
  };
  if (!ReadFile(end.pipe.get(), buf, want, nullptr, &end.ov) && GetLastError() != ERROR_IO_PENDING)
    return failed(GetLastError());
  end.pending = true;
  HANDLE both[2] = {im.closed.get(), end.event.get()};
  if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) {
    end.close();
    return fail(ErrOutputClosed);
  }
  DWORD got = 0;
  bool ok = GetOverlappedResult(end.pipe.get(), &end.ov, &got, TRUE);
  end.pending = false;
  if (ok) return size_t{got};
  return failed(GetLastError());
}

Error Process::wait() {
  Impl& im = *impl_;
  if (im.waited) return im.status;
  im.waited = true;
  im.readerDone = true;
  SetEvent(im.wake.get());
  im.supervisor.join();
  im.reg.reset();
  if (im.status) return im.status;
  if (im.interrupted) return im.ctx.err();
  if (im.cut) return ErrOutputClosed;
  return {};
}

// A name with a folder is taken as it is; a bare name is searched in PATH
// (";"-separated) with each extension of PATHEXT when it has none.
std::string lookPath(const std::string& bin) {
  auto executable = [](const std::string& p) {
    DWORD a = GetFileAttributesW(widen(p).c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  };
  auto absolute = [](const std::string& p) {
    wchar_t buf[32768];
    DWORD n = GetFullPathNameW(widen(p).c_str(), 32768, buf, nullptr);
    return n && n < 32768 ? narrow(std::wstring_view(buf, n)) : std::string();
  };
  if (bin.empty()) return "";
  std::vector<std::string> exts{""};
  size_t dot = bin.rfind('.'), sep = bin.find_last_of("/\\");
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) {
    const char* pathext = std::getenv("PATHEXT");
    exts.clear();
    for (auto e : split(pathext && *pathext ? pathext : ".COM;.EXE;.BAT;.CMD", ';'))
      if (!e.empty()) exts.emplace_back(lower(e));
  }
  auto withExt = [&](const std::string& base) -> std::string {
    for (const auto& e : exts)
      if (executable(base + e)) return absolute(base + e);
    return "";
  };
  if (hasDirectory(bin)) return withExt(bin);
  const char* path = std::getenv("PATH");
  for (std::string_view dir : split(path ? path : "", ';')) {
    if (dir.empty()) continue;
    if (std::string found = withExt(std::string(dir) + "\\" + bin); !found.empty()) return found;
  }
  return "";
}

}  // namespace velmora
