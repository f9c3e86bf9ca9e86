// A program started by a test: its own process group, an exact environment,
// standard output collected line by line. The destructor kills what is left.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::lab {

// Starts argv in a process group of its own, with exactly env, every signal
// unblocked and the given file actions; 0 with pid set, or posix_spawn's error.
int spawnInOwnGroup(pid_t& pid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const posix_spawn_file_actions_t& actions);

class Process {
 public:
  // Throws when the program cannot be started. Standard error goes to the
  // test's own standard error.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::vector<std::string> lines() const;
  // Waits until a line satisfies pred; the line, or none on time-out.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& pred,
                                         std::chrono::milliseconds timeout);
  void signal(int sig) const;
  // The exit code (128 + signal when killed), or none on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;  // guards lines_, status_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

}  // namespace velmora::lab
