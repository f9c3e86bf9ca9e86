// Pacing through a tunnel, Close during an upload, and faults that must
// leave neither threads nor sockets behind.
#include <future>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "testproxy.h"

namespace velmora::uploadlimit {
namespace {

using namespace testnet;
using Steady = std::chrono::steady_clock;

// Reads and drops everything; counts it.
struct Sink {
  std::atomic<int64_t> received{0};
  Server server{[this](Native fd) {
    char buf[16384];
    for (long n; (n = lab::sock::recvSome(fd, buf, sizeof buf)) > 0;) received += n;
  }};
};

std::unique_ptr<Proxy> startTo(int port, std::shared_ptr<Bucket> bucket, ProxyOptions opts = {}) {
  opts.dial = redirect(port, std::make_shared<DialLog>());
  return start(std::move(bucket), direct(), std::move(opts));
}

TEST(ProxyPace, UploadKeepsToTheRate) {
  Sink sink;
  auto p = startTo(sink.server.port(), std::make_shared<Bucket>(400 * 1024));
  auto t = connectThrough(*p, "storage.invalid:443");
  ASSERT_EQ(t->answer.status, 200);
  auto begin = Steady::now();
  ASSERT_TRUE(sendAll(t->fd.get(), std::string(200 * 1024, 'u')));
  ASSERT_TRUE(eventually([&] { return sink.received == 200 * 1024; }));
  auto took = Steady::now() - begin;
  // The first chunk goes at once; the other 192 KiB owe 0.47 s.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(p->Sent(), 200 * 1024);
}

TEST(ProxyPace, DownloadsAreNotHeldBackByAnUploadInDebt) {
  std::string big(1 << 20, 'd');
  Server storage([&](Native fd) {
    readN(fd, 1);  // the upload has started
    sendAll(fd, big);
    readN(fd, 1 << 30, 10s);
  });
  auto bucket = std::make_shared<Bucket>(1024);  // 1 KiB/s: the first chunk leaves 8 s of debt
  auto p = startTo(storage.port(), bucket);
  auto t = connectThrough(*p, "storage.invalid:443");
  ASSERT_EQ(t->answer.status, 200);
  ASSERT_TRUE(sendAll(t->fd.get(), std::string(3 * 8192, 'u')));
  auto begin = Steady::now();
  EXPECT_EQ(readN(t->fd.get(), big.size(), 5000ms).size(), big.size());
  EXPECT_LT(Steady::now() - begin, 2s);
  EXPECT_EQ(p->Sent(), 8192);  // the rest still waits
  bucket->SetRate(0);          // lifting the limit lets it through at once
  EXPECT_TRUE(eventually([&] { return p->Sent() == 3 * 8192; }));
}

TEST(ProxyPace, CloseDuringAnUploadEndsWaitsAndTunnels) {
  Sink sink;
  auto p = startTo(sink.server.port(), std::make_shared<Bucket>(1024));
  std::vector<std::unique_ptr<Tunnel>> tunnels;
  for (int i = 0; i < 3; ++i) {
    tunnels.push_back(connectThrough(*p, "storage.invalid:443"));
    ASSERT_EQ(tunnels.back()->answer.status, 200);
  }
  std::vector<std::future<bool>> senders;
  for (auto& t : tunnels)
    senders.push_back(
        std::async(std::launch::async, [fd = t->fd.get()] { return sendAll(fd, std::string(16 << 20, 'u')); }));
  ASSERT_TRUE(eventually([&] { return p->Sent() > 0; }));
  auto begin = Steady::now();
  p->Close();
  for (auto& t : tunnels) EXPECT_TRUE(endsWithin(t->fd.get(), 2000ms));
  for (auto& s : senders) {
    ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(s.get());  // cut off, not finished
  }
  int64_t sent = p->Sent();
  p.reset();  // joins every thread of the proxy
  EXPECT_LT(Steady::now() - begin, 3s);
  EXPECT_LT(sent, 3 * (16 << 20));
}

TEST(ProxyPace, ClosedProxyRefusesNewConnections) {
  auto p = start(std::make_shared<Bucket>(0), direct());
  int port = proxyPort(*p);
  p->Close();
  p->Close();  // twice is fine
  Sock fd = connectTo(port);
  EXPECT_TRUE(!fd || endsWithin(fd.get(), 2000ms));
}

// Runs `scenario`, destroys everything it made, and checks that the threads
// and descriptors are back to what they were.
template <class F>
void expectNoLeaks(F scenario) {
  // A sanitizer's runtime starts a thread of its own with the process's first
  // one: start that before counting.
  std::thread([] {}).join();
  int threads = threadCount(), fds = fdCount();
  scenario();
  EXPECT_TRUE(eventually([&] { return threadCount() == threads; })) << threadCount() << " threads, was " << threads;
  EXPECT_EQ(fdCount(), fds);
}

TEST(ProxyFaults, ManyConcurrentTunnels) {
  expectNoLeaks([] {
    Server storage(echo);
    auto p = startTo(storage.port(), std::make_shared<Bucket>(0));
    std::vector<std::unique_ptr<Tunnel>> tunnels;
    for (int i = 0; i < 100; ++i) {
      tunnels.push_back(connectThrough(*p, "storage.invalid:443"));
      ASSERT_EQ(tunnels.back()->answer.status, 200) << i;
    }
    for (size_t i = 0; i < tunnels.size(); ++i)
      ASSERT_TRUE(sendAll(tunnels[i]->fd.get(), "n" + std::to_string(i) + ";"));
    for (size_t i = 0; i < tunnels.size(); ++i)
      EXPECT_EQ(readUntil(tunnels[i]->fd.get(), ";"), "n" + std::to_string(i) + ";");
    EXPECT_GE(threadCount(), 300);
    tunnels.clear();  // every client goes away
  });
}

TEST(ProxyFaults, ClientDisconnectsMidTunnel) {
  expectNoLeaks([] {
    std::string big(4 << 20, 'd');
    Server storage([&](Native fd) {
      readN(fd, 1);
      sendAll(fd, big);  // fails once the client is gone
    });
    auto p = startTo(storage.port(), std::make_shared<Bucket>(64 * 1024));
    for (int i = 0; i < 5; ++i) {
      auto t = connectThrough(*p, "storage.invalid:443");
      ASSERT_EQ(t->answer.status, 200);
      ASSERT_TRUE(sendAll(t->fd.get(), std::string(100000, 'u')));  // partly waiting in the bucket
      readN(t->fd.get(), 1000);
      // Close with unread data: the peer gets a reset.
    }
    // The proxy keeps serving.
    auto t = connectThrough(*p, "storage.invalid:443");
    EXPECT_EQ(t->answer.status, 200);
  });
}

TEST(ProxyFaults, StorageThatStopsReading) {
  expectNoLeaks([] {
    Signal released;
    Server storage([released](Native) { released.waitFor(Context(), 30s); });  // never reads
    struct Release {
      Signal s;
      ~Release() { s.fire(); }  // before the storage joins its threads
    } release{released};
    auto p = startTo(storage.port(), std::make_shared<Bucket>(0));
    auto t = connectThrough(*p, "storage.invalid:443");
    ASSERT_EQ(t->answer.status, 200);
    auto sender =
        std::async(std::launch::async, [fd = t->fd.get()] { return sendAll(fd, std::string(16 << 20, 'u')); });
    EXPECT_EQ(sender.wait_for(300ms), std::future_status::timeout);  // everything is full
    p->Close();
    ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(sender.get());
  });
}

TEST(ProxyFaults, UnreachableUpstreamRepeatedly) {
  expectNoLeaks([] {
    auto p = start(std::make_shared<Bucket>(0), via("http://127.0.0.1:" + std::to_string(deadPort())));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(connectThrough(*p, "storage.invalid:443")->answer.status, 502);
  });
}

}  // namespace
}  // namespace velmora::uploadlimit
