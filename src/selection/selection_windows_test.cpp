// The selection on the Windows file system: drive paths written with either
// separator, the extended form, long and non-ASCII names, times and links.
#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "base/wide.h"
#include "selection/selection.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

namespace velmora::selection {
namespace {

using namespace std::chrono;

std::string backslashed(std::string p) {
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

void writeFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  CloseHandle(h);
}

void makeFolder(const std::string& path) {
  ASSERT_TRUE(CreateDirectoryW(widen(path).c_str(), nullptr)) << path << " " << GetLastError();
}

void setMtime(const std::string& path, Time t) {
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  int64_t ticks = t.time_since_epoch().count() / 100 + 116444736000000000LL;
  FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
}

bool exists(const std::string& p) { return GetFileAttributesW(widen(p).c_str()) != INVALID_FILE_ATTRIBUTES; }

// A link to a folder, removed with its owner (before the temporary folder,
// whose removal would go through it). Wine 8 makes no Windows links
// (CreateSymbolicLinkW answers success and makes nothing) but shows a Unix
// link in its drives as a folder link, so under Wine ln makes it and rm
// removes it.
class FolderLink {
 public:
  explicit FolderLink(std::string at) : at_(std::move(at)) {}
  FolderLink(const FolderLink&) = delete;
  FolderLink& operator=(const FolderLink&) = delete;
  ~FolderLink() {
    if (!unix_.empty())
      (void)testing::runUnix("/bin/rm", "\"" + unix_ + "\"", [&] { return !exists(at_); });
    else if (exists(at_))
      RemoveDirectoryW(widen(at_).c_str());
  }

  Error make(const std::string& target) {
    if (CreateSymbolicLinkW(widen(at_).c_str(), widen(target).c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        exists(at_))
      return {};
    if (!testing::underWine()) return winError("CreateSymbolicLinkW", at_, GetLastError());
    std::string from = testing::unixName(target), to = testing::unixName(at_);
    if (from.empty() || to.empty()) return Error("no Unix names for the link under Wine");
    if (Error e = testing::runUnix("/bin/ln", "-s \"" + from + "\" \"" + to + "\"", [&] { return exists(at_); }))
      return e;
    unix_ = to;
    return {};
  }

 private:
  std::string at_;
  std::string unix_;  // made by ln, removed by rm
};

class WindowsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"docs", "docs\\sub", "docs\\sub\\deep"}) makeFolder(p(d));
    for (const char* f : {"docs\\a.txt", "docs\\b.PDF", "docs\\sub\\c.pdf", "docs\\sub\\deep\\d.pdf", "top.pdf",
                          "docs\\ñandú.pdf", "docs\\日本語.PDF"})
      writeFile(p(f));
  }
  std::string p(const std::string& rel) const { return root + "\\" + rel; }
  api::Policy policy(std::vector<std::string> paths, bool recursive, std::vector<std::string> exts = {}) {
    api::Policy pol;
    pol.Paths = std::move(paths);
    pol.Recursive = recursive;
    pol.Extensions = std::move(exts);
    return pol;
  }
  testing::TempDir dir{"velmora-sel"};
  std::string root = backslashed(dir.path());
};

