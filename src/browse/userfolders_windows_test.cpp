// The users' folders read from this machine's registry (under Wine in the
// tests' runs). The profiles the tests add live in a temporary folder, never
// in the prefix's own user folders (links to the Unix home folder).
#include <windows.h>
// windows.h first: the others need its types.
#include <knownfolders.h>
#include <shlobj.h>

#include <tuple>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/wide.h"
#include "browse/browse.h"
#include "browse/folders.h"
#include "browse/userfolders.h"
#include "browse/winfolders.h"
#include "tests/support/tempdir.h"

namespace velmora::browse {
namespace {

using testing::TempDir;

constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// Starts and ends with a backslash, to stand between a user's key and the name of the last one.
constexpr char kShellKeys[] = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\";
// The downloads folder has no plain value name here: it is stored under this identifier, braces
// included.
constexpr char kDownloads[] = "{374DE290-123F-4565-9164-39C4925E467B}";

// One line per folder, in the order given, so a single comparison covers users, kinds, paths and
// order.
std::string str(const std::vector<api::UserFolder>& v) {
  std::string out;
  for (const auto& f : v) out += f.User + " " + f.Kind + " " + f.Path + "\n";
  return out;
}

// Makes one level only, so callers list parents before children. A folder that already exists is
// accepted.
void makeDir(const std::string& path) {
  ASSERT_TRUE(CreateDirectoryW(widen(path).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) << path;
}

// Keys this test writes, removed when it ends, however it ends.
class Keys {
 public:
  // Runs after a failed assertion or a skip as well, because the fixture that holds this object is
  // still destroyed.
  ~Keys() {
    for (const auto& [root, parent, name] : owned_) remove(root, parent, name);
  }
  // The tree parent\name is the test's: removed now (a run that ended
  // early) and at the end.
  void own(HKEY root, const std::string& parent, const std::string& name) {
    // Tests call this before writing, so a tree left half made by a failing write is removed too.
    owned_.emplace_back(root, parent, name);
    remove(root, parent, name);
  }
  // Sets a value, creating its key; the system's error when it cannot.
  static LSTATUS set(HKEY root, const std::string& key, const std::string& name, DWORD type, const std::string& value) {
    // The key is opened in the 64-bit view, the same one the reading code uses; otherwise a 32-bit
    // build could write where it does not look.
    HKEY h = nullptr;
    LSTATUS rc =
        RegCreateKeyExW(root, widen(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &h, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    std::wstring text = widen(value);
    DWORD number = 1;
    // A REG_DWORD ignores the text and stores 1. Strings are stored with their closing NUL: "abc"
    // takes 8 bytes.
    if (type == REG_DWORD)
      rc = RegSetValueExW(h, widen(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(&number), sizeof number);
    else
      rc = RegSetValueExW(h, widen(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(h);
    return rc;
  }

 private:
  // Deletes the key with everything below it. A parent that cannot be opened is passed over, as on
  // a machine where the write was refused.
  static void remove(HKEY root, const std::string& parent, const std::string& name) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(root, widen(parent).c_str(), 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, &h) != ERROR_SUCCESS) return;
    RegDeleteTreeW(h, widen(name).c_str());
    RegCloseKey(h);
  }
  std::vector<std::tuple<HKEY, std::string, std::string>> owned_;
};

std::string profileKey(const std::string& sid) { return narrow(kProfileList) + "\\" + sid; }

// The folders found below a folder of the test's own.
std::vector<api::UserFolder> foundBelow(const std::string& base) {
  // Find() answers for the whole machine, so the real users are filtered out. The added backslash
  // keeps a base ending in "t1" from matching a sibling "t10".
  std::vector<api::UserFolder> out;
  for (auto& f : Find())
    if (f.Path.starts_with(base + "\\")) out.push_back(std::move(f));
  return out;
}

class WindowsUserFoldersTest : public ::testing::Test {
 protected:
  // Declared first because base_ is built from it. Members are destroyed in reverse, so the
  // registry keys go before the folder they point to.
  TempDir tmp_{"velmora-usuarios"};
  const std::string base_ = cleanWindowsPath(tmp_.path()).value();
  Keys keys_;

  // The profile's folder as the registry usually stores it, through
  // %SystemDrive% when the folder is on that drive.
  std::string stored(const std::string& home) const {
    // With SystemDrive "C:", the home "C:\t\ana" is stored as "%SystemDrive%\t\ana". The
    // comparison is exact, so a home on another drive is stored as it is.
    std::string drive = processEnv("SystemDrive");
    if (!drive.empty() && home.starts_with(drive)) return "%SystemDrive%" + home.substr(drive.size());
    return home;
  }
};

// No hive is made for this user, so the folders come from the defaults below the profile. Just two
// of the four exist on disk, and just those two are expected. The user's name is the last part of
// the profile's folder.
TEST_F(WindowsUserFoldersTest, AUserNotSignedInGetsTheDefaultFolders) {
  const std::string sid = "S-1-5-21-7001-7002-7003-1101", home = base_ + "\\ana";
  // The empty entry comes first, to make the home itself.
  for (const char* d : {"", "\\Documents", "\\Downloads"}) makeDir(home + d);
  keys_.own(HKEY_LOCAL_MACHINE, narrow(kProfileList), sid);
  if (LSTATUS rc = keys_.set(HKEY_LOCAL_MACHINE, profileKey(sid), "ProfileImagePath", REG_EXPAND_SZ, stored(home)))
    GTEST_SKIP() << "the profile list cannot be written here (error " << rc << "): an administrator's test";
  EXPECT_EQ(str(foundBelow(base_)), "ana documents " + home +
                                        "\\Documents\n"
                                        "ana downloads " +
                                        home + "\\Downloads\n");
}

// Each kind arrives by a different way: documents through %USERPROFILE% with spaces around the
// value, desktop by default, pictures through a variable of the hive, and downloads from the
// second key. The plain Documents folder exists too, so ignoring the hive would show in the
// result.
TEST_F(WindowsUserFoldersTest, ASignedInUserGetsTheFoldersOfHisHive) {
  // The pictures lie outside the home but below base_, so foundBelow() still keeps them.
  const std::string sid = "S-1-5-21-7001-7002-7003-1102", home = base_ + "\\bea", pictures = base_ + "\\fotos-bea";
  for (const std::string& d : {home, home + "\\OneDrive", home + "\\OneDrive\\Documentos", home + "\\Desktop",
                               home + "\\Bajadas", home + "\\Documents", pictures})
    makeDir(d);
  keys_.own(HKEY_LOCAL_MACHINE, narrow(kProfileList), sid);
  keys_.own(HKEY_USERS, "", sid);
  if (LSTATUS rc = keys_.set(HKEY_LOCAL_MACHINE, profileKey(sid), "ProfileImagePath", REG_EXPAND_SZ, home))
    GTEST_SKIP() << "the profile list cannot be written here (error " << rc << "): an administrator's test";
  // A signed-in user's hive, as far as the system lets a test make one.
  const std::string user = sid + kShellKeys + "User Shell Folders", shell = sid + kShellKeys + "Shell Folders";
  struct Value {
    std::string key, name;
    DWORD type;
    std::string value;
  } values[] = {
      {user, "Personal", REG_EXPAND_SZ, " %USERPROFILE%\\OneDrive\\Documentos "},
      {user, "Desktop", REG_DWORD, ""},  // not a string: the default
      {user, "My Pictures", REG_EXPAND_SZ, "%FOTOS%"},
      {shell, kDownloads, REG_SZ, home + "\\Bajadas"},
      {sid + "\\Environment", "Fotos", REG_SZ, pictures},
  };
  // Stops at the first value that cannot be written; what was already made is removed by keys_.
  for (const auto& v : values)
    if (LSTATUS rc = keys_.set(HKEY_USERS, v.key, v.name, v.type, v.value))
      GTEST_SKIP() << "keys cannot be made under HKEY_USERS here (error " << rc
                   << "): only the system loads a user's hive";
  EXPECT_EQ(str(foundBelow(base_)), "bea documents " + home +
                                        "\\OneDrive\\Documentos\n"
                                        "bea desktop " +
                                        home +
                                        "\\Desktop\n"
                                        "bea pictures " +
                                        pictures +
                                        "\n"
                                        "bea downloads " +
                                        home + "\\Bajadas\n");
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) out = narrow(path);
  // Called on failure too, as the shell asks of its callers; a null pointer does nothing.
  CoTaskMemFree(path);
  return out;
}

// Takes the shell's own answers as the reference for the user running the test, with no keys
// written. The rows of known follow the order in which Find() gives the kinds, since the
// comparison is sensitive to order.
TEST(WindowsUserFolders, TheUserRunningTheTestAsTheSystemKnowsThem) {
  const std::string profile = cleanWindows(knownFolder(FOLDERID_Profile));
  ASSERT_FALSE(profile.empty());
  const std::string user = baseWindows(profile);
  struct Known {
    const char* kind;
    REFKNOWNFOLDERID id;
  } known[] = {{"documents", FOLDERID_Documents},
               {"desktop", FOLDERID_Desktop},
               {"pictures", FOLDERID_Pictures},
               {"downloads", FOLDERID_Downloads}};
  std::vector<api::UserFolder> want;
  for (const auto& k : known) {
    std::string path = cleanWindows(knownFolder(k.id));
    DWORD a = GetFileAttributesW(widen(path).c_str());
    // Folders missing from the disk are left out of what is expected, as Find() is not to offer
    // them.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) want.push_back({user, k.kind, path});
  }
  // Without this, two empty lists would compare equal and the test would prove nothing.
  ASSERT_FALSE(want.empty()) << "none of the user's folders exists";
  std::vector<api::UserFolder> mine;
  // Other users of the machine may be found as well; they are dropped here.
  for (auto& f : Find())
    if (f.User == user) mine.push_back(std::move(f));
  EXPECT_EQ(str(mine), str(want));
}

}  // namespace
}  // namespace velmora::browse
