/*
 * Runs the checker with the POSIX rules and the real resolver against directories, symbolic links
 * and a bind mount made on disk. The fixture builds the tree for each test, and the tests feed
 * tables of cases to runCases, which compares both the conflict's fields and its text. Expected
 * paths are spelled as the caller gave them, even where the match was made through the resolved
 * name.
 */
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/format.h"
#include "restrict/checkcases_test.h"
#include "restrict/restrict.h"
#include "tests/support/tempdir.h"

namespace velmora::restrict {
namespace {

namespace fs = std::filesystem;

// A real tree: a restricted folder with an exception, links into both, and
// a folder whose name only differs in case.
class PosixChecker : public ::testing::Test {
 protected:
  // The members are initialised before this body runs, so at can already use tmp.
  PosixChecker() {
    fs::create_directories(at("restringida/permitida"));
    fs::create_directories(at("datos"));
    // Stays a separate directory from restringida where the file system distinguishes case, which
    // the case-sensitivity check below relies on.
    fs::create_directories(at("Restringida"));
    fs::create_directory_symlink(at("restringida"), at("enlace"));
    fs::create_directory_symlink(at("restringida/permitida"), at("enlace-permitido"));
  }
  std::string at(const std::string& rel) const { return tmp.file(rel); }
  // The exception lies inside the folder, so a path below it matches both and is allowed by the
  // exception.
  std::vector<Folder> restricted() const { return {{at("restringida"), {at("restringida/permitida")}}}; }

  testing::TempDir tmp{"velmora-restrict"};
  checker real{posixRules(), resolve};
};

TEST_F(PosixChecker, LinuxRulesLinksAndExceptions) {
  const std::string r = at("restringida");
  // Has to match the message in check exactly, since expectOutcome compares the whole text.
  auto notAbsolute = [](const std::string& p) {
    return format("la ruta %q no es una ruta absoluta de este servidor", p);
  };
  // For enlace/nueva/sub the resolver fails twice, then answers for enlace, giving
  // restringida/nueva/sub as the second form. In "/..x/.//y/" just "." and the empty names are
  // dropped; "..x" is an ordinary name. The backslash case passes because climbs splits at "/"
  // alone here, leaving one name that is not "..".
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
  // The mount point has to exist before the bind is made.
  fs::create_directories(at("montada"));
  if (::mount(at("restringida").c_str(), at("montada").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  // Declared after the mount has succeeded, so a skipped test unmounts nothing. Its destructor
  // runs when the test body ends, before the fixture destroys tmp.
  struct Unmount {
    std::string path;
    // MNT_DETACH takes the mount out of the tree even if something still has it open.
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{at("montada")};
  const std::string r = at("restringida");
  // With montada as the configured folder, its resolved form is restringida, which leads the path
  // r/y; the conflict still names montada.
  runCases(real, {
                     {"through the bind", restricted(), {at("montada/x")}, inside(at("montada/x"), r)},
                     {"the bind as the folder", {{at("montada"), {}}}, {r + "/y"}, inside(r + "/y", at("montada"))},
                     {"the exception through the bind", restricted(), {at("montada/permitida/z")}, allowed()},
                 });
}

}  // namespace
}  // namespace velmora::restrict
