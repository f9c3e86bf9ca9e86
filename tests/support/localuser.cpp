/*
 * Forks children that drop root for good before running the given callback, either once with its
 * result returned or in a loop until killed.
 */
#include "tests/support/localuser.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace velmora::testing {

namespace {

// In the child: no supplementary groups, then the group, then the user.
bool becomeNobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

}  // namespace

std::string localUserUnavailable() { return ::geteuid() == 0 ? "" : "acting as another local user needs root"; }

int asLocalUser(const std::function<int()>& act) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  // _exit skips the exit handlers and stdio buffers copied from the parent. Only the low 8 bits of
  // act's result survive, so 256 reads as 0; 127 also reports a failed drop of privileges.
  if (pid == 0) ::_exit(becomeNobody() ? act() : 127);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LocalUserLoop::LocalUserLoop(const std::function<void()>& step) {
  pid_ = ::fork();
  if (pid_ != 0) return;
  if (!becomeNobody()) ::_exit(127);
  for (;;) step();
}

LocalUserLoop::~LocalUserLoop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Reaps the killed child so that no zombie remains.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace velmora::testing
