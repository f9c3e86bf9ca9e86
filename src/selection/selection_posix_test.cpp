/*
 * Runs Build against real files, links and pipes in a temporary folder, and cutoffDays against a
 * time zone with a clock change. Each Tree test starts from a newly made tree, builds a policy
 * with the fixture's helper and compares the whole file list, order included, along with the
 * skipped count where it matters. The unreadable folder needs a process without root's rights, so
 * that walk may happen in a forked child that sends its result back through a pipe.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "selection/selection.h"
#include "tests/support/tempdir.h"

namespace velmora::selection {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root + "/docs/sub/deep");
    // Lets the unprivileged child of buildUnprivileged pass through the temporary folder.
    chmod(root.c_str(), 0755);
    for (const char* f : {"docs/a.txt", "docs/b.PDF", "docs/sub/c.pdf", "docs/sub/deep/d.pdf", "top.pdf"})
      std::ofstream(root + "/" + f) << "x";
    fs::create_symlink(root + "/docs/sub", root + "/docs/link.pdf");  // a link to a folder: not followed
    // The name matches "pdf", so only the check on the kind of file can keep this pipe out.
    mkfifo((root + "/docs/pipe.pdf").c_str(), 0644);
  }
  // A test may lock a folder; it must open again to be removed.
  void TearDown() override { chmod((root + "/docs/locked").c_str(), 0755); }
  std::string p(const std::string& rel) const { return root + "/" + rel; }
  api::Policy policy(std::vector<std::string> paths, bool recursive, std::vector<std::string> exts = {}) {
    api::Policy pol;
    pol.Paths = std::move(paths);
    pol.Recursive = recursive;
    pol.Extensions = std::move(exts);
    return pol;
  }
  testing::TempDir dir{"velmora-sel"};
  // Must stay below dir, since members are initialized in the order they are declared.
  std::string root = dir.path();
};

TEST_F(Tree, PlainRecursiveReadsNothing) {
  auto sel = Build(policy({p("docs"), p("missing")}, true), systemNow());
  EXPECT_FALSE(sel.Filtered);
  EXPECT_FALSE(sel.Empty());
  EXPECT_TRUE(sel.Files.empty());
  // The missing path would have counted as skipped had anything been read, so 0 shows that no walk
  // took place.
  EXPECT_EQ(sel.Skipped, 0);
  EXPECT_EQ(sel.Paths, (std::vector<std::string>{p("docs"), p("missing")}));
}

// A file named by the policy keeps its spelling, double slash included, while files found in a
// folder are joined to its cleaned path. The subfolder left out of the first case does not count
// as skipped.
TEST_F(Tree, Walks) {
  struct Case {
    const char* name;
    api::Policy pol;
    std::vector<std::string> files;
    int skipped;
  } cases[] = {
      {"not recursive: direct files only, named file as written",
       policy({p("docs"), root + "//top.pdf"}, false),
       {p("docs/a.txt"), p("docs/b.PDF"), p("docs/link.pdf"), root + "//top.pdf"},
       0},
      {"recursive with extensions, in byte order, links kept, pipes left out",
       policy({root + "/./docs/"}, true, {" .PDF"}),
       {p("docs/b.PDF"), p("docs/link.pdf"), p("docs/sub/c.pdf"), p("docs/sub/deep/d.pdf")},
       0},
      {"a missing path counts as skipped", policy({p("missing"), p("top.pdf")}, false), {p("top.pdf")}, 1},
      {"only a missing path: empty", policy({p("missing")}, true, {"pdf"}), {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = Build(c.pol, systemNow());
    EXPECT_TRUE(sel.Filtered);
    EXPECT_EQ(sel.Files, c.files);
    EXPECT_EQ(sel.Skipped, c.skipped);
    EXPECT_EQ(sel.Empty(), c.files.empty());
  }
}

TEST_F(Tree, AgeFilterCutoffIsExact) {
  Time now = systemNow();
  // Build gets this same now below and so arrives at the same cutoff; a second clock reading would
  // spoil the comparison to the nanosecond.
  Time cutoff = cutoffDays(now, 30);
  auto setMtime = [](const std::string& path, Time t) {
    auto ns = t.time_since_epoch().count();
    // Splits nanoseconds into seconds and the rest: 1500000000 becomes 1 s and 500000000 ns. The
    // pair sets the access and modification times alike.
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    // Without AT_SYMLINK_NOFOLLOW, setting the time of link.pdf would change the folder it points
    // to.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
  };
  setMtime(p("docs/a.txt"), cutoff);                   // exactly at the cutoff
  setMtime(p("docs/b.PDF"), cutoff - nanoseconds(1));  // just before
  setMtime(p("docs/link.pdf"), now);
  auto pol = policy({p("docs")}, false);
  pol.AgeFilter = api::AgeFilter{"older_than", 30};
  EXPECT_EQ(Build(pol, now).Files, (std::vector<std::string>{p("docs/b.PDF")}));
  pol.AgeFilter = api::AgeFilter{"newer_than", 30};
  EXPECT_EQ(Build(pol, now).Files, (std::vector<std::string>{p("docs/a.txt"), p("docs/link.pdf")}));
  pol.AgeFilter = api::AgeFilter{"older_than", 0};  // the cutoff is now itself
  // The link's time equals now, and older means strictly before, so it is left out.
  EXPECT_EQ(Build(pol, now).Files, (std::vector<std::string>{p("docs/a.txt"), p("docs/b.PDF")}));
}

TEST(CutoffTest, CalendarDaysInLocalTime) {
  setenv("TZ", "Europe/Madrid", 1);
  // The C library takes up the changed TZ here.
  tzset();
  // 2026-03-30 12:00 CEST minus 2 days is 2026-03-28 12:00 CET: 47 hours earlier.
  Time now = sys_days(year(2026) / 3 / 30) + 10h;
  // The clocks go forward on 29 March 2026, so one of the two days has 23 hours: 24 + 23 = 47.
  EXPECT_EQ(now - cutoffDays(now, 2), 47h);
  EXPECT_EQ(cutoffDays(now, 0), now);
  // TZ belongs to the whole process, so later tests would otherwise run in Madrid time.
  setenv("TZ", "UTC", 1);
  tzset();
}

// Root reads every folder; the unreadable case runs as an unprivileged user.
Selection buildUnprivileged(const api::Policy& pol) {
  if (geteuid() != 0) return Build(pol, systemNow());
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group goes first: once the user is no longer root, setgid would be refused.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    auto sel = Build(pol, systemNow());
    // The count goes on the first line and then one file per line, which works because no name in
    // the tree holds a line break.
    std::string out = std::to_string(sel.Skipped) + "\n";
    for (const auto& f : sel.Files) out += f + "\n";
    (void)!write(fds[1], out.data(), out.size());
    // Leaves without the exit handlers and stream flushing that belong to the parent's test run.
    _exit(0);
  }
  // While the parent holds a write end open, read never reports the end and the loop below would
  // hang.
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waits only after reading everything, so a child blocked on a full pipe cannot stall both
  // sides.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Selection sel;
  sel.Filtered = true;
  // The last line break is trimmed first, so it does not become an empty file name: "1\na\n" gives
  // "1" and "a".
  auto lines = split(trimRight(text, "\n"), '\n');
  sel.Skipped = std::stoi(std::string(lines[0]));
  sel.Files.assign(lines.begin() + 1, lines.end());
  return sel;
}

TEST_F(Tree, UnreadableFolderIsSkippedAndSiblingsWalked) {
  fs::create_directories(p("docs/locked"));
  std::ofstream(p("docs/locked/secret.pdf")) << "x";
  // Locked only after the file inside has been written.
  chmod(p("docs/locked").c_str(), 0);
  auto sel = buildUnprivileged(policy({p("docs")}, true, {"pdf"}));
  // The folder counts once; the file inside is never seen and adds nothing.
  EXPECT_EQ(sel.Skipped, 1);
  EXPECT_EQ(sel.Files, (std::vector<std::string>{p("docs/b.PDF"), p("docs/link.pdf"), p("docs/sub/c.pdf"),
                                                 p("docs/sub/deep/d.pdf")}));
}

}  // namespace
}  // namespace velmora::selection
