// Listings of real Windows folders and drives (under Wine in the tests' runs).
#include <windows.h>
// windows.h first: the others need its types.
#include <aclapi.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/wide.h"
#include "browse/browse.h"
#include "browse/folders.h"
#include "browse/listings_test.h"
#include "tests/support/tempdir.h"
#include "tests/support/wine.h"

namespace velmora::browse {
namespace {

using testing::TempDir;

// Paths in the tests are cleaned Windows paths: "C:\...".
std::wstring wide(const std::string& path) { return L"\\\\?\\" + toWide(path); }

// CreateDirectoryW makes one level, so a parent has to be made before its child. A failed ASSERT
// leaves this helper alone: the test that called it is marked failed but goes on. The prefix from
// wide() turns off the system's own path parsing, so the path must be absolute, with backslashes
// and no "..".
void makeDir(const std::string& path) { ASSERT_TRUE(CreateDirectoryW(wide(path).c_str(), nullptr)) << path; }

// The file is opened through the wide path, so names outside the ANSI code page and paths over the
// old limit work. Binary mode writes the bytes as they are, which lets tests compare Size with the
// length of data.
void makeFile(const std::string& path, const std::string& data = "") {
  std::ofstream out(std::filesystem::path(wide(path)), std::ios::binary);
  out << data;
  ASSERT_TRUE(out.good()) << path;
}

class WindowsListingTest : public ::testing::Test {
 protected:
  TempDir tmp_{"velmora-browse"};
  // Initialised from tmp_, so it must stay declared after it. The tests compare against this
  // cleaned form because that is what listings return in Path.
  const std::string root_ = cleanWindowsPath(tmp_.path()).value();
  std::string at(const std::string& name) const { return root_ + "\\" + name; }
};

TEST_F(WindowsListingTest, NamesTypesSizesTimesAndAttributes) {
  makeDir(at("Zeta"));
  // This one file makes Zeta's HasChildren true in the listing with files and false in the one
  // without them.
  makeFile(at("Zeta\\dentro"));
  makeDir(at("ñandú"));
  // A character beyond U+FFFF takes two UTF-16 units, so the name tests surrogate pairs on the way
  // to Windows and back.
  makeDir(at("\U0001F600"));
  // Made out of order and in mixed case, so the expected order has to come from the listing's own
  // sort.
  for (const char* f : {"b2", "B1", "a"}) makeFile(at(f), "hola");
  makeFile(at(".oculta"));
  makeFile(at("sistema"));
  ASSERT_TRUE(SetFileAttributesW(wide(at("sistema")).c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
  makeFile(at("日本語.txt"), "x");

  // Forward slashes, a trailing one and ".." are cleaned away.
  auto out = listFolder(request(tmp_.path() + "/Zeta/../", true));
  // Stops the test here on failure, since the entries looked up below would be missing.
  ASSERT_FALSE(out.Error) << out.Error->Message;
  EXPECT_EQ(out.Path, root_);
  EXPECT_FALSE(out.Truncated);
  // Folders first, then by the lower-cased name ("a" before "B1").
  EXPECT_EQ(names(out), (std::vector<std::string>{"Zeta", "ñandú", "\U0001F600", ".oculta", "a", "B1", "b2", "sistema",
                                                  "日本語.txt"}));
  const auto* zeta = entry(out, "Zeta");
  EXPECT_EQ(zeta->Type, "dir");
  EXPECT_EQ(zeta->Path, at("Zeta"));
  EXPECT_EQ(zeta->HasChildren, std::optional<bool>(true));  // with files, a file counts
  EXPECT_EQ(entry(out, "\U0001F600")->HasChildren, std::optional<bool>(false));
  const auto* b = entry(out, "b2");
  EXPECT_EQ(b->Type, "file");
  EXPECT_EQ(b->Size, 4);
  ASSERT_TRUE(b->ModTime);
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *b->ModTime), std::chrono::minutes(5));
  // HasChildren is an optional: this checks that it is unset for a file, which differs from a
  // folder's set value of false.
  EXPECT_FALSE(b->HasChildren);
  EXPECT_EQ(entry(out, "sistema")->Flags, (std::vector<std::string>{"hidden", "system"}));
  // No attribute is set on this file in the test; its leading dot is what marks it as hidden.
  EXPECT_EQ(entry(out, ".oculta")->Flags, (std::vector<std::string>{"hidden"}));
  EXPECT_EQ(entry(out, "日本語.txt")->Path, at("日本語.txt"));

  // Without files, a folder holding only a file has nothing below it.
  auto folders = listFolder(request(root_));
  EXPECT_EQ(names(folders), (std::vector<std::string>{"Zeta", "ñandú", "\U0001F600"}));
  EXPECT_EQ(entry(folders, "Zeta")->HasChildren, std::optional<bool>(false));
}

TEST_F(WindowsListingTest, RequestsAnsweredWithCodes) {
  makeDir(at("y"));
  makeDir(at("y\\z"));
  makeFile(at("archivo"));
  // Each case lists path and expects wantPath back. An empty code means success, and then the
  // listing must be that of "y", whose one folder is "z".
  struct Case {
    std::string path, wantPath, code, message;  // a message ending in ": " is followed by the system's text
  } cases[] = {
      {tmp_.path() + "/x/../y", at("y"), "", ""},
      {root_ + "\\\\y\\.\\", at("y"), "", ""},
      {"relativa\\y", "relativa\\y", "invalid_path", "la ruta tiene que ser absoluta"},
      {"\\y", "\\y", "invalid_path", "la ruta tiene que ser absoluta"},
      {"/home/ana", "/home/ana", "invalid_path", "la ruta tiene que ser absoluta"},  // a Linux path
      {"\\\\?\\" + root_, "\\\\?\\" + root_, "invalid_path", "la ruta tiene que ser absoluta"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x", "invalid_path", "la ruta tiene que ser absoluta"},
      {at("archivo"), at("archivo"), "not_a_directory", "no es una carpeta"},
      {at("nada"), at("nada"), "not_found", "open " + at("nada") + ": "},
      {at("nada") + "/más", at("nada\\más"), "not_found", "open " + at("nada\\más") + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = listFolder(request(c.path));
    EXPECT_EQ(out.Path, c.wantPath);
    // Entries must be present even when the request fails; the failing cases then check that it is
    // empty.
    ASSERT_TRUE(out.Entries);
    if (c.code.empty()) {
      EXPECT_FALSE(out.Error);
      EXPECT_EQ(names(out), (std::vector<std::string>{"z"}));
      continue;
    }
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Code, c.code) << out.Error->Message;
    // The system's wording varies, so just our prefix is compared, and the size check makes sure
    // that some text follows it.
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(out.Error->Message.starts_with(c.message)) << out.Error->Message;
      EXPECT_GT(out.Error->Message.size(), c.message.size());
    } else {
      EXPECT_EQ(out.Error->Message, c.message);
    }
    EXPECT_TRUE(out.Entries->empty());
  }

  // A share path is absolute: what is there is the system's to say (Wine
  // answers "bad device type" for a server it cannot reach).
  auto share = listFolder(request("//velmora-nadie/compartido/x"));
  EXPECT_EQ(share.Path, "\\\\velmora-nadie\\compartido\\x");
  ASSERT_TRUE(share.Error);
  // Which code comes back depends on the system, so the test just rules out a rejection of the
  // path's form.
  EXPECT_NE(share.Error->Code, "invalid_path");
  EXPECT_TRUE(share.Error->Message.starts_with("open \\\\velmora-nadie\\compartido\\x: ")) << share.Error->Message;

  // A bare drive is its root.
  auto drive = listFolder(request(root_.substr(0, 2)));
  ASSERT_FALSE(drive.Error) << drive.Error->Message;
  EXPECT_EQ(drive.Path, root_.substr(0, 3));
  EXPECT_FALSE(drive.Entries->empty());
}

// What a test made below the old path limit, removed in reverse order:
// the temporary folder's own removal cannot reach that deep.
class Deep {
 public:
  // Children were recorded after their parents, so going backwards empties each folder before its
  // turn. An entry that RemoveDirectoryW refuses is tried as a file. A Deep local to a test body
  // is destroyed before the fixture's tmp_, which then finds the deep part already gone.
  ~Deep() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it)
      if (!RemoveDirectoryW(wide(*it).c_str())) DeleteFileW(wide(*it).c_str());
  }
  // The path is recorded even if makeDir failed, as its ASSERT does not return from here; removing
  // a missing path just fails quietly.
  void dir(const std::string& path) {
    makeDir(path);
    made_.push_back(path);
  }
  void file(const std::string& path, const std::string& data) {
    makeFile(path, data);
    made_.push_back(path);
  }

