#include "base/net.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "tests/lab/labsock.h"
#ifdef _WIN32
#include "tests/support/wine.h"
#endif

namespace velmora::net {
namespace {

using namespace std::chrono_literals;

// The failures of the operating system come as OsError values, worded as the
// proxy's answers show them: what was done, then the system's own text.
TEST(Net, SocketFailuresAreOsErrors) {
  struct Case {
    std::string name;
    Error err;
    std::string text;  // the operation, then (on Linux) the system's words
    int errnum;
  };
  std::string skip;
#ifdef _WIN32
  // The system's text is its own, and Windows answers a write after a reset
  // with the reset itself.
  auto words = [](const std::string& op, const char*) { return op + ": "; };
  const int writeAfterReset = ECONNRESET;
  const bool cleanClose = testing::underWine();
#else
  auto words = [](const std::string& op, const char* text) { return op + ": " + text; };
  const int writeAfterReset = EPIPE;
  const bool cleanClose = false;
#endif
  std::vector<Case> cases;

  int dead = 0;
  (void)listenLoopback(dead);  // closed at once: nothing listens there
  TcpDialer dialer;
  auto refused = dialer.dial({}, "127.0.0.1", std::to_string(dead), std::chrono::steady_clock::now() + 5s);
  ASSERT_FALSE(refused);
  cases.push_back({"connection refused", refused.error(),
                   words("conectando con 127.0.0.1:" + std::to_string(dead), "connection refused"), ECONNREFUSED});

  // A peer that resets the connection: reading and then writing fail.
  auto listener = Listener::loopback();
  ASSERT_TRUE(listener) << listener.error().text();
  auto client =
      dialer.dial({}, "127.0.0.1", std::to_string((*listener)->port()), std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(client) << client.error().text();
  {
    auto peer = (*listener)->accept();
    ASSERT_TRUE(peer) << peer.error().text();
    lab::sock::resetOnClose(peer->get());
  }
  auto conn = tcpConn(std::move(*client));
  char buf[16];
  auto read = conn->read(buf, sizeof buf);
  if (cleanClose && read && *read == 0) {
    skip = "Wine 8 ends a connection whose linger time is 0 cleanly instead of resetting it: not read here";
  } else {
    ASSERT_FALSE(read);
    cases.push_back(
        {"read after a reset", read.error(), words("leyendo de la conexión", "connection reset by peer"), ECONNRESET});
  }
  size_t written = 0;
  cases.push_back({"write after a reset", conn->write("x", written), words("escribiendo en la conexión", "broken pipe"),
                   writeAfterReset});

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_TRUE(tc.err.text().starts_with(tc.text)) << tc.err.text();
    const OsError* os = As<OsError>(tc.err);
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->errnum, tc.errnum);
  }
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A connected pair: ours as a Conn, the peer's as a plain socket.
struct Pair {
  std::unique_ptr<Conn> conn;
  Socket peer;
};

Pair connectedPair() {
  Pair p;
  auto listener = Listener::loopback();
  if (!listener) return p;
  TcpDialer dialer;
  auto client =
      dialer.dial({}, "127.0.0.1", std::to_string((*listener)->port()), std::chrono::steady_clock::now() + 5s);
  auto peer = (*listener)->accept();
  if (!client || !peer) return p;
  p.conn = tcpConn(std::move(*client));
  p.peer = std::move(*peer);
  return p;
}

// A read that waits ends at its deadline, or at once when another thread
// wakes the connection; a write after the wake-up fails.
TEST(Net, AWaitingReadEndsAtItsDeadlineOrWhenWoken) {
  auto [conn, peer] = connectedPair();
  ASSERT_TRUE(conn && peer);
  char buf[16];
  auto start = std::chrono::steady_clock::now();
  conn->setDeadline(start + 200ms);
  auto late = conn->read(buf, sizeof buf);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), ErrTimeout)) << late.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_FALSE(conn->readable());

  conn->setDeadline(std::nullopt);
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    conn->wake();
  });
  start = std::chrono::steady_clock::now();
  auto woken = conn->read(buf, sizeof buf);
  waker.join();
  EXPECT_TRUE(!woken || *woken == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  size_t written = 0;
  EXPECT_TRUE(conn->write("x", written));
}

// One thread writes while another reads what the peer sends back.
TEST(Net, ReadsAndWritesGoOnAtTheSameTime) {
  auto [conn, peer] = connectedPair();
  ASSERT_TRUE(conn && peer);
  const std::string out(4 << 20, 'o');
  std::thread echo([&, s = peer.get()] {
    char buf[65536];
    for (long n; (n = lab::sock::recvSome(s, buf, sizeof buf)) > 0;)
      if (!lab::sock::sendAll(s, buf, static_cast<size_t>(n))) break;
  });
  std::thread writer([&] {
    size_t written = 0;
    EXPECT_FALSE(conn->write(out, written));
    EXPECT_EQ(written, out.size());
  });
  conn->setDeadline(std::chrono::steady_clock::now() + 30s);
  size_t got = 0;
  char buf[65536];
  while (got < out.size()) {
    auto n = conn->read(buf, sizeof buf);
    if (!n || *n == 0) {
      ADD_FAILURE() << (n ? "end of the stream" : n.error().text());
      conn->wake();  // lets the writer go
      break;
    }
    got += *n;
  }
  writer.join();
  EXPECT_FALSE(conn->closeWrite());
  echo.join();  // the peer saw the end of the stream
  EXPECT_EQ(got, out.size());
}

// Connections that arrive in bursts, while the listener is still taking the
// one before, are each accepted at once: none waits for a later arrival.
TEST(Net, EveryArrivingConnectionIsAcceptedAtOnce) {
  auto listener = Listener::loopback();
  ASSERT_TRUE(listener) << listener.error().text();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Socket> accepted;  // guarded by mu
  int total = 0;                 // guarded by mu
  std::thread acceptor([&] {
    for (;;) {
      auto s = (*listener)->accept();
      if (!s) return;  // stopped
      std::lock_guard l(mu);
      accepted.push_back(std::move(*s));
      ++total;
      cv.notify_all();
    }
  });
  TcpDialer dialer;
  const std::string port = std::to_string((*listener)->port());
  constexpr int kRounds = 400, kBurst = 3;
  int dialed = 0;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    std::vector<Socket> clients;
    for (int i = 0; i < kBurst; ++i) {
      auto c = dialer.dial({}, "127.0.0.1", port, std::chrono::steady_clock::now() + 5s);
      if (!c) {
        ADD_FAILURE() << c.error().text();
        break;
      }
      clients.push_back(std::move(*c));
      ++dialed;
    }
    std::unique_lock l(mu);
    if (!cv.wait_for(l, 5s, [&] { return total == dialed; }))
      ADD_FAILURE() << "round " << round << ": " << total << " of " << dialed << " connections accepted after 5 s";
    accepted.clear();
  }
  (*listener)->stop();
  acceptor.join();
}

}  // namespace
}  // namespace velmora::net
