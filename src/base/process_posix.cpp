/*
 * Starts a child with posix_spawn and hands it to a supervisor thread: one poll loop copies piped
 * output to the sinks, watches for the exit, enforces the deadlines and finally reaps.
 * Cancellation and kill requests don't signal the group themselves; they set an atomic flag and
 * write to the wake event, and the supervisor acts on it. The caller reads a piped stdout
 * directly, while the supervisor only watches that pipe for its hang-up. Waiting joins the thread,
 * after which the plain result fields can be read.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "base/fd.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/process.h"
#include "base/strings.h"

extern char** environ;

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

// How long streams may take to close after the group was killed.
constexpr auto kKillSettle = std::chrono::milliseconds(250);

struct PipePair {
  Fd read, write;
};

Result<PipePair> makePipe() {
  int p[2];
  // Close-on-exec keeps these ends out of other children the agent starts; a stray copy of the
  // write end would hold back the end of the stream.
  if (pipe2(p, O_CLOEXEC) != 0) return fail(osError("pipe", "", errno));
  return PipePair{Fd(p[0]), Fd(p[1])};
}

Result<Fd> makeEvent() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(osError("eventfd", "", errno));
  return Fd(fd);
}

// Adds one to the event's counter. Several notifications before a drain merge into one wake-up, so
// the request itself must be in a flag set beforehand.
void notify(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

void drainEvent(int fd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd, &v, sizeof v);
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    case SIGPIPE:
      return "broken pipe";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    default:
      return format("signal %d", sig);
  }
}

// For a normal exit si_status holds the exit code, otherwise the signal number: exit 3 gives {3,
// 0} and "exit status 3", SIGKILL gives {-1, 9} and "signal: killed". An exit with 0 gives the
// empty error.
Error exitError(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) {
    if (info.si_status == 0) return {};
    return Error::typed(ExitError{info.si_status, 0}, format("exit status %d", info.si_status));
  }
  return Error::typed(ExitError{-1, info.si_status}, "signal: " + signalName(info.si_status));
}

// The environment with a later entry replacing an earlier one of the same
// name; entries keep the place of their last occurrence.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  // Walking backwards makes the last occurrence the first one seen: A=1, B=2, A=3 collects A=3,
  // B=2, and the final reversal gives B=2, A=3. An entry without '=' counts as a name in full.
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string name = it->substr(0, it->find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  return {out.rbegin(), out.rend()};
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

struct Process::Impl {
  Command cmd;
  Context ctx;
  pid_t pid = -1;
  Fd pidfd;
  Fd wake;    // cancellation, end of reading and shutdown requests to the supervisor
  Fd closed;  // readable once the grace period has cut the caller's stdout
  Fd callerOut;
  Fd sinkOut, sinkErr;
  std::thread supervisor;
  CancelRegistration reg;
  bool waited = false;

  // Requests to the supervisor, each followed by a notify(wake).
  std::atomic<bool> cancelRequested{false}, readerDone{false}, killNow{false};

  // Written by the supervisor; read by wait() after joining it.
  Error status;
  bool cancelSeen = false;
  bool interrupted = false;  // asked to stop before it had exited
  bool cut = false;          // output streams closed before their end
  ResourceUsage used;

  void supervise();
  void interruptGroup();
  Error spawn(PipePair* out, PipePair* err, const std::vector<std::string>* env);
};

// The negative pid addresses the whole group. A group that is already gone is fine; if SIGINT
// fails for another reason, the group is killed at once.
void Process::Impl::interruptGroup() {
  if (::kill(-pid, SIGINT) != 0 && errno != ESRCH) ::kill(-pid, SIGKILL);
}

void Process::Impl::supervise() {
  // The child is reaped only at the very end: while it is a zombie its pid,
  // and so its group id, cannot be reused, so signals to the group are safe.
  bool exited = false, callerHup = !callerOut, groupKilled = false;
  std::optional<Clock::time_point> deadline;
  // The first event sets the deadline and later ones leave it: with a 30 s grace, a child
  // cancelled at 0 s that exits at 10 s leaves its streams until 30 s, not 40 s.
  auto startDeadline = [&] {
    if (!deadline) deadline = Clock::now() + cmd.grace;
  };
  struct Sink {
    Fd* fd;
    OutputSink* fn;
  };
  std::vector<Sink> sinks;
  if (sinkOut) sinks.push_back({&sinkOut, &cmd.stdoutSink});
  if (sinkErr) sinks.push_back({&sinkErr, &cmd.stderrSink});
  auto openSinks = [&] {
    for (auto& s : sinks)
      if (*s.fd) return true;
    return false;
  };
  std::vector<char> buf(64 * 1024);

  // All three must be over: the child, the sinks and the caller's pipe. The child's exit starts
  // the deadline, which bounds the wait for streams that a descendant keeps open.
  while (!exited || openSinks() || !callerHup) {
    // The order is fixed, as the code below finds entries by index: wake, pidfd, the sinks from 2
    // on, and the caller's pipe last.
    std::vector<pollfd> fds{{wake.get(), POLLIN, 0}, {exited ? -1 : pidfd.get(), POLLIN, 0}};
    for (auto& s : sinks) fds.push_back({s.fd->get(), POLLIN, 0});  // poll skips -1
    fds.push_back({callerHup ? -1 : callerOut.get(), 0, 0});        // only its hang-up
    int timeout = -1;
    if (deadline) {
      // Rounded up: 0.4 ms left becomes 1 ms, where rounding down would make poll return at once,
      // again and again, until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;

    if (fds[0].revents) {
      drainEvent(wake.get());
      if (killNow && !groupKilled) {
        ::kill(-pid, SIGKILL);
        groupKilled = true;
        deadline = Clock::now() + kKillSettle;
      } else if (cancelRequested && !cancelSeen) {
        cancelSeen = true;
        // If the child had exited before the request was handled, wait() must not blame the
        // cancellation for its end.
        interrupted = !exited;
        interruptGroup();
        startDeadline();
      }
      if (readerDone && !callerHup) {
        callerOut.reset();
        callerHup = true;
      }
    }
    if (fds[1].revents) {
      siginfo_t info{};
      // WNOWAIT leaves the zombie in place for wait4 at the end. With WNOHANG the call also
      // succeeds when nothing has ended, and then si_pid stays 0.
      if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        exited = true;
        status = exitError(info);
        startDeadline();
      }
    }
    for (size_t i = 0; i < sinks.size(); ++i) {
      if (!fds[2 + i].revents || !*sinks[i].fd) continue;
      ssize_t r = ::read(sinks[i].fd->get(), buf.data(), buf.size());
      if (r > 0) {
        if (*sinks[i].fn) (*sinks[i].fn)(std::string_view(buf.data(), static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        sinks[i].fd->reset();
      }
    }
    // A hang-up means that no writer is left, not that the pipe is empty: the caller can still
    // read what is buffered.
    if (!callerHup && (fds.back().revents & (POLLHUP | POLLERR))) callerHup = true;

    // The deadline is used twice: at the end of the grace the group is killed and 250 ms more are
    // allowed; when those pass too, the next branch cuts what is left.
    if (deadline && Clock::now() >= *deadline && !groupKilled) {
      // The grace period is over: kill what is left of the group and let its
      // streams reach their end.
      ::kill(-pid, SIGKILL);
      groupKilled = true;
      deadline = Clock::now() + kKillSettle;
    } else if (deadline && Clock::now() >= *deadline) {
      // Something outside the group still holds the streams: cut them.
      if (openSinks() || !callerHup) cut = true;
      for (auto& s : sinks) s.fd->reset();
      if (!callerHup) {
        notify(closed.get());
        callerHup = true;
      }
      if (!exited) {
        siginfo_t info{};
        if (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) == 0) status = exitError(info);
        exited = true;
      }
    }
  }
  rusage ru{};
  int st = 0;
  while (::wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  auto time = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  used = {time(ru.ru_utime), time(ru.ru_stime), ru.ru_maxrss};
}

Error Process::Impl::spawn(PipePair* out, PipePair* err, const std::vector<std::string>* env) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // File actions run in the order added: the standard streams are placed first, then the
  // descriptors from 3 up are closed, and the folder changes last.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out)
    posix_spawn_file_actions_adddup2(&fa, out->write.get(), 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err)
    posix_spawn_file_actions_adddup2(&fa, err->write.get(), 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());

  // Its own process group, no blocked signals, and default actions for the
  // signals the agent may block or ignore.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGTSTP, SIGTTIN,
                SIGTTOU, SIGXFSZ})
    sigaddset(&defaults, s);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid, which is why signals can go to -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argStrings{cmd.program};
  argStrings.insert(argStrings.end(), cmd.args.begin(), cmd.args.end());
  std::vector<std::string> envStrings = env ? dedupEnv(*env) : std::vector<std::string>{};
  std::vector<char*> argv = cStrings(argStrings);
  std::vector<char*> envp = cStrings(envStrings);
  char** envArg = env ? envp.data() : environ;

  bool search = cmd.program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envArg)
                  : posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envArg);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return osError("exec", cmd.program, rc);
  return {};
}

Result<std::unique_ptr<Process>> Process::start(const Context& ctx, Command cmd) {
  if (ctx.done()) return fail(ctx.err());
  auto impl = std::make_unique<Impl>();
  impl->cmd = std::move(cmd);
  impl->ctx = ctx;
  std::optional<PipePair> out, err;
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
  auto wake = makeEvent();
  if (!wake) return fail(wake.error());
  auto closed = makeEvent();
  if (!closed) return fail(closed.error());
  impl->wake = std::move(*wake);
  impl->closed = std::move(*closed);
  const std::vector<std::string>* env = impl->cmd.env ? &*impl->cmd.env : nullptr;
  if (Error e = impl->spawn(out ? &*out : nullptr, err ? &*err : nullptr, env)) return fail(e);

  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, impl->pid, 0));
  if (pidfd < 0) {
    Error e = osError("pidfd_open", "", errno);
    ::kill(-impl->pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, impl->pid, &info, WEXITED);
    return fail(e);
  }
  impl->pidfd = Fd(pidfd);
  if (out) {
    // The agent must drop its copy of the write end, or the read end would never report the end of
    // the stream.
    out->write.reset();
    (impl->cmd.pipeStdout ? impl->callerOut : impl->sinkOut) = std::move(out->read);
  }
  if (err) {
    err->write.reset();
    impl->sinkErr = std::move(err->read);
  }
  // The thread and the callback keep this bare pointer; it stays valid when the unique_ptr moves
  // into Process, and wait() ends both before Impl is destroyed.
  Impl* raw = impl.get();
  impl->supervisor = std::thread([raw] { raw->supervise(); });
  impl->reg = ctx.onCancel([raw] {
    raw->cancelRequested = true;
    notify(raw->wake.get());
  });
  auto p = std::unique_ptr<Process>(new Process(std::move(impl)));
  return p;
}

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_->waited) {
    impl_->readerDone = true;
    kill();
    std::ignore = wait();  // killed because its owner let go: how it ended no longer matters
  }
}

int Process::pid() const { return impl_->pid; }

Error Process::signal(int sig) {
  // Through the pidfd: once the child is reaped its pid may name another process.
  if (::syscall(SYS_pidfd_send_signal, impl_->pidfd.get(), sig, nullptr, 0) != 0 && errno != ESRCH)
    return osError("kill", std::to_string(impl_->pid), errno);
  return {};
}

void Process::kill() {
  impl_->killNow = true;
  notify(impl_->wake.get());
}

ResourceUsage Process::usage() const { return impl_->used; }

Result<size_t> Process::read(char* buf, size_t n) {
  Impl& im = *impl_;
  if (!im.callerOut || im.readerDone) return fail(ErrOutputClosed);
  for (;;) {
    pollfd fds[2] = {{im.closed.get(), POLLIN, 0}, {im.callerOut.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return fail(osError("poll", "", errno));
    }
    // closed is never drained, so once the streams were cut this and each later call fails, even
    // with data still buffered.
    if (fds[0].revents) return fail(ErrOutputClosed);
    ssize_t r = ::read(im.callerOut.get(), buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR && errno != EAGAIN) return fail(osError("read", "stdout", errno));
  }
}

Error Process::wait() {
  Impl& im = *impl_;
  if (im.waited) return im.status;
  im.waited = true;
  im.readerDone = true;
  // Lets the supervisor close an unread stdout, so that a child blocked on a full pipe doesn't
  // hold up the join.
  notify(im.wake.get());
  im.supervisor.join();
  // Dropped only after the join, since a cancellation must still reach the supervisor while this
  // thread waits.
  im.reg.reset();
  // The order sets which result wins: the child's failure, then the cancellation, then cut output.
  if (im.status) return im.status;
  if (im.interrupted) return im.ctx.err();
  if (im.cut) return ErrOutputClosed;
  return {};
}

std::string lookPath(const std::string& bin) {
  auto executable = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && ::access(p.c_str(), X_OK) == 0;
  };
  auto absolute = [](const std::string& p) {
    if (p.starts_with('/')) return p;
    char cwd[4096];
    // With /srv as current folder, an empty PATH entry and bin "tool" make "./tool", returned as
    // "/srv/./tool".
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + p : std::string();
  };
  if (bin.empty()) return "";
  if (bin.find('/') != std::string::npos) return executable(bin) ? absolute(bin) : "";
  const char* path = std::getenv("PATH");
  for (std::string_view dir : split(path ? path : "", ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + bin;
    if (executable(candidate)) return absolute(candidate);
  }
  return "";
}

}  // namespace velmora
