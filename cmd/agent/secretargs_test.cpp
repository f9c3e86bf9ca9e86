// The token values disappear from the agent's argument memory, where every
// local user can read them: the parser's positions, and the live agent seen
// from an unprivileged account.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "cmd/agent/config.h"
#include "tests/lab/fakeapi.h"
#include "tests/support/agentprocess.h"
#include "tests/support/requirelab.h"
#include "tests/support/tempdir.h"

namespace velmora::cmd {
namespace {

using namespace std::chrono_literals;
using Position = std::pair<size_t, size_t>;

TEST(SecretArguments, AreTheValuesOfTheTokenFlagsAsTheParserReadsThem) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Position> want;
  } cases[] = {
      {{"-token", "vla_1", "-api-url", "u"}, {{1, 0}}},
      {{"--registration-token=vle_1", "-fs-browse"}, {{0, 21}}},
      {{"-token=vla_1", "-registration-token", "vle_1"}, {{0, 7}, {2, 0}}},
      // A switch takes no next argument; -api-url does, even one that looks
      // like a flag.
      {{"-fs-browse", "-token", "vla_1"}, {{2, 0}}},
      {{"-api-url", "-token", "vla_1"}, {}},
      // Parsing stops at "--", at the first other word and at a bad flag.
      {{"--", "-token", "vla_1"}, {}},
      {{"extra", "-token", "vla_1"}, {}},
      {{"-token", "vla_1", "-nope", "-token", "vla_2"}, {{1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(secretArguments(c.args), c.want);
  }
}

TEST(HideSecretArguments, OverwritesOnlyTheValues) {
  char a0[] = "agent", a1[] = "run", a2[] = "-token=vla_secret", a3[] = "-api-url", a4[] = "https://x",
       a5[] = "-registration-token", a6[] = "vle_secret";
  char* argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
  hideSecretArguments(7, argv);
  EXPECT_EQ(std::string(a2, sizeof a2 - 1), std::string("-token=") + std::string(10, '\0'));
  EXPECT_STREQ(a4, "https://x");
  EXPECT_STREQ(a5, "-registration-token");
  EXPECT_EQ(std::string(a6, sizeof a6 - 1), std::string(10, '\0'));

  char b1[] = "uninstall-helper", b2[] = "-token", b3[] = "keep";
  char* other[] = {a0, b1, b2, b3, nullptr};
  hideSecretArguments(4, other);
  EXPECT_STREQ(b3, "keep");  // its arguments are not the agent's flags
}

// /proc/<pid>/cmdline of a process as the account "nobody" reads it.
std::string cmdlineAsNobody(int pid) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int in = ::open(path, O_RDONLY);
    if (in < 0) ::_exit(4);
    char buf[4096];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;)
      if (::write(fds[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the reader failed: " + std::to_string(status);
  return out;
}

TEST(HideSecretArguments, AnotherUserReadingTheLiveAgentSeesNoToken) {
  REQUIRE_LAB(::geteuid() != 0 ? "reading as another account needs root to switch to it" : "");
  const std::string token = "vle_fake0123";
  testing::TempDir dir("velmora-cmdline");
  lab::FakeAPI api(dir.path());
  testing::AgentProcess agent(testing::AgentSetup{.binary = AGENT_BIN,
                                                  .apiURL = api.url(),
                                                  .caFiles = {api.caFile()},
                                                  .dir = dir.path(),
                                                  .registrationToken = ""},
                              {"run", "-registration-token", token, "-poll-interval", "200ms"});
  // Registered with the token from its command line and asking for work.
  ASSERT_TRUE(api.waitForCount("POST", "/agent/jobs/claim", 1, 60s)) << agent.log().text();
  std::string seen = cmdlineAsNobody(agent.pid());
  EXPECT_NE(seen.find("-registration-token"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(token), std::string::npos) << seen;
  EXPECT_EQ(seen.find("vle_"), std::string::npos) << seen;
  EXPECT_EQ(agent.stop(30s), 0);
}

}  // namespace
}  // namespace velmora::cmd
