/*
 * Backs the test sockets with plain POSIX calls and counts threads and descriptors by listing
 * folders of Linux's /proc.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "testnet.h"

namespace velmora::uploadlimit::testnet {
namespace {

int countEntries(const char* dir) {
  // A folder that cannot be opened counts as 0.
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

}  // namespace

Sock newSocket() { return Sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool connectSocket(const Sock& s, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool readableWithin(Native s, std::chrono::milliseconds timeout) {
  pollfd p{s, POLLIN, 0};
  // A zero timeout returns at once; a failed poll (-1) counts as not readable.
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

void shutdownWrite(Native s) { ::shutdown(s, SHUT_WR); }

int threadCount() { return countEntries("/proc/self/task"); }
// The listing's own descriptor is open while it is read, so it is counted too.
int fdCount() { return countEntries("/proc/self/fd"); }

}  // namespace velmora::uploadlimit::testnet
