#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmora::lab {

int spawnInOwnGroup(pid_t& pid, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const posix_spawn_file_actions_t& actions) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  int rc = spawnInOwnGroup(pid_, argv, env, actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  out_ = fds[0];
  reader_ = std::thread([this] {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard l(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard l(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    cv_.notify_all();
  });
}

Process::~Process() {
  if (!wait(std::chrono::milliseconds(0))) {
    ::kill(-pid_, SIGKILL);
    wait(std::chrono::seconds(30));
  }
  ::kill(-pid_, SIGKILL);  // anything the program left in its group
  if (reader_.joinable()) reader_.join();
  ::close(out_);
}

std::vector<std::string> Process::lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

std::optional<std::string> Process::waitForLine(const std::function<bool(const std::string&)>& pred,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  size_t seen = 0;
  std::optional<std::string> found;
  cv_.wait_for(l, timeout, [&] {
    for (; seen < lines_.size(); ++seen)
      if (pred(lines_[seen])) {
        found = lines_[seen];
        return true;
      }
    return false;
  });
  return found;
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  {
    std::lock_guard l(mu_);
    if (status_) return status_;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      std::lock_guard l(mu_);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace velmora::lab
