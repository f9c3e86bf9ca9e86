/*
 * Turns stop signals into a call of the canceler: they are blocked, then read from a descriptor by
 * a watcher thread, which a second descriptor tells to end.
 */
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "base/signals.h"

namespace velmora {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

StopSignals::StopSignals(Canceler cancel) {
  sigset_t set = stopSet();
  sigset_t old;
  // Must come before the watcher starts, since a new thread inherits the mask of its creator.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  restoreMask_ = true;
  signalFd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (signalFd_ < 0 || wakeFd_ < 0) return;
  watcher_ = std::thread([this, cancel] {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      // Checked first, so a stop request wins over a signal that arrived with it.
      if (fds[1].revents) return;
      if (fds[0].revents) {
        signalfd_siginfo info;
        if (read(signalFd_, &info, sizeof info) == sizeof info) cancel();
      }
    }
  });
}

StopSignals::~StopSignals() {
  if (watcher_.joinable()) {
    uint64_t one = 1;
    (void)!write(wakeFd_, &one, sizeof one);
    // The watcher polls both descriptors, so they are closed only once it has ended.
    watcher_.join();
  }
  if (signalFd_ >= 0) close(signalFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
  if (restoreMask_) {
    sigset_t set = stopSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace velmora
