#include "base/net.h"

#include <sys/socket.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/oserror.h"

namespace velmora::net {
namespace {

using namespace std::chrono_literals;

// The failures of the operating system come as OsError values, worded as the
// proxy's answers show them.
TEST(Net, SocketFailuresAreOsErrors) {
  struct Case {
    std::string name;
    Error err;
    std::string text;
    int errnum;
  };
  std::vector<Case> cases;

  int dead = 0;
  (void)listenLoopback(dead);  // closed at once: nothing listens there
  TcpDialer dialer;
  auto refused = dialer.dial({}, "127.0.0.1", std::to_string(dead), std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(refused);
  cases.push_back({"connection refused", refused.error(),
                   "conectando con 127.0.0.1:" + std::to_string(dead) + ": connection refused", ECONNREFUSED});

  // A peer that resets the connection: reading and then writing fail.
  int port = 0;
  auto listener = listenLoopback(port);
  ASSERT_TRUE(listener) << listener.error().text();
  auto client = dialer.dial({}, "127.0.0.1", std::to_string(port), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(client) << client.error().text();
  {
    Fd peer(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer);
    linger reset{1, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  auto conn = tcpConn(std::move(*client));
  char buf[16];
  auto read = conn->read(buf, sizeof buf);
  ASSERT_FALSE(read);
  cases.push_back({"read after a reset", read.error(), "leyendo de la conexión: connection reset by peer", ECONNRESET});
  size_t written = 0;
  cases.push_back({"write after a reset", conn->write("x", written), "escribiendo en la conexión: broken pipe", EPIPE});

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.err.text(), tc.text);
    const OsError* os = As<OsError>(tc.err);
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->errnum, tc.errnum);
  }
}

}  // namespace
}  // namespace velmora::net