 private:
  std::vector<std::string> made_;
};

TEST_F(WindowsListingTest, PathsLongerThanTheOldLimit) {
  Deep made;
  std::string deep = root_;
  // size() counts UTF-8 bytes, while Windows limits UTF-16 units. With one digit a level adds 30
  // bytes but 29 units, as "ñ" is two bytes. An ASCII root of 50 bytes gets 9 levels: 320 bytes
  // and 311 units, still well past 260.
  for (int i = 0; deep.size() < 320; ++i) {
    deep += "\\carpeta con nombre largo ñ " + std::to_string(i);
    made.dir(deep);
  }
  made.dir(deep + "\\hoja");
  made.file(deep + "\\hoja\\archivo", "123");

  // Windows does not turn slashes into backslashes behind the "\\?\" prefix, so the listing has to
  // clean the path before it opens it.
  std::string slashes = deep;
  std::replace(slashes.begin(), slashes.end(), '\\', '/');
  auto out = listFolder(request(slashes, true));
  ASSERT_FALSE(out.Error) << out.Error->Message;
  EXPECT_EQ(out.Path, deep);
  EXPECT_EQ(names(out), (std::vector<std::string>{"hoja"}));
  EXPECT_EQ(out.Entries->front().HasChildren, std::optional<bool>(true));  // probed beyond 260 characters

  auto leaf = listFolder(request(deep + "\\hoja", true));
  ASSERT_FALSE(leaf.Error) << leaf.Error->Message;
  ASSERT_EQ(names(leaf), (std::vector<std::string>{"archivo"}));
  EXPECT_EQ(leaf.Entries->front().Size, 3);
}

