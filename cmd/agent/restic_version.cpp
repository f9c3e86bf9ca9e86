// Asking restic for its version at start. A small launcher of its own until
// the restic driver answers this.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "base/format.h"
#include "base/oserror.h"
#include "cmd/agent/run.h"

namespace velmora::cmd {

namespace {

constexpr auto kLimit = std::chrono::seconds(30);
constexpr size_t kMaxOutput = 64 << 10;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Only what finding and running the program needs: no token or key of the
// agent's own environment reaches the child.
std::vector<std::string> childEnv() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TMPDIR"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  return env;
}

// Reads the child's output until it closes it, the limit passes or ctx ends.
Error readAll(const Context& ctx, int fd, std::string& out) {
  auto deadline = std::chrono::steady_clock::now() + kLimit;
  char buf[4096];
  for (;;) {
    if (ctx.done()) return ctx.err();
    if (std::chrono::steady_clock::now() >= deadline) return errorf("no terminó en %v", kLimit);
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return osError("poll", "", errno);
    if (r <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (out.size() < kMaxOutput) out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

Result<std::string> parseResticVersion(std::string_view output) {
  std::string_view first = output.substr(0, output.find('\n'));
  if (first.starts_with("restic ")) {
    std::string_view rest = first.substr(7);
    std::string version(rest.substr(0, rest.find(' ')));
    if (!version.empty()) return version;
  }
  return fail(errorf("respuesta inesperada de restic version: %q", first));
}

Result<std::string> resticVersion(const Context& ctx, const std::string& bin) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(osError("pipe", "", errno));
  Fd readEnd{fds[0]}, writeEnd{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> env = childEnv();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = bin, arg1 = "version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  pid_t pid = 0;
  int rc = bin.find('/') == std::string::npos
               ? posix_spawnp(&pid, bin.c_str(), &actions, &attr, argv, envp.data())
               : posix_spawn(&pid, bin.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(osError("exec", bin, rc));
  ::close(writeEnd.fd);
  writeEnd.fd = -1;

  std::string out;
  Error readErr = readAll(ctx, readEnd.fd, out);
  if (readErr) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (readErr) return fail(errorf("%s version: %w", bin, readErr));
  if (WIFSIGNALED(status)) return fail(errorf("%s version: terminó con la señal %d", bin, WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) return fail(errorf("%s version: exit status %d", bin, WEXITSTATUS(status)));
  return parseResticVersion(out);
}

std::string lookPath(const std::string& bin) {
  auto executable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && ::access(p.c_str(), X_OK) == 0;
  };
  auto absolute = [](const std::string& p) {
    if (p.starts_with('/')) return p;
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + p : std::string();
  };
  if (bin.empty()) return "";
  if (bin.find('/') != std::string::npos) return executable(bin) ? absolute(bin) : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + bin;
    if (executable(candidate)) return absolute(candidate);
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace velmora::cmd
