// The few raw socket calls the lab's servers make on accepted connections,
// for both systems. Blocking sockets; nothing here owns a socket.
#pragma once

#include <cstddef>
#include <utility>

#include "base/net.h"

namespace velmora::lab::sock {

// A socket as the system names it (a descriptor, or a Windows SOCKET).
using Native = decltype(std::declval<const net::Socket&>().get());

// Bytes received (0 at the end of the stream, < 0 on failure).
long recvSome(Native s, char* buf, size_t n);
// False when the peer went away; a closed peer never ends the program.
bool sendAll(Native s, const char* data, size_t n);
// Ends both directions now: blocked calls on other threads return.
void shutdownBoth(Native s);
// Closing it then sends a reset instead of a clean end.
void resetOnClose(Native s);
// Waits until either socket has something to read (or failed); false on a
// failure of the wait itself.
bool waitReadable(Native a, Native b, bool& aReady, bool& bReady);
// Writes to a peer that went away do not end this thread's program.
void ignoreBrokenPipe();

}  // namespace velmora::lab::sock
