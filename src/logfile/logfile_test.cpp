/*
 * Exercises the log file on real folders: naming of the previous generation, rotation, reopening,
 * concurrent writers, recovery after a failed reopen and the signal descriptor. Most tests pick
 * record sizes around a small limit, then read both generations back to see where each record
 * went.
 */
#include "logfile/logfile.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/support/tempdir.h"

namespace velmora::logfile {
namespace {

namespace fs = std::filesystem;

// Covers both separators, dots in folder names, which must not count as an extension, and a name
// that is nothing but an extension.
TEST(LogFileTest, Previous) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"agent.log", "agent.1.log"},
      {"agent", "agent.1"},
      {"x.tar.gz", "x.tar.1.gz"},
      {"/var/lib/velmora/logs/agent.log", "/var/lib/velmora/logs/agent.1.log"},
      {"C:\\a.b\\agent", "C:\\a.b\\agent.1"},
      {"/a.b/agent", "/a.b/agent.1"},
      {".log", ".1.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(Previous(c.in), c.want) << c.in;
}

class LogFileDir : public ::testing::Test {
 protected:
  // Declared first because path and prev are built from it. The logs folder does not exist yet, so
  // Open has to create it.
  testing::TempDir dir{"velmora-log"};
  std::string path = dir.file("logs/agent.log");
  std::string prev = dir.file("logs/agent.1.log");
};

TEST_F(LogFileDir, RotatesWithoutSplittingRecords) {
  const int64_t limit = 200;
  auto f = Open(path, limit);
  ASSERT_TRUE(f) << f.error().text();
  std::string first(140, 'a'), second(100, 'b'), third(101, 'c');
  // 140 bytes in; 60 short of the limit; a 100-byte record rotates.
  EXPECT_EQ((*f)->Write(first).first, 140u);
  EXPECT_EQ((*f)->Write(second).first, 100u);
  EXPECT_EQ(*readFile(prev), first);
  EXPECT_EQ(*readFile(path), second);
  // 200 bytes would still fit; 201 do not. The second rotation replaces the
  // older generation.
  (*f)->Write(third);
  EXPECT_EQ(*readFile(prev), second);
  EXPECT_EQ(*readFile(path), third);
  EXPECT_FALSE((*f)->Close());
  // The first Close succeeded. From then on, both a second Close and a Write are refused.
  EXPECT_EQ((*f)->Close().text(), "invalid argument");
  EXPECT_EQ((*f)->Write("x").second.text(), "invalid argument");
}

TEST_F(LogFileDir, OversizedRecordGoesWholeIntoAnEmptyFile) {
  auto f = Open(path, 10);
  ASSERT_TRUE(f);
  std::string big(50, 'x');
  EXPECT_EQ((*f)->Write(big).first, 50u);
  // 50 bytes exceed the limit of 10, but an empty file is not rotated, as that would only leave an
  // empty previous generation.
  EXPECT_FALSE(fs::exists(prev));
  EXPECT_EQ(*readFile(path), big);
  (*f)->Write("y");  // the file is over its limit: rotate first
  EXPECT_EQ(*readFile(prev), big);
  EXPECT_EQ(*readFile(path), "y");
}

TEST_F(LogFileDir, ReopeningAppendsAndCountsTheExistingSize) {
  {
    // The inner scope destroys this File, so the next Open finds 90 bytes on disk.
    auto f = Open(path, 100);
    ASSERT_TRUE(f);
    (*f)->Write(std::string(90, 'a'));
  }
  auto f = Open(path, 100);
  ASSERT_TRUE(f);
  (*f)->Write(std::string(20, 'b'));
  // 90 + 20 passes 100 only if the size found at opening was counted.
  EXPECT_EQ(readFile(prev)->size(), 90u);
  EXPECT_EQ(*readFile(path), std::string(20, 'b'));
}

// Four threads write 200 records of 50 bytes each, 40000 bytes in all. A generation holds exactly
// 20 records, so the file rotates many times while the threads compete.
TEST_F(LogFileDir, ConcurrentWritersNeverInterleave) {
  auto f = Open(path, 1000);
  ASSERT_TRUE(f);
  std::vector<std::thread> ts;
  for (char c : std::string("abcd"))
    ts.emplace_back([&, c] {
      for (int i = 0; i < 200; i++) (*f)->Write(std::string(49, c) + "\n");
    });
  for (auto& t : ts) t.join();
  for (const auto& p : {path, prev}) {
    std::string text = *readFile(p);
    EXPECT_LE(text.size(), 1000u);
    // Records are all 50 bytes, so each must start at a multiple of 50 and hold a single letter. A
    // torn or mixed record would break the comparison.
    for (size_t i = 0; i < text.size(); i += 50) {
      std::string line = text.substr(i, 50);
      EXPECT_EQ(line, std::string(49, line[0]) + "\n");
    }
  }
}

TEST_F(LogFileDir, WritesOpenAgainOnceAFailedReopenCanSucceed) {
  auto f = Open(path, 100);
  ASSERT_TRUE(f);
  (*f)->Write(std::string(90, 'a'));
  // The folder goes away and a file takes its name: the rotation cannot reopen.
  fs::rename(dir.file("logs"), dir.file("old-logs"));
  std::ofstream(dir.file("logs")) << "x";
  // The two rounds fail in different places: the first during the rotation, the second when Write
  // finds no open file and tries to open it again.
  for (int i = 0; i < 2; i++) {
    auto [n, err] = (*f)->Write(std::string(20, 'b'));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(err) << "write " << i;
  }
  // With the name free again, the next write can create the folder and the file by itself.
  fs::remove(dir.file("logs"));
  auto [n, err] = (*f)->Write(std::string(20, 'c'));
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(n, 20u);
  // The two refused records are not kept for later, so only the new one is there.
  EXPECT_EQ(*readFile(path), std::string(20, 'c'));
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ((*f)->Write("x").second.text(), "invalid argument");
}

#ifndef _WIN32
// A crash line written through signalFd lands in the file being written at
// that moment, also after rotations; the descriptor's number never changes.
TEST_F(LogFileDir, TheSignalDescriptorFollowsEveryRotation) {
  auto f = Open(path, 100);
  ASSERT_TRUE(f);
  // Fetched once and used across both rotations, as a signal handler would.
  int fd = (*f)->signalFd();
  ASSERT_GE(fd, 0);
  // Writes past File, so these bytes are not in its count. The rotations below follow from the
  // records alone: 90 + 20 and 20 + 90 both pass 100.
  auto crashLine = [&](const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  };
  (*f)->Write(std::string(90, 'a'));
  crashLine("1");
  (*f)->Write(std::string(20, 'b'));  // rotates
  crashLine("2");
  EXPECT_EQ(*readFile(prev), std::string(90, 'a') + "1");
  (*f)->Write(std::string(90, 'c'));  // rotates again
  crashLine("3");
  EXPECT_EQ((*f)->signalFd(), fd);
  EXPECT_EQ(*readFile(prev), std::string(20, 'b') + "2");
  EXPECT_EQ(*readFile(path), std::string(90, 'c') + "3");
  EXPECT_FALSE((*f)->Close());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed with the file";
}
#endif

TEST_F(LogFileDir, OpenFailsWhenTheFolderCannotBeMade) {
  // A regular file stands where a parent folder is needed.
  std::ofstream(dir.file("file")) << "x";
  auto f = Open(dir.file("file/logs/agent.log"), 10);
  EXPECT_FALSE(f);
}

}  // namespace
}  // namespace velmora::logfile