// Counts the batches a listing reads from the real folder.
class CountingFolder : public Folder {
 public:
  explicit CountingFolder(Folder& f) : f_(f) {}
  Read read(Names& names) override {
    ++reads;
    return f_.read(names);
  }
  std::optional<FileStatus> status(std::string_view n) override { return f_.status(n); }
  std::string linkTarget(std::string_view n) override { return f_.linkTarget(n); }
  std::vector<std::string> mountFlags(std::string_view n) override { return f_.mountFlags(n); }
  Probe probe(std::string_view n, bool files) override { return f_.probe(n, files); }
  int reads = 0;

 private:
  Folder& f_;
};

// Any failure to read the attributes counts as absent, not just a missing file.
bool exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// A folder of 1500 empty folders (d0000 to d1499) and 19,500 empty files.
// Wine makes each new file in time that grows with its folder (20,000 take
// a minute), so under Wine the build machine's shell makes them.
std::string makeBigFolder(const TempDir& tmp) {
  const std::string big = cleanWindowsPath(tmp.dir("grande")).value();
  // The marker has a path of its own outside big, so it does not add to the entries being counted.
  const std::string made = cleanWindowsPath(tmp.file("hecho")).value();
  // An empty Unix name means there is no Unix side to use, and the loops below make the entries
  // through Windows.
  if (const std::string there = velmora::testing::unixName(big); !there.empty()) {
    // The steps are joined by &&, so the marker is touched last and only after the others
    // succeeded; exists(made) then tells that the folder is complete. seq includes both ends: 0 to
    // 1499 gives 1500 names and 0 to 19499 gives 19,500, with the same zero padding as the loops
    // below. xargs splits the names over as many commands as needed.
    const std::string script = "cd '" + there + "' && seq -f d%04g 0 1499 | xargs mkdir && seq -f f%05g 0 19499 | " +
                               "xargs touch && touch '" + velmora::testing::unixName(made) + "'";
    // ADD_FAILURE is used because the fatal ASSERT macros cannot stand in a function that returns
    // a value. The caller checks for the last file before it relies on the folder.
    if (Error e = velmora::testing::runUnix("/bin/sh", "-c \"" + script + "\"", [&] { return exists(made); }))
      ADD_FAILURE() << e.text();
    return big;
  }
  // The longest text, a backslash, "f" and five digits, needs 8 characters with its terminator.
  char name[16];
  for (int i = 0; i < 1500; ++i) {
    std::snprintf(name, sizeof name, "\\d%04d", i);
    CreateDirectoryW(wide(big + name).c_str(), nullptr);
  }
  for (int i = 0; i < 19500; ++i) {
    std::snprintf(name, sizeof name, "\\f%05d", i);
    makeFile(big + name);
  }
  return big;
}

