/*
 * Provides the same socket calls through Winsock, whose lengths are int and whose handles are
 * SOCKET values.
 */
#include <winsock2.h>

#include <algorithm>

#include "labsock.h"

namespace velmora::lab::sock {

namespace {

SOCKET raw(Native s) { return static_cast<SOCKET>(s); }
// Caps a length at 1073741824, since 3 GiB cast straight to int would not fit; sendAll then needs
// at least three passes.
int chunk(size_t n) { return static_cast<int>(std::min<size_t>(n, 1 << 30)); }

}  // namespace

long recvSome(Native s, char* buf, size_t n) { return ::recv(raw(s), buf, chunk(n), 0); }

bool sendAll(Native s, const char* data, size_t n) {
  while (n > 0) {
    int k = ::send(raw(s), data, chunk(n), 0);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void shutdownBoth(Native s) { ::shutdown(raw(s), SD_BOTH); }

void resetOnClose(Native s) {
  linger lg{1, 0};
  ::setsockopt(raw(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lg), sizeof lg);
}

bool waitReadable(Native a, Native b, bool& aReady, bool& bReady) {
  WSAPOLLFD p[2] = {{raw(a), POLLRDNORM, 0}, {raw(b), POLLRDNORM, 0}};
  if (::WSAPoll(p, 2, -1) < 0) return false;
  // Errors and hang-ups also set revents, so the caller's next read meets them.
  aReady = p[0].revents != 0;
  bReady = p[1].revents != 0;
  return true;
}

// Windows has no such signal.
void ignoreBrokenPipe() {}

}  // namespace velmora::lab::sock
