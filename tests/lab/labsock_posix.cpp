/*
 * Gives the lab's servers POSIX socket calls that report a vanished peer by return value instead
 * of a signal.
 */
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>

#include "labsock.h"

namespace velmora::lab::sock {

long recvSome(Native s, char* buf, size_t n) { return ::recv(s, buf, n, 0); }

bool sendAll(Native s, const char* data, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(s, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void shutdownBoth(Native s) { ::shutdown(s, SHUT_RDWR); }

void resetOnClose(Native s) {
  // Linger on with a zero timeout makes close drop unsent data and send a reset.
  linger lg{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

bool waitReadable(Native a, Native b, bool& aReady, bool& bReady) {
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Any event counts, since POLLHUP and POLLERR arrive unasked; the next read then reports the
    // end.
    aReady = p[0].revents != 0;
    bReady = p[1].revents != 0;
    return true;
  }
}

void ignoreBrokenPipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // The mask belongs to the calling thread, so a thread that writes calls this first.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace velmora::lab::sock