TEST(WindowsListing, CutToTheFirstThousandAndReadUpToTheCap) {
  TempDir tmp("velmora-browse");
  const std::string big = makeBigFolder(tmp);
  // f19499 is the last name either way of making the folder reaches, so its presence shows that
  // the making got to the end.
  ASSERT_TRUE(exists(big + "\\f19499"));

  // 1500 folders, files left out: the first 1000 in order, probed.
  auto out = listFolder(request(big));
  ASSERT_FALSE(out.Error) << out.Error->Message;
  EXPECT_TRUE(out.Truncated);
  auto got = names(out);
  ASSERT_EQ(got.size(), kMaxEntries);
  EXPECT_EQ(got.front(), "d0000");
  EXPECT_EQ(got.back(), "d0999");
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Set to false rather than left unset, which shows that the entry was probed and found empty.
  EXPECT_EQ(out.Entries->front().HasChildren, std::optional<bool>(false));

  // 21,000 entries with files: reading stops at the cap, with entries left.
  auto opened = openFolder(big);
  ASSERT_TRUE(opened);
  CountingFolder counting(**opened);
  auto all = listOpened(counting, big, true);
  EXPECT_TRUE(all.Truncated);
  EXPECT_EQ(all.Entries->size(), kMaxEntries);
  // 39 batches give 19,968 entries and the 40th brings them to 20,480, past the cap. Of the 21,000
  // about 520 are left, enough for one more full batch and a remainder.
  EXPECT_EQ(counting.reads, 40);  // 39 batches of 512 hold fewer than 20,000
  // read takes a full batch from the folder whatever the 10 given here, and taken() reports all of
  // it. The answer "more" proves that the listing stopped before the end.
  Names rest(true, 10);
  EXPECT_EQ((*opened)->read(rest), Folder::Read::more);
  EXPECT_EQ(rest.taken(), kReadBatch);
}

TEST(WindowsDrives, RootsByDriveType) {
  // The drive mask and the types are replaced by functions, so the result does not depend on the
  // machine's drives.
  diskspace::System sys;
  // The lambda captures this flag by reference, so setting it later makes the next call fail
  // without building a new System.
  bool maskFails = false;
  sys.drives = [&]() -> Result<uint32_t> {
    if (maskFails) return fail(Error("denegado"));
    // Bit 0 stands for A, bit 1 for B and so on, so seven set bits reach G.
    return 0b1111111;  // A to G
  };
  sys.driveType = [](const std::string& root) -> unsigned {
    switch (root[0]) {
      case 'A':
        return DRIVE_REMOVABLE;
      case 'B':
        return DRIVE_CDROM;
      case 'C':
        return DRIVE_FIXED;
      case 'D':
        return DRIVE_REMOTE;
      case 'E':
        return DRIVE_RAMDISK;
      case 'F':
        return DRIVE_UNKNOWN;
      // G is in the mask but reports no root folder, so it must be dropped like the CD-ROM B and
      // the unknown F.
      default:
        return DRIVE_NO_ROOT_DIR;
    }
  };
  auto out = listDrives(sys);
  EXPECT_FALSE(out.Error);
  EXPECT_EQ(out.Path, "");
  EXPECT_FALSE(out.Truncated);
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& e : *out.Entries) {
    got.emplace_back(e.Path, e.Flags);
    EXPECT_EQ(e.Name, e.Path);
    EXPECT_EQ(e.Type, "dir");
    // Unset, not false: drives are listed without looking into them.
    EXPECT_FALSE(e.HasChildren);
  }
  const std::vector<std::string> disk{"mount"}, network{"mount", "network"};
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                     {"A:\\", disk}, {"C:\\", disk}, {"D:\\", network}, {"E:\\", disk}}));

  // A mask that cannot be read gives an empty list and no error, with Entries still present.
  maskFails = true;
  out = listDrives(sys);
  EXPECT_FALSE(out.Error);
  ASSERT_TRUE(out.Entries);
  EXPECT_TRUE(out.Entries->empty());

  // This machine's: C: at least (under Wine, the prefix's drive_c).
  auto real = listFolder(request(""));
  ASSERT_FALSE(real.Error);
  const auto* c = entry(real, "C:\\");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Flags, disk);
}

