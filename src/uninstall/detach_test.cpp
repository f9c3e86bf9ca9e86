#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/support/tempdir.h"
#include "uninstall/uninstall.h"

namespace velmora::uninstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fields of /proc/<pid>/stat after the command: state, ppid, pgrp, session.
std::vector<long> procStat(pid_t pid) {
  auto text = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return {};
  std::istringstream in(text->substr(text->rfind(')') + 2));
  char state;
  long ppid, pgrp, session;
  in >> state >> ppid >> pgrp >> session;
  return {ppid, pgrp, session};
}

TEST(StartDetached, OutlivesTheKilledProcessGroupOfItsStarter) {
  testing::TempDir dir("velmora-detach");
  std::string pidFile = dir.file("pid");
  // The starter plays the agent: a process group of its own, killed as a whole.
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    ::setpgid(0, 0);
    Error err = startDetached("/bin/sh", {"-c", "echo $$ > \"$0\"; exec sleep 30", pidFile}, dir.path());
    if (err) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::setpgid(starter, starter);  // either side may set it first
  pid_t pid = 0;
  for (int i = 0; i < 100 && pid == 0; i++) {
    std::this_thread::sleep_for(50ms);
    if (auto t = readFile(pidFile); t && !t->empty()) pid = std::stoi(*t);
  }
  ::kill(-starter, SIGKILL);
  int status = 0;
  ::waitpid(starter, &status, 0);
  ASSERT_GT(pid, 0);
  auto st = procStat(pid);
  ASSERT_EQ(st.size(), 3u) << "the detached program died with its starter's group";
  // Another process group and another session than the starter's (whose session is this test's).
  EXPECT_NE(st[1], starter);
  EXPECT_NE(st[2], getsid(0));
  EXPECT_NE(st[0], starter) << "the starter would have to wait for it";
  ::kill(pid, SIGKILL);
}

TEST(DeleteLater, RemovesTheFolderAfterAFewSeconds) {
  testing::TempDir dir("velmora-later");
  std::string target = dir.file("velmora-uninstall-x");
  fs::create_directories(target + "/sub");
  std::ofstream(target + "/sub/agent") << "x";
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(deleteLater(target));
  EXPECT_TRUE(fs::exists(target));
  while (fs::exists(target) && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
}

}  // namespace
}  // namespace velmora::uninstall
