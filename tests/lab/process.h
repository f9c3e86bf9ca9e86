// A program started by a test, a benchmark or the demo, through base's
// launcher: its own process group, an exact environment, standard output
// collected line by line, standard error passed to this process's own. The
// destructor kills what is left of its group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/lines.h"
#include "base/process.h"

namespace velmora::lab {

class Process {
 public:
  // Throws std::runtime_error when the program cannot be started.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return proc_->pid(); }
  std::vector<std::string> lines() const;
  // Waits until a line satisfies pred; the line, or none on time-out.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout);
  // Sends sig to the program (not its group); nothing once it has ended.
  void signal(int sig) const;
  // The exit code (128 + signal when killed), or none on time-out. Lines are
  // complete once it has returned a code.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  void addLine(std::string_view line);

  std::unique_ptr<velmora::Process> proc_;
  std::thread waiter_;     // in proc_->wait() until the program and its output end
  LineSplitter splitter_;  // used by the launcher's copying thread, then by waiter_
  mutable std::mutex mu_;  // guards lines_, status_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

}  // namespace velmora::lab
