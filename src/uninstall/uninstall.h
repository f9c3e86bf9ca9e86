// Self-removal: the helper process that, once the agent has reported the
// removal job, stops and removes the service and the program's folders, and
// the signal files through which the agent tells it to go on or give up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/logger.h"

namespace velmora::uninstall {

// The helper gave up: the agent never reported the removal.
extern const Error errNotReported;
// The service did not stop within its time.
extern const Error errStopTimeout;

// The service manager's view of the agent's service.
//
// Thread safety: one caller at a time.
class System {
 public:
  virtual ~System() = default;
  // Whether the agent's service exists.
  virtual Result<bool> Installed(const Context& ctx) = 0;
  // Stops the service (waiting for it) and removes it. An error means the
  // service may still run, or still be installed.
  virtual Error Remove(const Context& ctx) = 0;
};

// The folders a removal deletes: always, and only when purging.
struct Plan {
  std::vector<std::string> always;
  std::vector<std::string> purge;
};
#ifdef _WIN32
// ProgramFiles\Velmora and ProgramData\Velmora\cache; on purge ProgramData\Velmora,
// the folders named by the environment ("ProgramW6432" or "ProgramFiles",
// "ProgramData"; the usual ones when unset).
Plan DefaultPlan(const std::function<std::string(const std::string&)>& getenv);
#else
// The Linux package's folders below root ("" for the machine itself).
Plan DefaultPlan(const std::string& root = "");
#endif

// The helper's wait for the agent's word, and the removal after it.
struct Helper {
  std::string Dir;  // the signal folder
  bool Purge = false;
  Plan Folders;
  std::shared_ptr<System> Sys;
  Duration Wait{};      // 10 min when zero
  Duration Interval{};  // 500 ms when zero
  Logger Log;           // discards when unset
  // Removes the signal folder at the end, whatever happened.
  std::function<Error(const std::string&)> RemoveDir;
  // How a folder is deleted (tests make it fail for a while), how long a
  // failing deletion is retried (30 s when zero) and how often (1 s when zero).
  std::function<Error(const std::string&)> removeTree;
  Duration RetryFor{}, RetryEvery{};
  // Every pause; base sleep when empty.
  std::function<bool(const Context&, Duration)> sleeper;

  // errNotReported when it gave up; the removal's errors when it failed.
  Error Run(const Context& ctx) const;

 private:
  enum class Word { Go, GiveUp };
  Result<Word> wait(const Context& ctx) const;
  Error remove(const Context& ctx) const;
  Error removeAll(const Context& ctx, const std::string& dir) const;
  bool pause(const Context& ctx, Duration d) const;
};

// The agent's handle on a helper waiting in dir.
class Pending {
 public:
  explicit Pending(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }
  [[nodiscard]] Error Proceed() const;  // writes "go"
  [[nodiscard]] Error Abort() const;    // writes "abort"

 private:
  std::string dir_;
};

// Deletes a folder and everything in it; a missing folder is no error.
Error removeTree(const std::string& dir);

// How a program is started detached: program, arguments, working folder.
using Starter = std::function<Error(const std::string&, const std::vector<std::string>&, const std::string&)>;

// Prepares the helper: a private folder, a copy of the agent's binary in it
// (so the program's own folder can go), and the helper started from it,
// waiting for the agent's word.
struct Launcher {
  std::string Exe;      // the agent's binary
  std::string TempDir;  // where the helper's folder is made; empty: the system's
  bool CopyExe = true;
  std::shared_ptr<System> Sys;
  int PID = 0;  // handed to the helper; 0: this process
  Starter Start;

  Result<Pending> Prepare(const Context& ctx, bool purge) const;
};

// The helper's log file name.
inline constexpr char kHelperLog[] = "velmora-uninstall.log";
// The helper's log: kHelperLog in tempDir, appended to when it is a file of
// this user's alone, else in a private folder made there for it ("path" says
// which). Nothing another user made there (a file, a link, a FIFO) is ever
// written to or waited on. None when neither can be opened.
std::shared_ptr<LogSink> OpenHelperLog(const std::string& tempDir, std::string& path);
// Standard error as a log sink.
std::shared_ptr<LogSink> StderrLog();

#ifndef _WIN32
// Whether systemd manages this machine (it is the init system and running).
bool systemdRunning();
#endif

// Starts a program detached from the caller so that the stop of the agent's
// service does not end it: on Linux in its own session and, under systemd,
// outside the caller's control group; on Windows with no console nor window,
// in a process group of its own and out of the service's job object. Not
// waited for.
Error startDetached(const std::string& program, const std::vector<std::string>& args, const std::string& dir);
// Deletes dir about three seconds from now, from a detached shell (Windows:
// the command interpreter), so the helper whose program lies in it has
// exited by then.
Error deleteLater(const std::string& dir);

}  // namespace velmora::uninstall