TEST(WindowsListing, TheProfilesFoldersAreLinksUnderWine) {
  if (!velmora::testing::underWine())
    GTEST_SKIP() << "only Wine's prefix keeps a profile's folders as links (to the Unix home folder)";
  const std::string profile = processEnv("USERPROFILE");
  auto out = listFolder(request(profile));
  ASSERT_FALSE(out.Error) << out.Error->Message;
  const auto* documents = entry(out, "Documents");
  ASSERT_TRUE(documents);
  EXPECT_EQ(documents->Type, "link");
  EXPECT_EQ(documents->Target, "");      // Wine 8 answers no reparse data for them
  EXPECT_FALSE(documents->HasChildren);  // never probed: the listing does not look into the home folder
  const auto* temp = entry(out, "Temp");
  ASSERT_TRUE(temp);
  EXPECT_EQ(temp->Type, "dir");
  // Just the presence of a value is checked, since what Temp holds depends on the machine.
  EXPECT_TRUE(temp->HasChildren.has_value());  // probed
}

// Makes path a junction to target; the system's error when it cannot.
DWORD makeJunction(const std::string& path, const std::string& target) {
  if (!CreateDirectoryW(wide(path).c_str(), nullptr)) return GetLastError();
  // Backup semantics are needed to get a handle to a folder at all, and the reparse flag opens the
  // folder itself instead of following a link.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  std::u16string substitute = toUTF16("\\??\\" + target), print = toUTF16(target);
  std::u16string names = substitute + u'\0' + print + u'\0';
  // Sixteen zeroed bytes of header: tag at 0, data length at 4, reserved at 6, then offset and
  // length of the substitute name at 8 and 10 and of the print name at 12 and 14. The offset at 8
  // stays zero because that name comes first.
  std::string data(16, '\0');
  auto put16 = [&](size_t at, size_t v) {
    auto x = static_cast<uint16_t>(v);
    std::memcpy(data.data() + at, &x, 2);
  };
  uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(data.data(), &tag, 4);
  // The length leaves out the first 8 bytes. For the target "C:\a" the names take 8+1+4+1 = 14
  // units, 28 bytes, so 36 is stored and the whole buffer is 44 bytes.
  put16(4, 8 + names.size() * 2);
  put16(10, substitute.size() * 2);
  // Lengths leave out the terminating zero but this offset must step over it: for "C:\a" the
  // substitute name is 16 bytes long and the print name starts at 18.
  put16(12, (substitute.size() + 1) * 2);
  put16(14, print.size() * 2);
  data.append(reinterpret_cast<const char*>(names.data()), names.size() * 2);
  // DeviceIoControl requires this pointer when no OVERLAPPED is given, even though the count is
  // not used.
  DWORD n = 0;
  BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr, 0, &n,
                            nullptr);
  // Read before CloseHandle, which could replace the last error.
  DWORD err = ok ? 0 : GetLastError();
  CloseHandle(h);
  return err;
}

TEST_F(WindowsListingTest, JunctionsAreLinksWithTheirTargets) {
  makeDir(at("destino"));
  makeDir(at("destino\\dentro"));
  if (DWORD err = makeJunction(at("enlace"), at("destino")); err != 0)
    GTEST_SKIP() << "this system cannot make junctions (error " << err
                 << "; Wine 8 does not support FSCTL_SET_REPARSE_POINT); their data is read as "
                    "WindowsLinks.TargetsFromReparseData shows";
  auto out = listFolder(request(root_));
  ASSERT_FALSE(out.Error) << out.Error->Message;
  const auto* link = entry(out, "enlace");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Type, "link");
  EXPECT_EQ(link->Target, at("destino"));
  // The target does have a folder inside, so an unset value shows that the listing did not follow
  // the link.
  EXPECT_FALSE(link->HasChildren);
  EXPECT_EQ(entry(out, "destino")->HasChildren, std::optional<bool>(true));
}

