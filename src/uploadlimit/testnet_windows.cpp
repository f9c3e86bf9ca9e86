/*
 * Backs the test sockets with Winsock, and counts threads from a system snapshot and handles
 * through a process query. Each call on an existing socket first turns the Native value into a
 * SOCKET with raw().
 */
#include <winsock2.h>
// After winsock2.h, which windows.h must not bring in first.
#include <tlhelp32.h>
#include <windows.h>

#include "testnet.h"

namespace velmora::uploadlimit::testnet {
namespace {

SOCKET raw(Native s) { return static_cast<SOCKET>(s); }

}  // namespace

// Winsock is started by base's listeners and dialers; a test's first socket
// may come before any of them.
Sock newSocket() {
  // Runs once per process, even with several threads calling; a failed start is remembered, and
  // later calls return an empty socket too.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return Sock();
  return Sock(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
}

bool connectSocket(const Sock& s, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<u_short>(port));
  return ::connect(raw(s.get()), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool readableWithin(Native s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{raw(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, static_cast<INT>(timeout.count())) > 0;
}

void shutdownWrite(Native s) { ::shutdown(raw(s), SD_SEND); }

int threadCount() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  int n = 0;
  THREADENTRY32 e{};
  // Thread32First fails unless dwSize is set beforehand.
  e.dwSize = sizeof e;
  DWORD self = ::GetCurrentProcessId();
  // The snapshot holds the threads of the whole system, so they are filtered by owner process.
  for (BOOL more = ::Thread32First(snap, &e); more; more = ::Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == self) ++n;
  ::CloseHandle(snap);
  return n;
}

int fdCount() {
  DWORD n = 0;
  // Like threadCount, gives -1 on failure, which no real count can be.
  return ::GetProcessHandleCount(::GetCurrentProcess(), &n) ? static_cast<int>(n) : -1;
}

}  // namespace velmora::uploadlimit::testnet
