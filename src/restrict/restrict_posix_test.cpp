/*
 * Runs the path checker and the held folders against real trees in a temporary folder, with real
 * links, owners, modes and mounts. The PosixChecker tests send tables of paths through runCases to
 * a checker built on the POSIX rules and the system resolver. The Held tests build a tree, call
 * the functions of held.h, and then look at the disk to see what was made, moved or left alone.
 * Tests that give files to another user ask REQUIRE_LAB first, since chown needs the privilege to
 * do so.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "restrict/checkcases_test.h"
#include "restrict/held.h"
#include "restrict/restrict.h"
#include "tests/support/localuser.h"
#include "tests/support/requirelab.h"
#include "tests/support/tempdir.h"

namespace velmora::restrict {
namespace {

namespace fs = std::filesystem;

// A real tree: a restricted folder with an exception, links into both, and
// a folder whose name only differs in case.
class PosixChecker : public ::testing::Test {
 protected:
  PosixChecker() {
    fs::create_directories(at("restringida/permitida"));
    fs::create_directories(at("datos"));
    fs::create_directories(at("Restringida"));
    fs::create_directory_symlink(at("restringida"), at("enlace"));
    fs::create_directory_symlink(at("restringida/permitida"), at("enlace-permitido"));
  }
  std::string at(const std::string& rel) const { return tmp.file(rel); }
  std::vector<Folder> restricted() const { return {{at("restringida"), {at("restringida/permitida")}}}; }

  testing::TempDir tmp{"velmora-restrict"};
  checker real{posixRules(), resolve};
};

TEST_F(PosixChecker, LinuxRulesLinksAndExceptions) {
  const std::string r = at("restringida");
  auto notAbsolute = [](const std::string& p) {
    return format("la ruta %q no es una ruta absoluta de este servidor", p);
  };
  // A conflict names the path as written and the folder as configured, even when it was the
  // resolved forms that met: enlace/nueva/sub resolves to restringida/nueva/sub yet is reported as
  // enlace/nueva/sub. restringida2 and Restringida pass because whole components are compared
  // exactly, and ..x because only a component that is exactly `..` climbs.
  runCases(real, {
                     {"the folder itself", restricted(), {r}, inside(r, r)},
                     {"inside, not yet made", restricted(), {r + "/nueva/sub"}, inside(r + "/nueva/sub", r)},
                     {"doubled and dot names", restricted(), {at("datos") + "/..x/.//y/"}, allowed()},
                     {"inside the exception", restricted(), {r + "/permitida/x"}, allowed()},
                     {"a link into the folder", restricted(), {at("enlace/x")}, inside(at("enlace/x"), r)},
                     {"not yet below a link", restricted(), {at("enlace/nueva/sub")},
                      inside(at("enlace/nueva/sub"), r)},
                     {"a link into the exception", restricted(), {at("enlace-permitido/x")}, allowed()},
                     {"the parent contains it", restricted(), {tmp.path()}, contains(tmp.path(), r)},
                     {"elsewhere", restricted(), {at("datos/x"), at("restringida2")}, allowed()},
                     {"names are case-sensitive", restricted(), {at("Restringida/x")}, allowed()},
                     {"a folder named through a link", {{at("enlace"), {}}}, {r + "/x"}, inside(r + "/x", at("enlace"))},
                     {"dot-dot", restricted(), {at("datos/../restringida")},
                      refused(format("la ruta %q tiene `..`: indicá la ruta sin ellos", at("datos/../restringida")))},
                     {"a backslash is part of a name", restricted(), {at("datos/a\\..\\b")}, allowed()},
                     {"relative", restricted(), {"datos/x"}, refused(notAbsolute("datos/x"))},
                     {"the root alone is ignored", {{"/", {}}}, {at("datos")}, allowed()},
                     {"rules apply with the root ignored", {{"/", {}}}, {"x"}, refused(notAbsolute("x"))},
                 });
}

// A bind mount gives a folder a second name that no link reveals; it needs
// the right to mount, which containers often lack.
TEST_F(PosixChecker, ABindMountIsNoWayAround) {
  fs::create_directories(at("montada"));
  if (::mount(at("restringida").c_str(), at("montada").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  // Its destructor detaches the mount when the test body ends, also after a failed assertion, and
  // so before the fixture and its tmp are destroyed.
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{at("montada")};
  const std::string r = at("restringida");
  // realpath leaves montada as it is; resolve then maps it through the mount table to restringida,
  // and the names below it are put back.
  runCases(real, {
                     {"through the bind", restricted(), {at("montada/x")}, inside(at("montada/x"), r)},
                     {"the bind as the folder", {{at("montada"), {}}}, {r + "/y"}, inside(r + "/y", at("montada"))},
                     {"the exception through the bind", restricted(), {at("montada/permitida/z")}, allowed()},
                 });
}

// Uses lstat, so that a link standing where a folder is expected shows its own mode and owner, not
// its target's.
struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// A file of someone else, as the agent must never change it.
class Victim {
 public:
  explicit Victim(std::string path) : path_(std::move(path)) {
    std::ofstream(path_) << "no tocar";
    ::chown(path_.c_str(), testing::kNobody, testing::kNobody);
    ::chmod(path_.c_str(), 0644);
  }
  bool intact() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && st.st_uid == testing::kNobody && (st.st_mode & 07777) == 0644;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Held, MakesFoldersWithoutFollowingLinksAndChangesNothingThatExists) {
  REQUIRE_LAB(testing::localUserUnavailable());
  testing::TempDir tmp{"velmora-held"};
  Victim victim(tmp.file("ajeno"));
  fs::create_directories(tmp.file("existente"));
  ::chmod(tmp.file("existente").c_str(), 0755);
  fs::create_symlink(victim.path(), tmp.file("a-un-archivo"));
  fs::create_symlink(tmp.file("no-existe"), tmp.file("colgante"));
  fs::create_directory_symlink(tmp.file("existente"), tmp.file("a-una-carpeta"));

  // nueva and sub are made on the way with mode 0755, which the umask may narrow, so the 0755
  // expected below needs a umask such as 022. destino gets exactly 0700 through fchmod, whatever
  // the umask.
  auto made = Held::make(tmp.file("nueva/sub/destino"));
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(statOf(tmp.file("nueva/sub/destino")).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(tmp.file("nueva/sub/destino")).st_uid, ::geteuid());
  EXPECT_EQ(statOf(tmp.file("nueva/sub")).st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::equivalent(made->path(), tmp.file("nueva/sub/destino")));
  EXPECT_EQ(*made->where(), tmp.file("nueva/sub/destino"));
  EXPECT_TRUE(made->ours());

  // A folder found in place is held without passing through adoptNew, so its 0755 stays; the
  // trailing slash is gone once the path is a form.
  auto existing = Held::make(tmp.file("existente/"));
  ASSERT_TRUE(existing) << existing.error().text();
  EXPECT_EQ(statOf(tmp.file("existente")).st_mode & 07777, 0755u);

  auto notAFolder = [](const std::string& p) { return p + " existe y no es una carpeta"; };
  struct Case {
    std::string path, text;
  } refused[] = {
      {victim.path(), notAFolder(victim.path())},
      {tmp.file("a-un-archivo"), notAFolder(tmp.file("a-un-archivo"))},
      {tmp.file("a-un-archivo/"), notAFolder(tmp.file("a-un-archivo/"))},
      {tmp.file("colgante"), notAFolder(tmp.file("colgante"))},
      {tmp.file("a-una-carpeta"), notAFolder(tmp.file("a-una-carpeta"))},
  };
  // The last name is opened with O_NOFOLLOW, so even a link to a real folder is turned down, and
  // the dangling one is refused before mkdirat is tried. The message keeps the path as given,
  // slash included.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto got = Held::make(c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
  }
  // ajeno is a file above the last name: deepestExisting stops on it with ENOTDIR, since only
  // ENOENT makes it climb, so the error names ajeno and not sub.
  auto below = Held::make(tmp.file("ajeno/sub"));
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().text().starts_with("open " + victim.path() + ": ")) << below.error().text();
  EXPECT_TRUE(victim.intact());
  EXPECT_FALSE(fs::exists(tmp.file("no-existe")));

  // The place is asked about before anything is made.
  std::string asked;
  // Links above the last name are followed: a-una-carpeta leads to existente, where() names that,
  // and the missing nueva and x are appended to give existente/nueva/x. The error returned then
  // ends make before its first mkdirat.
  auto stopped = Held::make(tmp.file("a-una-carpeta/nueva/x"), [&](const std::string& place) {
    asked = place;
    return Error("no");
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(asked, tmp.file("existente/nueva/x"));
  EXPECT_FALSE(fs::exists(tmp.file("existente/nueva")));
}

// Someone who may rename a folder above the held one changes where it is,
// never what its name leads to.
TEST(Held, ItsNameLeadsToItWhateverIsRenamedAbove) {
  testing::TempDir tmp{"velmora-held"};
  fs::create_directories(tmp.file("u/a/destino"));
  fs::create_directories(tmp.file("secreto"));
  auto held = Held::open(tmp.file("u/a/destino"));
  ASSERT_TRUE(held) << held.error().text();
  fs::rename(tmp.file("u/a"), tmp.file("u/movida"));
  // The old route now goes through secreto. The write below uses held->path(), which ends in a
  // slash, and reaches destino under u/movida.
  fs::create_directory_symlink(tmp.file("secreto"), tmp.file("u/a"));
  std::ofstream(held->path() + "x") << "datos";
  EXPECT_TRUE(fs::exists(tmp.file("u/movida/destino/x")));
  EXPECT_TRUE(fs::is_empty(tmp.file("secreto")));
  EXPECT_FALSE(held->ours());  // others may enter it
  EXPECT_EQ(*held->where(), tmp.file("u/movida/destino"));

  // Emptied where it is, links inside taken away and not followed.
  std::ofstream(tmp.file("secreto/dato")) << "dato";
  fs::create_directories(held->path() + "sub/más");
  std::ofstream(held->path() + "sub/más/y") << "y";
  fs::create_directory_symlink(tmp.file("secreto"), held->path() + "sub/enlace");
  // An Error is true when it holds one, so false means clear succeeded. It unlinks enlace as a
  // name and goes down only into real folders, sub and then más.
  ASSERT_FALSE(held->clear());
  EXPECT_TRUE(fs::is_empty(tmp.file("u/movida/destino")));
  EXPECT_TRUE(fs::exists(tmp.file("secreto/dato")));

  fs::remove_all(tmp.file("u/movida"));
  // The descriptor outlives the folder, but the link count is then zero and where() returns an
  // error. The second where() is evaluated only if the expectation fails.
  EXPECT_FALSE(held->where()) << *held->where();
}

// Where a restore to the files' own places is held: the deepest existing
// folder above a path, raised while only root can change the way to it.
TEST(Held, AnchorsStopWhereSomeoneElseCouldChangeTheWay) {
  REQUIRE_LAB(testing::localUserUnavailable());
  testing::TempDir tmp{"velmora-held"};
  fs::create_directories(tmp.file("raiz/sub"));
  fs::create_directories(tmp.file("casa/docs"));
  fs::create_directories(tmp.file("pegajosa/propia"));
  fs::create_directories(tmp.file("pegajosa/ajena"));
  fs::create_directory_symlink(tmp.file("raiz"), tmp.file("enlace"));
  ::chown(tmp.file("casa").c_str(), testing::kNobody, testing::kNobody);
  ::chown(tmp.file("pegajosa/ajena").c_str(), testing::kNobody, testing::kNobody);
  ::chmod(tmp.file("pegajosa").c_str(), 01777);
  // The folders above the test's own are root's: everything from "/" is one way.
  ASSERT_EQ(anchor(tmp.file("raiz/sub")), "/") << "a folder above " << tmp.path() << " is not root's alone";
  // anchor goes up one name at a time. From enlace/sub the parent is raiz, which is root's, so it
  // moves to enlace; lstat shows a link there and it stops. From pegajosa/propia it reaches "/",
  // since in a sticky folder root's own entry counts as fixed, while ajena, another user's, stops
  // at once.
  struct Case {
    std::string path;
    // False starts at the folder above path, true at path itself: casa/docs gives casa or
    // casa/docs, and with it a different anchor.
    bool within;
    std::string deepest, anchor;
    bool others;  // someone else can change names in the deepest folder
  } cases[] = {
      {tmp.file("raiz/sub/nueva/x"), false, tmp.file("raiz/sub"), "/", false},
      {tmp.file("casa/docs/x"), false, tmp.file("casa/docs"), tmp.file("casa/docs"), false},
      {tmp.file("casa/docs"), true, tmp.file("casa/docs"), tmp.file("casa/docs"), false},
      // casa itself is root's to replace: the way to it is safe.
      {tmp.file("casa/docs"), false, tmp.file("casa"), "/", true},
      {tmp.file("casa/no/existe"), false, tmp.file("casa"), "/", true},
      {tmp.file("enlace/sub/x"), false, tmp.file("enlace/sub"), tmp.file("enlace"), false},
      {tmp.file("pegajosa/propia/x"), false, tmp.file("pegajosa/propia"), "/", false},
      {tmp.file("pegajosa/ajena/x"), false, tmp.file("pegajosa/ajena"), tmp.file("pegajosa/ajena"), true},
      {tmp.file("pegajosa/nueva/x"), false, tmp.file("pegajosa"), "/", true},
      {"/", false, "/", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // anchor is given the deepest existing folder because a missing name would stop it at once.
    // othersCanChange judges that folder, not its anchor: casa gives true although its anchor is
    // "/".
    std::string deepest = deepestFolder(c.path, c.within);
    EXPECT_EQ(deepest, c.deepest);
    EXPECT_EQ(anchor(deepest), c.anchor);
    EXPECT_EQ(othersCanChange(deepest), c.others);
  }
}

}  // namespace
}  // namespace velmora::restrict