// A folder whose access list grants nothing, given back its inherited one at the end.
class Closed {
 public:
  // An access list with no entries refuses everyone, whereas a null list would let everyone in.
  // PROTECTED keeps the parent's entries from being inherited again. The result is kept in err_,
  // as a constructor cannot return it.
  explicit Closed(std::string path) : path_(std::move(path)) {
    ACL empty;
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    std::wstring w = wide(path_);
    err_ =
        SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &empty, nullptr);
  }
  ~Closed() {
    // A writable copy is needed because the function takes a non-const string.
    std::wstring w = wide(path_);
    ACL empty;
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    // With UNPROTECTED the empty list takes the parent's entries again, so the folder can be
    // removed with the rest. An owner may change the access list even when it grants nothing,
    // which makes this step possible.
    SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, &empty, nullptr);
  }
  DWORD error() const { return err_; }

 private:
  std::string path_;
  DWORD err_;
};

TEST_F(WindowsListingTest, FoldersThatMayNotBeReadAreFlaggedUnreadable) {
  makeDir(at("cerrada"));
  makeDir(at("cerrada\\sub"));
  makeDir(at("abierta"));
  makeDir(at("abierta\\sub"));
  Closed closed(at("cerrada"));
  ASSERT_EQ(closed.error(), 0u);
  WIN32_FIND_DATAW d;
  // Asks Windows directly whether the folder is really closed; without that the checks below would
  // prove nothing. Skipping returns from the test, so closed still restores the access list.
  HANDLE h = FindFirstFileW(wide(at("cerrada\\*")).c_str(), &d);
  if (h != INVALID_HANDLE_VALUE) {
    FindClose(h);
    GTEST_SKIP() << "the folder can still be read: Wine keeps access lists as Unix modes, which refuse nothing "
                    "to root";
  }
  auto out = listFolder(request(root_));
  ASSERT_FALSE(out.Error) << out.Error->Message;
  EXPECT_EQ(entry(out, "cerrada")->Flags, (std::vector<std::string>{"unreadable"}));
  // A folder that cannot be opened has an unknown content, so HasChildren stays unset instead of
  // false.
  EXPECT_FALSE(entry(out, "cerrada")->HasChildren);
  EXPECT_EQ(entry(out, "abierta")->HasChildren, std::optional<bool>(true));
  auto inside = listFolder(request(at("cerrada")));
  ASSERT_TRUE(inside.Error);
  EXPECT_EQ(inside.Error->Code, "permission_denied");
}

TEST_F(WindowsListingTest, NamesWithUnpairedSurrogatesAreFlagged) {
  // A high surrogate with no low one after it is allowed in NTFS names but has no valid UTF-8
  // form. The hex escape ends at "n", which is not a hex digit.
  const std::wstring name = L"mal\xD800nombre";
  // The name is joined as wide text, since makeFile takes UTF-8 and could not carry it.
  HANDLE h = CreateFileW((wide(root_) + L"\\" + name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    GTEST_SKIP() << "this system cannot name a file so (error " << GetLastError()
                 << "; Wine keeps names as Unix UTF-8); the bytes kept for such names are tested in "
                    "WindowsNames.UnpairedSurrogatesKeepBytesThatAreNotUTF8";
  DWORD written = 0;
  WriteFile(h, "abc", 3, &written, nullptr);
  CloseHandle(h);
  auto out = listFolder(request(root_, true));
  ASSERT_FALSE(out.Error) << out.Error->Message;
  ASSERT_EQ(out.Entries->size(), 1u);
  const auto& e = out.Entries->front();
  // Name and Path both show U+FFFD for the lone surrogate, so the flag is what tells this name
  // from one that really contains that character.
  EXPECT_EQ(e.Name, "mal\uFFFDnombre");
  EXPECT_EQ(e.Path, at("mal\uFFFDnombre"));
  EXPECT_EQ(e.Flags, (std::vector<std::string>{"invalid-name"}));
  EXPECT_EQ(e.Size, 3);
}

}  // namespace
}  // namespace velmora::browse
