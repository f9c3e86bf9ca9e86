// The built agent's uninstall-helper command.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/process.h"
#include "tests/support/loglines.h"
#include "tests/support/tempdir.h"

namespace velmora::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A code of -1 means the process could not be started; err then holds the start error instead of
// the captured standard error.
struct Ran {
  int code;
  std::string err;
};

Ran helper(const std::vector<std::string>& args, const std::string& tmp) {
  Command c;
  c.program = AGENT_BIN;
  c.args = {"uninstall-helper"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  // The child gets just these two variables. TMPDIR brings the helper's log into the test's own
  // folder, so runs do not meet in the shared temporary folder.
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + tmp};
  std::string err;
  c.stderrSink = [&](std::string_view s) { err += s; };
  auto p = Process::start(Context::background(), c);
  if (!p) return {-1, p.error().text()};
  // Braces evaluate left to right, so wait() returns before err is copied; the other order could
  // copy it before the child had written.
  return {exitStatus((*p)->wait()), err};
}

TEST(UninstallHelper, WithoutDirIsAUsageError) {
  testing::TempDir tmp("velmora-helper");
  // A missing -dir and an empty one are the same to the helper, and -purge alone does not replace
  // it. The exact comparison also proves that nothing else reaches standard error.
  for (auto args : {std::vector<std::string>{}, {"-purge"}, {"-dir", ""}}) {
    Ran r = helper(args, tmp.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "agent: uninstall-helper necesita -dir\n");
  }
  EXPECT_EQ(helper({"-bogus"}, tmp.path()).code, 2);
}

TEST(UninstallHelper, GivesUpOnAbortExits0AndItsFolderGoesSoonAfter) {
  testing::TempDir tmp("velmora-helper");
  std::string dir = tmp.file("velmora-uninstall-1");
  fs::create_directories(dir);
  std::ofstream(dir + "/abort");
  // Both signals are present, and abort has to win: the run ends as cancelled although "go" and
  // -purge are there.
  std::ofstream(dir + "/go");
  Ran r = helper({"-dir", dir, "-pid", "1", "-purge"}, tmp.path());
  EXPECT_EQ(r.code, 0) << r.err;
  std::string logPath = tmp.file("velmora-uninstall.log");
  EXPECT_EQ(fs::status(logPath).permissions() & fs::perms::all, fs::perms(0600));
  auto lines = testing::logLinesOfText(readFile(logPath).value_or(""));
  auto gaveUp = testing::logged(lines, "desinstalación cancelada: el agente no la llegó a reportar");
  ASSERT_EQ(gaveUp.size(), 1u) << *readFile(logPath);
  EXPECT_EQ(gaveUp[0]["helper"], "uninstall-helper");
  // The helper exits before its folder is gone, since the removal is left for later, so the test
  // polls for up to 10 s instead of checking once.
  auto start = std::chrono::steady_clock::now();
  while (fs::exists(dir) && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(UninstallHelper, RefusesALogPlantedAsALink) {
  testing::TempDir tmp("velmora-helper");
  std::string victim = tmp.file("victim");
  std::ofstream(victim) << "keep";
  // The target belongs to the same user and is a regular file, so it is the link itself that makes
  // the helper refuse the path. Its log then goes to standard error, where the cancellation
  // message is looked for below.
  fs::create_symlink(victim, tmp.file("velmora-uninstall.log"));
  std::string dir = tmp.file("velmora-uninstall-2");
  fs::create_directories(dir);
  std::ofstream(dir + "/abort");
  Ran r = helper({"-dir", dir}, tmp.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(*readFile(victim), "keep");
  EXPECT_NE(r.err.find("desinstalación cancelada"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora::cmd
