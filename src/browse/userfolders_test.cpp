/*
 * Runs the Linux search against homes built in a temporary directory, and checks the ordering and
 * the limit of finish directly. The fixture starts from the real source, so user files and
 * directories are truly read, and replaces only the account database, login.defs and the
 * local-disk check. Those replacements look at the fixture's members when called, so a test can
 * change passwd_ or loginDefs_ between two searches.
 */
#include "browse/userfolders.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace velmora::browse {
namespace {

using testing::TempDir;

api::UserFolder uf(std::string user, std::string kind, std::string path) {
  return {std::move(user), std::move(kind), std::move(path)};
}

// One line per folder, in order, so comparing two results also compares their sorting.
std::string str(const std::vector<api::UserFolder>& v) {
  std::string out;
  for (const auto& f : v) out += f.User + " " + f.Kind + " " + f.Path + "\n";
  return out;
}

class UserFoldersTest : public ::testing::Test {
 protected:
  UserFoldersTest() {
    src_ = systemLinuxSource();
    src_.passwd = [this] { return passwd_; };
    src_.loginDefs = [this]() -> Result<std::string> {
      // An empty text plays the unreadable file, which leaves the default range of 1000 to 60000.
      if (loginDefs_.empty()) return fail(Error("no existe"));
      return loginDefs_;
    };
    // Whatever lies under "red" in the temporary directory plays a network share.
    src_.isLocal = [this](const std::string& p) { return !p.starts_with(tmp_.path() + "/red"); };
  }

  std::string home(const std::string& name, std::initializer_list<const char*> dirs) {
    std::string h = tmp_.dir(name);
    for (const char* d : dirs) tmp_.dir(name + "/" + d);
    return h;
  }
  void userDirs(const std::string& h, const std::string& text) {
    ::mkdir((h + "/.config").c_str(), 0755);
    std::ofstream(h + "/.config/user-dirs.dirs") << text;
  }
  // Fills the seven fields of an entry, with the gid equal to the uid and an empty comment field.
  std::string account(const std::string& name, int uid, const std::string& h) {
    return name + ":x:" + std::to_string(uid) + ":" + std::to_string(uid) + "::" + h + ":/bin/bash\n";
  }

