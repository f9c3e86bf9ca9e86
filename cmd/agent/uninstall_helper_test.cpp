// The built agent's uninstall-helper command.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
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

// The code is the helper's exit status, -1 when it could not be started or -2 when the time limit
// passed.
struct Ran {
  int code;
  std::string err;
};

// Runs the built agent's uninstall-helper to its end and returns its status with all it wrote to
// standard error.
Ran helper(const std::vector<std::string>& args, const std::string& tmp) {
  Command c;
  c.program = AGENT_BIN;
  c.args = {"uninstall-helper"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  // TMPDIR moves the helper's log into the test's own folder, away from the system's shared one.
  c.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TMPDIR=" + tmp};
  std::string err;
  c.stderrSink = [&](std::string_view s) { err += s; };
  // A helper that blocks is stopped: the test fails instead of hanging.
  auto [ctx, cancel] = withTimeout(Context::background(), 20s);
  c.grace = 1s;
  auto p = Process::start(ctx, c);
  if (!p) return {-1, p.error().text()};
  // Braces evaluate from left to right, so err is copied only after wait has returned and the
  // output is in.
  Ran r{exitStatus((*p)->wait()), err};
  // Has to be read before cancel, which would make the context done in every case.
  if (ctx.done()) r.code = -2;
  cancel();
  return r;
}

TEST(UninstallHelper, WithoutDirIsAUsageError) {
  testing::TempDir tmp("velmora-helper");
  // A missing -dir and an empty one are the same to the helper, which only looks at whether the
  // value is empty.
  for (auto args : {std::vector<std::string>{}, {"-purge"}, {"-dir", ""}}) {
    Ran r = helper(args, tmp.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "agent: uninstall-helper necesita -dir\n");
  }
  // An unknown flag fails in the parser, before the check of -dir, so only the code is compared.
  EXPECT_EQ(helper({"-bogus"}, tmp.path()).code, 2);
  // The sign of -1 is not a digit, 0 has only digits but is not above zero, and the last has 11
  // digits where nine are the limit, so it is refused before the conversion.
  for (const char* pid : {"uno", "-1", "0", "12a", "99999999999"}) {
    SCOPED_TRACE(pid);
    Ran r = helper({"-dir", tmp.path(), "-pid", pid}, tmp.path());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, std::string("agent: uninstall-helper: -pid \"") + pid + "\" no es un número de proceso\n");
  }
}

TEST(UninstallHelper, GivesUpOnAbortExits0AndItsFolderGoesSoonAfter) {
  testing::TempDir tmp("velmora-helper");
  std::string dir = tmp.file("velmora-uninstall-1");
  fs::create_directories(dir);
  // Both signals are present from the start, and the expected outcome is that of abort.
  std::ofstream(dir + "/abort");
  std::ofstream(dir + "/go");
  // The process id only has to pass the check; the helper does nothing else with it.
  Ran r = helper({"-dir", dir, "-pid", "1", "-purge"}, tmp.path());
  EXPECT_EQ(r.code, 0) << r.err;
  std::string logPath = tmp.file("velmora-uninstall.log");
  EXPECT_EQ(fs::status(logPath).permissions() & fs::perms::all, fs::perms(0600));
  auto lines = testing::logLinesOfText(readFile(logPath).value_or(""));
  auto gaveUp = testing::logged(lines, "desinstalación cancelada: el agente no la llegó a reportar");
  ASSERT_EQ(gaveUp.size(), 1u) << *readFile(logPath);
  EXPECT_EQ(gaveUp[0]["helper"], "uninstall-helper");
  // The folder is removed by a deferred deletion that can outlast the helper, so its absence is
  // polled for up to 10 seconds.
  auto start = std::chrono::steady_clock::now();
  while (fs::exists(dir) && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(dir));
}

// Whatever another user put at the log's name in the shared temporary folder
// (a link to a file of the victim's, a FIFO that would block the helper's
// open, a file of theirs) is never used: the helper logs into a private
// folder of its own there and says so on standard error.
TEST(UninstallHelper, NeverUsesALogSomeoneElsePlanted) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log, const std::string& victim)> plant;
  } cases[] = {
      {"link", [](const std::string& log, const std::string& victim) { fs::create_symlink(victim, log); }},
      {"fifo", [](const std::string& log, const std::string&) { ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0); }},
      {"another user's file",
       [](const std::string& log, const std::string&) {
         std::ofstream(log) << "";
         ::chmod(log.c_str(), 0666);
         // GTEST_SKIP leaves only this lambda; the loop below checks for the skip itself. This
         // case comes last, so the other two have run by then.
         if (::geteuid() != 0 || ::chown(log.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs root to give it away";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp("velmora-helper");
    std::string victim = tmp.file("victim"), planted = tmp.file("velmora-uninstall.log");
    std::ofstream(victim) << "keep";
    c.plant(planted, victim);
    if (::testing::Test::IsSkipped()) return;
    std::string dir = tmp.file("velmora-uninstall-2");
    fs::create_directories(dir);
    // With abort already there the helper gives up without removing anything, which leaves only
    // its choice of log to look at.
    std::ofstream(dir + "/abort");
    auto begin = std::chrono::steady_clock::now();
    Ran r = helper({"-dir", dir}, tmp.path());
    EXPECT_EQ(r.code, 0) << r.err;
    // An open that blocks on the FIFO would last until the 20 second limit of helper.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ(*readFile(victim), "keep");
    // symlink_status does not follow links, so this holds only for the planted plain file, which
    // must still be empty. For the link, the victim's content is the proof.
    if (fs::is_regular_file(fs::symlink_status(planted))) {
      EXPECT_EQ(fs::file_size(planted), 0u);
    }
    std::string own;
    // The private folder's full name is not known beforehand, so it is found by its prefix, which
    // neither the signal folder nor the planted log shares.
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("velmora-uninstall-log-")) own = e.path() / "velmora-uninstall.log";
    ASSERT_FALSE(own.empty()) << r.err;
    EXPECT_EQ(r.err, "agent: el registro de la desinstalación va a " + own + "\n");
    EXPECT_EQ(fs::status(fs::path(own).parent_path()).permissions() & fs::perms::all, fs::perms(0700));
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms(0600));
    auto lines = testing::logLinesOfText(readFile(own).value_or(""));
    EXPECT_EQ(testing::logged(lines, "desinstalación cancelada: el agente no la llegó a reportar").size(), 1u);
  }
}

}  // namespace
}  // namespace velmora::cmd
