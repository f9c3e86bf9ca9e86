/*
 * Tests the service manager code against made-up environments and real datagram sockets bound by
 * the test itself. The lookup helper stands in for the process environment, so no test changes the
 * real one, and sent messages are read back from the listening socket.
 */
#include "servicemgr/servicemgr.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "tests/support/tempdir.h"

namespace velmora::servicemgr {
namespace {

using Env = std::map<std::string, std::string>;

// The map is captured by value, so the returned function outlives a temporary Env. A missing name
// reads as empty, the same as one set to nothing.
Getenv lookup(const Env& env) {
  return [env](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// A datagram socket bound at name ("@..." for an abstract one), as systemd's.
Fd listen(const std::string& name) {
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') sa.sun_path[0] = '\0';
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
  return fd;
}

// Does not wait: a datagram sent over a Unix socket is already queued when sendto returns, so a
// lost one shows as "<nothing>" instead of hanging the test.
std::string receive(const Fd& fd) {
  char buf[4096];
  ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  return n < 0 ? "<nothing>" : std::string(buf, static_cast<size_t>(n));
}

TEST(StartedByServiceManager, NeedsTheSocketAndTheInvocationId) {
  struct Case {
    const char* name;
    Env env;
    bool want;
  } cases[] = {
      {"systemd", {{"NOTIFY_SOCKET", "/run/systemd/notify"}, {"INVOCATION_ID", "0123abcd"}}, true},
      {"stray socket in a console", {{"NOTIFY_SOCKET", "/run/systemd/notify"}}, false},
      {"invocation id alone", {{"INVOCATION_ID", "0123abcd"}}, false},
      {"empty socket", {{"NOTIFY_SOCKET", ""}, {"INVOCATION_ID", "0123abcd"}}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(startedByServiceManager(lookup(c.env)), c.want);
  }
}

TEST(Notifier, SendsDatagramsToAPathOrAnAbstractName) {
  testing::TempDir dir("velmora-notify");
  // Abstract names live outside the temporary folder, so the process id keeps parallel runs from
  // binding the same one.
  std::string abstractName = "@velmora-notify-test-" + std::to_string(getpid());
  for (const std::string& address : {dir.file("notify"), abstractName}) {
    SCOPED_TRACE(address);
    Fd sock = listen(address);
    auto n = Notifier::fromEnvironment(lookup({{"NOTIFY_SOCKET", address}}));
    ASSERT_TRUE(n) << n.error().text();
    // An Error that tests false means success.
    EXPECT_FALSE(n->notify("READY=1\nSTATUS=en marcha"));
    EXPECT_EQ(receive(sock), "READY=1\nSTATUS=en marcha");
  }
}

TEST(Notifier, RefusesUnusableAddressesAndReportsAGoneSocket) {
  for (const char* bad : {"", "relative/notify", "vsock:2:1234"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Notifier::fromEnvironment(lookup({{"NOTIFY_SOCKET", bad}})));
  }
  // 201 characters, more than sun_path holds (108 bytes on Linux).
  EXPECT_FALSE(Notifier::fromEnvironment(lookup({{"NOTIFY_SOCKET", "/" + std::string(200, 'x')}})));
  testing::TempDir dir("velmora-notify");
  // Building the notifier only checks the address text, so a socket nobody bound is noticed first
  // by notify.
  auto n = Notifier::fromEnvironment(lookup({{"NOTIFY_SOCKET", dir.file("gone")}}));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->notify("READY=1"));
}

// A missing, foreign or unreadable watchdog setting gives no interval, but the notifier is still
// built.
TEST(Notifier, WatchdogIsHalfTheTimeSetForThisProcess) {
  using namespace std::chrono_literals;
  std::string self = std::to_string(getpid());
  struct Case {
    const char* name;
    Env env;
    std::optional<Duration> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"for any process", {{"WATCHDOG_USEC", "20000000"}}, 10s},
      {"for this process", {{"WATCHDOG_USEC", "3000000"}, {"WATCHDOG_PID", self}}, 1500ms},
      {"for another process", {{"WATCHDOG_USEC", "3000000"}, {"WATCHDOG_PID", "1"}}, std::nullopt},
      {"zero", {{"WATCHDOG_USEC", "0"}}, std::nullopt},
      {"not a number", {{"WATCHDOG_USEC", "20s"}}, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Added to each case because the notifier needs an address; nothing is sent, so the socket
    // need not exist.
    c.env["NOTIFY_SOCKET"] = "/run/systemd/notify";
    auto n = Notifier::fromEnvironment(lookup(c.env));
    ASSERT_TRUE(n);
    EXPECT_EQ(n->watchdogInterval(), c.want);
  }
}

}  // namespace
}  // namespace velmora::servicemgr
