// The socket calls the inspection makes itself, for both systems: waiting on
// the client libraries' sockets until the job's context ends, and the raw
// calls of the TLS probe (probe.cpp). Nothing here owns a socket but what
// dialServer returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/net.h"

namespace velmora::dbdump {

// A socket as the system and the client libraries name it (a descriptor, or
// a Windows SOCKET).
using socketHandle = decltype(std::declval<const net::Socket&>().get());

// What a wait is for, and what it saw. kClosed (the peer hung up or the
// socket failed) is only ever seen. Windows has no urgent data to wait for:
// kUrgent alone waits for nothing there.
enum socketEvent : short { kReadable = 1, kWritable = 2, kUrgent = 4, kClosed = 8 };

// Waits for sockets until ctx ends (its deadline included).
//
// Not thread safe: one inspection owns it.
class socketWaiter {
 public:
  explicit socketWaiter(const Context& ctx);
  // The socketEvents that happened on s; 0 once `timeout` (when given)
  // passed; ctx's error once it ended.
  Result<short> wait(socketHandle s, short events, std::optional<Duration> timeout = std::nullopt);
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
  Fd wake_;  // POSIX: an eventfd written when ctx ends
  CancelRegistration reg_;
};

// A non-blocking TCP connection to the first address of host:port that
// accepts one; network failures (see networkFailure) otherwise.
Result<net::Socket> dialServer(socketWaiter& w, const std::string& host, int port);
// What of data went out: 0 when the socket would block.
Result<size_t> sendSome(socketHandle s, std::string_view data);
// What came in: 0 at the end of the stream, none when nothing is there yet.
Result<std::optional<size_t>> recvSome(socketHandle s, char* buf, size_t n);
// Ends both directions: the client library's next step on it fails at once.
void shutdownSocket(socketHandle s);
// The system's resolver knows the name.
bool hostResolves(const std::string& host);

}  // namespace velmora::dbdump