  TempDir tmp_{"velmora-users"};
  LinuxSource src_;
  std::string passwd_, loginDefs_;
};

TEST_F(UserFoldersTest, PeopleAndTheirFoldersFromHomesAndUserDirs) {
  // Has both "Documentos" and "Documents", so the result shows that the user's setting wins over
  // the default name.
  std::string ana = home("ana", {"Documentos", "Escritorio", "Downloads", "Pictures", "Documents"});
  userDirs(ana,
           "# written by xdg-user-dirs-update\n"
           "XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n"
           "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
           "XDG_PICTURES_DIR=\"$HOME/\"\n"  // switched off
           "XDG_DOWNLOAD_DIR=\"" +
               tmp_.path() + "/red/bajadas\"\n");  // on a network share
  tmp_.dir("red/bajadas");
  std::string bob = home("bob", {"Documents", "Pictures"});  // no user-dirs.dirs: the defaults
  std::string Ana = home("Ana", {"Desktop"});
  std::string root = home("root", {"Documents"});
  std::string svc = home("svc", {"Documents"});
  // Of these, root (0) and svc (999) fall below the range and nobody (65534) above it. The account
  // fantasma is in range but has no home, and the last two lines are a netgroup directive and an
  // entry with too few fields.
  passwd_ = "root:x:0:0:root:" + root + ":/bin/bash\n" + account("bob", 1001, bob) + account("ana", 1000, ana) +
            account("Ana", 1003, Ana) + account("fantasma", 1002, tmp_.path() + "/no-existe") +
            account("nobody", 65534, svc) + account("svc", 999, svc) + "+@netgroup::::::\nroto:x\n";

  auto got = linuxFolders(src_);
  // "Ana" precedes "ana" because they fold alike and the upper-case letter has the lower byte. The
  // home of ana contains Downloads and Pictures, yet neither appears: one setting points to the
  // share and the other switches the folder off.
  EXPECT_EQ(str(got), str({uf("Ana", "desktop", Ana + "/Desktop"), uf("ana", "documents", ana + "/Documentos"),
                           uf("ana", "desktop", ana + "/Escritorio"), uf("bob", "documents", bob + "/Documents"),
                           uf("bob", "pictures", bob + "/Pictures")}));

  // The range comes from login.defs when it says so.
  loginDefs_ = "# comentario\nUID_MIN\t\t 999\nUID_MAX 1001\n";
  // With 999 to 1001, svc comes in and Ana (1003) drops out; svc and bob sit exactly on the two
  // ends.
  got = linuxFolders(src_);
  EXPECT_EQ(str(got), str({uf("ana", "documents", ana + "/Documentos"), uf("ana", "desktop", ana + "/Escritorio"),
                           uf("bob", "documents", bob + "/Documents"), uf("bob", "pictures", bob + "/Pictures"),
                           uf("svc", "documents", svc + "/Documents")}));

  passwd_ = "";
  EXPECT_TRUE(linuxFolders(src_).empty());
  // A failed read gives the same empty list as a database without accounts.
  src_.passwd = []() -> Result<std::string> { return fail(Error("sin permiso")); };
  EXPECT_TRUE(linuxFolders(src_).empty());
}

TEST_F(UserFoldersTest, UserDirsIsReadOnlyAsAPlainFile) {
  // Following the link would offer "secreto"; both folders exist, so the answer tells which name
  // was used.
  std::string h = home("eve", {"Documents", "secreto"});
  ::mkdir((h + "/.config").c_str(), 0755);
  // A link at user-dirs.dirs is not followed, a FIFO never blocks the agent:
  // the defaults apply.
  std::ofstream(h + "/elsewhere") << "XDG_DOCUMENTS_DIR=\"$HOME/secreto\"\n";
  ASSERT_EQ(::symlink((h + "/elsewhere").c_str(), (h + "/.config/user-dirs.dirs").c_str()), 0);
  passwd_ = account("eve", 1000, h);
  EXPECT_EQ(str(linuxFolders(src_)), str({uf("eve", "documents", h + "/Documents")}));
  ::unlink((h + "/.config/user-dirs.dirs").c_str());
  // Nobody opens the other end for writing, so a blocking open would hang the test here.
  ASSERT_EQ(::mkfifo((h + "/.config/user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(str(linuxFolders(src_)), str({uf("eve", "documents", h + "/Documents")}));
}

TEST(FinishTest, SortsDropsRepeatsAndKeepsFourHundred) {
  // Six entries, one of them repeated, leave five.
  auto got = finish({uf("bob", "downloads", "/b/d"), uf("ana", "pictures", "/a2/p"), uf("Ana", "desktop", "/a1/e"),
                     uf("ana", "documents", "/a2/d"), uf("bob", "downloads", "/b/d"), uf("Ana", "documents", "/a1/d")});
  EXPECT_EQ(str(got),
            str({uf("Ana", "documents", "/a1/d"), uf("Ana", "desktop", "/a1/e"), uf("ana", "documents", "/a2/d"),
                 uf("ana", "pictures", "/a2/p"), uf("bob", "downloads", "/b/d")}));
  std::vector<api::UserFolder> many;
  // The names run from u1000 to u1499, all with four digits, so text order is number order and the
  // first 400 end at u1399.
  for (int i = 0; i < 500; ++i) many.push_back(uf("u" + std::to_string(1000 + i), "documents", "/x"));
  got = finish(many);
  ASSERT_EQ(got.size(), 400u);
  EXPECT_EQ(got.back().User, "u1399");
}

}  // namespace
}  // namespace velmora::browse