TEST_F(WindowsTree, Walks) {
  std::string slashed = root;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  struct Case {
    const char* name;
    api::Policy pol;
    std::vector<std::string> files;
    int skipped;
  } cases[] = {
      {"not recursive: direct files in byte order, UTF-8 names, a named file as written",
       policy({p("docs"), slashed + "/top.pdf"}, false),
       {p("docs\\a.txt"), p("docs\\b.PDF"), p("docs\\ñandú.pdf"), p("docs\\日本語.PDF"), slashed + "/top.pdf"},
       0},
      {"forward slashes, dots and a trailing separator: joined with backslashes to the cleaned folder",
       policy({slashed + "/./docs/"}, true, {" .PDF"}),
       {p("docs\\b.PDF"), p("docs\\sub\\c.pdf"), p("docs\\sub\\deep\\d.pdf"), p("docs\\ñandú.pdf"),
        p("docs\\日本語.PDF")},
       0},
      {"the extended form is walked and kept",
       policy({"\\\\?\\" + p("docs\\sub")}, true, {"pdf"}),
       {"\\\\?\\" + p("docs\\sub\\c.pdf"), "\\\\?\\" + p("docs\\sub\\deep\\d.pdf")},
       0},
      {"missing paths, wildcards and a NUL are unreadable, not patterns",
       policy({p("missing"), p("docs\\*.pdf"), p("docs\\b.PDF") + std::string(1, '\0') + p("top.pdf"), p("top.pdf")},
              false, {"pdf"}),
       {p("top.pdf")},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sel = Build(c.pol, systemNow());
    EXPECT_TRUE(sel.Filtered);
    EXPECT_EQ(sel.Files, c.files);
    EXPECT_EQ(sel.Skipped, c.skipped);
  }
}

// Past the 260 characters of a plain Windows path. (Wine has no such limit:
// there this only shows that the walk reaches such names.)
TEST_F(WindowsTree, LongPaths) {
  // Made and removed in the extended form: the temporary folder's own
  // removal stops at such names.
  struct Made {
    std::vector<std::string> paths;
    ~Made() {
      for (auto it = paths.rbegin(); it != paths.rend(); ++it)
        if (!DeleteFileW(widen(*it).c_str())) RemoveDirectoryW(widen(*it).c_str());
    }
  } made;
  std::string deep = p("docs");
  for (int i = 0; i < 5; ++i) {
    deep += "\\" + std::string(60, static_cast<char>('k' + i));
    made.paths.push_back("\\\\?\\" + deep);
    makeFolder(made.paths.back());
  }
  made.paths.push_back("\\\\?\\" + deep + "\\lejos.pdf");
  writeFile(made.paths.back());
  ASSERT_GT(deep.size(), 300u);
  EXPECT_EQ(Build(policy({p("docs")}, true, {"pdf"}), systemNow()).Files,
            (std::vector<std::string>{p("docs\\b.PDF"), deep + "\\lejos.pdf", p("docs\\sub\\c.pdf"),
                                      p("docs\\sub\\deep\\d.pdf"), p("docs\\ñandú.pdf"), p("docs\\日本語.PDF")}));
  auto named = Build(policy({deep, deep + "\\lejos.pdf"}, false), systemNow());
  EXPECT_EQ(named.Files, (std::vector<std::string>{deep + "\\lejos.pdf", deep + "\\lejos.pdf"}));
  EXPECT_EQ(named.Skipped, 0);
}

TEST_F(WindowsTree, AgeFilterReadsTheFileSystemsTimes) {
  Time now = floor<microseconds>(systemNow());  // Windows keeps 100 ns
  Time cutoff = cutoffDays(now, 30);
  setMtime(p("docs\\a.txt"), cutoff);                     // exactly at the cutoff
  setMtime(p("docs\\b.PDF"), cutoff - nanoseconds(100));  // just before
  for (const char* f : {"docs\\ñandú.pdf", "docs\\日本語.PDF"}) setMtime(p(f), now);
  auto pol = policy({p("docs")}, false);
  pol.AgeFilter = api::AgeFilter{"older_than", 30};
  EXPECT_EQ(Build(pol, now).Files, (std::vector<std::string>{p("docs\\b.PDF")}));
  pol.AgeFilter = api::AgeFilter{"newer_than", 30};
  EXPECT_EQ(Build(pol, now).Files,
            (std::vector<std::string>{p("docs\\a.txt"), p("docs\\ñandú.pdf"), p("docs\\日本語.PDF")}));
}

// A link to a folder is selected like a file when its name matches, and never
// followed, inside a folder or named itself.
TEST_F(WindowsTree, AFolderLinkIsSelectedNotFollowed) {
  FolderLink link(p("docs\\enlace.pdf"));
  if (Error e = link.make(p("docs\\sub"))) GTEST_SKIP() << e.text();
  auto sel = Build(policy({p("docs"), p("docs\\enlace.pdf")}, true, {"pdf"}), systemNow());
  EXPECT_EQ(sel.Files, (std::vector<std::string>{p("docs\\b.PDF"), p("docs\\enlace.pdf"), p("docs\\sub\\c.pdf"),
                                                 p("docs\\sub\\deep\\d.pdf"), p("docs\\ñandú.pdf"),
                                                 p("docs\\日本語.PDF"), p("docs\\enlace.pdf")}));
  EXPECT_EQ(sel.Skipped, 0);
}

}  // namespace
}  // namespace velmora::selection
