/*
 * Pins, word for word, the argument lists handed to restic for backup, command backup, forget,
 * check and restore, along with the text of a failed dump and the split of a restore into one run
 * per drive. Most tests are tables whose rows go through one builder and are compared whole, so
 * moving an option is as much a failure as losing one. The backup tests also touch the disk: a
 * filtered selection is written to a temporary list that lives until cleanup() is called, and
 * FailingFS breaks single steps of that writing.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "restic/internal.h"

namespace velmora::restic {
namespace {

BackupOptions options(bool full = false, int limit = 0, std::string compression = "") {
  return BackupOptions{"p1", full, limit, std::move(compression)};
}

// Leaves Filtered untouched, so these paths are expected on the command line after "--" rather
// than in a list file.
selection::Selection paths(std::vector<std::string> p) {
  selection::Selection s;
  s.Paths = std::move(p);
  return s;
}

// The policy in the tag comes from options() and the host from the "h1" each test passes; change
// them together.
const Args kHead{"backup", "--json", "--host", "h1", "--tag", "velmora,policy=p1", "--group-by", "host,tags"};

// Takes `a` by value, so kHead stays intact and calls can be nested.
Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BackupArgsTest, Order) {
  // Only restic's Windows builds know --use-fs-snapshot.
  const Args snap = kFsSnapshots ? Args{"--use-fs-snapshot"} : Args{};
  struct Case {
    std::string name;
    BackupOptions opts;
    bool useSnapshot;
    Args want;
  };
  // After the head come limit, compression, --force and the snapshot option, then "--" and the
  // paths. The "--" keeps "-weird" from being read as an option. Limits of 0 and -1 both leave
  // --limit-upload out, as an empty compression does for --compression.
  std::vector<Case> cases{
      {"plain", options(), true, concat(concat(kHead, snap), {"--", "/srv", "-weird"})},
      {"no snapshot asked", options(), false, concat(kHead, {"--", "/srv", "-weird"})},
      {"full forces", options(true), true, concat(concat(kHead, {"--force"}), concat(snap, {"--", "/srv", "-weird"}))},
      {"limit and compression", options(true, 512, "max"), true,
       concat(concat(kHead, {"--limit-upload", "512", "--compression", "max", "--force"}),
              concat(snap, {"--", "/srv", "-weird"}))},
      {"negative limit", options(false, -1, ""), true, concat(concat(kHead, snap), {"--", "/srv", "-weird"})},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = backupArgs(tc.opts, paths({"/srv", "-weird"}), "h1", tc.useSnapshot);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->args, tc.want);
    // No list was written for these rows, yet cleanup must still be callable.
    r->cleanup();
  }
}

TEST(BackupArgsTest, FilteredSelectionGoesThroughAZeroSeparatedList) {
  std::string longName(5000, 'n');  // crosses the write buffer
  // The empty selection matters too: it must still yield a list file, of zero bytes, and not fall
  // back to Paths.
  for (const auto& files :
       std::vector<std::vector<std::string>>{{}, {"/a b/c \"d\".txt", "/line\nfeed", longName, "/ñ"}}) {
    SCOPED_TRACE(files.size());
    selection::Selection sel;
    sel.Paths = {"/a b"};
    sel.Filtered = true;
    sel.Files = files;
    auto r = backupArgs(options(), sel, "h1", false);
    ASSERT_TRUE(r);
    // Exactly two arguments follow the head, the option and the list's path, so neither "--" nor
    // "/a b" from Paths may appear.
    ASSERT_EQ(r->args.size(), kHead.size() + 2);
    EXPECT_EQ(Args(r->args.begin(), r->args.begin() + kHead.size()), kHead);
    EXPECT_EQ(r->args[kHead.size()], "--files-from-raw");
    std::string path = r->args.back();
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("velmora-files-"));
    std::string want;
    // Each name, the last included, ends in a zero byte, so a line feed inside a name is harmless.
    // '\0' has to be a char here: appending the literal "\0" would add nothing.
    for (const auto& f : files) want += f + '\0';
    EXPECT_EQ(*readFile(path), want);
#ifndef _WIN32  // Windows files have access lists, not modes
    // The mask leaves only the nine rwx bits, which must amount to 0600.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    r->cleanup();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

// Fails the chosen step of writing the list.
struct FailingFS : FileSystem {
  bool failWrite = false, failClose = false, failCreate = false;
  // Stays empty when creation is made to fail, which tells the test that there is no file to look
  // for.
  std::string created;
  Result<int> createTemp(const std::string& dir, const std::string& prefix, mode_t mode, std::string& path) override {
    if (failCreate) return fail(Error("open /tmp/velmora-files-*: no space left on device"));
    auto fd = FileSystem::createTemp(dir, prefix, mode, path);
    created = path;
    return fd;
  }
  Error writeAll(int fd, std::string_view data, const std::string& path) override {
    if (failWrite) return Error("write " + path + ": no space left on device");
    return FileSystem::writeAll(fd, data, path);
  }
  Error close(int fd, const std::string& path) override {
    // The base close runs even when a failure is to be reported, so the descriptor is not left
    // open by the simulated error.
    Error e = FileSystem::close(fd, path);
    return failClose ? Error("close " + path + ": input/output error") : e;
  }
};

TEST(BackupArgsTest, ListFailuresRemoveTheFile) {
  struct Case {
    std::string name;
    bool write, close, create;
    std::string want;  // with the file's path replaced by P
  };
  // The joined row shows that close is still attempted after a failed write, and that neither
  // message hides the other.
  std::vector<Case> cases{
      {"write", true, false, false, "write P: no space left on device"},
      {"close", false, true, false, "close P: input/output error"},
      {"both joined", true, true, false, "write P: no space left on device; close P: input/output error"},
      {"create", false, false, true, "open /tmp/velmora-files-*: no space left on device"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FailingFS fs;
    fs.failWrite = tc.write;
    fs.failClose = tc.close;
    fs.failCreate = tc.create;
    selection::Selection sel;
    sel.Filtered = true;
    sel.Files = {"/x"};
    auto r = backupArgs(options(), sel, "h1", true, fs);
    ASSERT_FALSE(r);
    std::string text = r.error().text();
    // The guard also keeps the loop finite: find("") matches at 0 every time, so an empty path
    // would insert "P" forever.
    if (!fs.created.empty()) {
      for (size_t at; (at = text.find(fs.created)) != std::string::npos;) text.replace(at, fs.created.size(), "P");
      // A failed result offers no cleanup to call, so backupArgs must have removed the file
      // itself.
      EXPECT_FALSE(std::filesystem::exists(fs.created));
    }
    EXPECT_EQ(text, tc.want);
  }
}

TEST(CommandBackupArgsTest, Order) {
  CommandBackupRequest req;
  // Full is set, yet no --force is expected: unlike backupArgs, the command form leaves it out.
  req.Options = options(true, 100, "auto");
  req.Hostname = "h1";
  req.Database = "ventas";
  req.Filename = "ventas.sql";
  EXPECT_EQ(commandBackupArgs(req, {"/usr/bin/pg_dump", "--format=plain", "ventas"}),
            (Args{"backup", "--json", "--host", "h1", "--tag", "velmora,policy=p1,db=ventas", "--group-by", "host,tags",
                  "--limit-upload", "100", "--compression", "auto", "--stdin-from-command", "--stdin-filename",
                  "ventas.sql", "--", "/usr/bin/pg_dump", "--format=plain", "ventas"}));
}

TEST(CommandErrorTest, Texts) {
  struct Case {
    std::string in, want;
  };
  // JSON lines and blank lines are dropped and the rest trimmed and joined with "; ". When only
  // JSON lines exist, the whole input is kept, so the message still says something.
  std::vector<Case> cases{
      {"{\"message_type\":\"error\"}\n  subprocess pg_dump: connection refused \n{\"x\":1}\n",
       "el dump falló: subprocess pg_dump: connection refused"},
      {"a\n\nb", "el dump falló: a; b"},
      {"{\"a\":1}\n{\"b\":2}", "el dump falló: {\"a\":1}\n{\"b\":2}"},
      {"", "el dump falló: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(commandError(tc.in), tc.want);
  }
}

TEST(ForgetArgsTest, KeepOptions) {
  ForgetRequest req;
  req.PolicyID = "p9";
  // The order is last, daily, weekly, monthly; a zero leaves its option out, so {0, 7, 0, 12}
  // gives only --keep-daily 7 and --keep-monthly 12.
  req.Retention = {0, 7, 0, 12};
  auto a = forgetArgs(req);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Args{"forget", "--json", "--tag", "policy=p9", "--group-by", "host,tags", "--keep-daily", "7",
                      "--keep-monthly", "12"}));
  req.Retention = {3, 1, 2, 4};
  EXPECT_EQ(*forgetArgs(req), (Args{"forget", "--json", "--tag", "policy=p9", "--group-by", "host,tags", "--keep-last",
                                    "3", "--keep-daily", "1", "--keep-weekly", "2", "--keep-monthly", "4"}));
  // With no positive count the builder must fail instead of returning a command without keep
  // options; negatives count as zero.
  for (api::Retention r : {api::Retention{0, 0, 0, 0}, api::Retention{-1, 0, -3, 0}}) {
    req.Retention = r;
    auto none = forgetArgs(req);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "la retención de la policy no conserva ningún snapshot");
  }
}

TEST(CheckArgsTest, DataOptions) {
  struct Case {
    CheckOptions opts;
    Args want;
  };
  // Reading everything wins over a subset, so {"10%", true, 500} gives --read-data alone with the
  // limit. The download limit appears only when data is read, hence the empty first row.
  std::vector<Case> cases{
      {{"", false, 500}, {}},
      {{"", true, 0}, {"--read-data"}},
      {{"10%", true, 500}, {"--read-data", "--limit-download", "500"}},
      {{"1/5", false, 0}, {"--read-data-subset=1/5"}},
      {{"2G", false, 64}, {"--read-data-subset=2G", "--limit-download", "64"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.opts.ReadDataSubset);
    EXPECT_EQ(checkArgs(tc.opts), tc.want);
  }
}

TEST(RestoreArgsTest, Order) {
  // The flag of each pattern picks the option: true gives --iinclude, which ignores case, and
  // false gives --include.
  restoreRun run{"abc:/C", "C:\\", {{"/Users", true}, {"/srv", false}}};
  EXPECT_EQ(restoreArgs(run, {}), (Args{"restore", "--json", "--retry-lock", "30m", "--target", "C:\\", "--iinclude",
                                        "/Users", "--include", "/srv", "--", "abc:/C"}));
  RestoreRequest req;
  req.Target.Overwrite = "if-changed";
  req.DownloadLimitKiBps = 200;
  req.Sparse = true;
  EXPECT_EQ(restoreArgs({"abc", "/r", {}}, req),
            (Args{"restore", "--json", "--retry-lock", "30m", "--target", "/r", "--overwrite", "if-changed",
                  "--limit-download", "200", "--sparse", "--", "abc"}));
}

TEST(PatternsTest, Conversion) {
  // A single letter, a colon and a separator make a drive path: it becomes "/C/...", keeps its
  // letter's case, loses trailing separators and gets the flag true. Anything else passes
  // unchanged with false, including a bare "C:" and network shares.
  EXPECT_EQ(patterns({"C:\\Users\\Ana\\", "d:\\", "/C/Users/Ana", "e:/x/y//", "C:", "CC:\\x", "\\\\srv\\share"}),
            (std::vector<pattern>{{"/C/Users/Ana", true},
                                  {"/d", true},
                                  {"/C/Users/Ana", false},
                                  {"/e/x/y", true},
                                  {"C:", false},
                                  {"CC:\\x", false},
                                  {"\\\\srv\\share", false}}));
}

TEST(DriveRestoresTest, Planning) {
  struct Case {
    std::string name;
    std::vector<std::string> drives;
    std::vector<std::string> include;
    std::vector<restoreRun> want;
  };
  // An empty include list means every drive whole, while includes that match no drive mean no run
  // at all. Drive letters match in either case: folder "c" is read as "id:/c" but restored to
  // "C:\\". The drive part is cut from each pattern, and even "/C/raw", which patterns() flags
  // false, comes out true.
  std::vector<Case> cases{
      {"one run per drive, each whole or narrowed",
       {"C", "D"},
       {"C:\\Users", "D:\\"},
       {{"id:/C", "C:\\", {{"/Users", true}}}, {"id:/D", "D:\\", {}}}},
      {"a whole drive needs no patterns", {"C"}, {"C:\\", "C:\\Users"}, {{"id:/C", "C:\\", {}}}},
      {"no includes: every drive whole", {"C", "D"}, {}, {{"id:/C", "C:\\", {}}, {"id:/D", "D:\\", {}}}},
      {"no include on any drive: no run", {"C"}, {"E:\\Datos"}, {}},
      {"lower-case drive folder", {"c"}, {"C:\\Users\\Ana"}, {{"id:/c", "C:\\", {{"/Users/Ana", true}}}}},
      {"patterns keep their own case and order",
       {"C"},
       {"c:\\B", "C:\\a\\Ç", "/C/raw"},
       {{"id:/C", "C:\\", {{"/B", true}, {"/a/Ç", true}, {"/raw", true}}}}},
      {"a longer name with the same start is another folder", {"C"}, {"/Cx/y"}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(driveRestores("id", tc.drives, patterns(tc.include)), tc.want);
  }
}

}  // namespace
}  // namespace velmora::restic
