#include "browse/folders.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "browse/browse.h"
#include "browse/listings_test.h"
#include "tests/support/tempdir.h"

namespace velmora::browse {
namespace {

using testing::TempDir;

void touch(const std::string& path, const std::string& data = "") { std::ofstream(path) << data; }

class FoldersTest : public ::testing::Test {
 protected:
  TempDir tmp_{"velmora-browse"};
  Mounts none_;
};

TEST_F(FoldersTest, FifteenHundredFoldersGiveTheFirstThousandSorted) {
  std::string root = tmp_.dir("many");
  for (int i = 0; i < 1500; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%04d", 1499 - i);
    ASSERT_EQ(::mkdir((root + "/" + name).c_str(), 0755), 0);
  }
  auto out = listFolder(request(root), none_);
  ASSERT_FALSE(out.Error);
  EXPECT_TRUE(out.Truncated);
  auto got = names(out);
  ASSERT_EQ(got.size(), 1000u);
  EXPECT_EQ(got.front(), "d0000");
  EXPECT_EQ(got.back(), "d0999");
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // Empty subfolders are probed.
  EXPECT_EQ(out.Entries->front().HasChildren, std::optional<bool>(false));
}

TEST_F(FoldersTest, FoldersComeFirstThenNamesWithoutCaseThenExact) {
  std::string root = tmp_.dir("order");
  for (const char* f : {"b", "A", "a"}) touch(root + "/" + f, "hola");
  tmp_.dir("order/Z");
  touch(root + "/Z/inner");

  auto out = listFolder(request(root, true), none_);
  ASSERT_FALSE(out.Error);
  EXPECT_FALSE(out.Truncated);
  EXPECT_EQ(names(out), (std::vector<std::string>{"Z", "A", "a", "b"}));
  const auto* z = entry(out, "Z");
  EXPECT_EQ(z->Type, "dir");
  EXPECT_EQ(z->Path, root + "/Z");
  EXPECT_EQ(z->HasChildren, std::optional<bool>(true));  // with Files, a file counts
  const auto* b = entry(out, "b");
  EXPECT_EQ(b->Type, "file");
  EXPECT_EQ(b->Size, 4);
  EXPECT_TRUE(b->ModTime);
  EXPECT_FALSE(b->HasChildren);

  // Without Files, the folder holding only a file lists nothing and has no children.
  auto folders = listFolder(request(root), none_);
  EXPECT_EQ(names(folders), (std::vector<std::string>{"Z"}));
  EXPECT_EQ(entry(folders, "Z")->HasChildren, std::optional<bool>(false));
  auto inner = listFolder(request(root + "/Z"), none_);
  ASSERT_FALSE(inner.Error);
  ASSERT_TRUE(inner.Entries);
  EXPECT_TRUE(inner.Entries->empty());
}

TEST_F(FoldersTest, SpecialEntries) {
  std::string root = tmp_.dir("special");
  tmp_.dir("special/target/sub");
  ASSERT_EQ(::symlink((root + "/target").c_str(), (root + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("/no/such\xff", (root + "/dangling").c_str()), 0);
  tmp_.dir(
      "special/mal\xff\xfe"
      "nombre/sub");
  tmp_.dir("special/.oculta");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  Fd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sockPath = root + "/sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto out = listFolder(request(root, true), none_);
  ASSERT_FALSE(out.Error);
  EXPECT_EQ(names(out),
            (std::vector<std::string>{".oculta", "dangling", "link", "mal\uFFFDnombre", "target", "fifo", "sock"}));
  const auto* link = entry(out, "link");
  EXPECT_EQ(link->Type, "link");
  EXPECT_EQ(link->Target, root + "/target");
  EXPECT_FALSE(link->HasChildren);  // links are never probed
  EXPECT_EQ(entry(out, "dangling")->Target, "/no/such\uFFFD");

  const auto* bad = entry(out, "mal\uFFFDnombre");
  EXPECT_EQ(bad->Path, root + "/mal\uFFFDnombre");
  EXPECT_EQ(bad->Flags, (std::vector<std::string>{"invalid-name"}));
  EXPECT_FALSE(bad->HasChildren);

  EXPECT_EQ(entry(out, ".oculta")->Flags, (std::vector<std::string>{"hidden"}));
  EXPECT_EQ(entry(out, "fifo")->Type, "other");
  EXPECT_EQ(entry(out, "sock")->Type, "other");
  EXPECT_EQ(entry(out, "target")->HasChildren, std::optional<bool>(true));

  auto folders = listFolder(request(root), none_);
  EXPECT_EQ(names(folders), (std::vector<std::string>{".oculta", "dangling", "link", "mal\uFFFDnombre", "target"}));
}

TEST_F(FoldersTest, MountPointsAreFlaggedAndNotProbedThroughLinksToo) {
  std::string root = tmp_.dir("mnt");
  tmp_.dir("mnt/disk/x");
  tmp_.dir("mnt/share/x");
  tmp_.dir("mnt/plain/x");
  ASSERT_EQ(::symlink(root.c_str(), tmp_.file("via").c_str()), 0);
  tmp_.dir("links");
  ASSERT_EQ(::symlink("../via", tmp_.file("links/again").c_str()), 0);
  // The mount table names folders as the system resolves them.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(root.c_str(), nullptr), &std::free);
  ASSERT_TRUE(real);
  std::string at(real.get());
  Mounts mounts{{{at + "/disk", false, true}, {at + "/share", true, true}}};
  for (const std::string& path : {root, tmp_.file("via"), tmp_.file("links/again"), tmp_.file("links/again/")}) {
    SCOPED_TRACE(path);
    auto out = listFolder(request(path), mounts);
    ASSERT_FALSE(out.Error);
    EXPECT_EQ(out.Path, cleanPath(path));
    EXPECT_EQ(entry(out, "disk")->Path, cleanPath(path) + "/disk");
    EXPECT_EQ(entry(out, "disk")->Flags, (std::vector<std::string>{"mount"}));
    EXPECT_EQ(entry(out, "share")->Flags, (std::vector<std::string>{"mount", "network"}));
    EXPECT_FALSE(entry(out, "disk")->HasChildren);
    EXPECT_FALSE(entry(out, "share")->HasChildren);
    EXPECT_EQ(entry(out, "plain")->HasChildren, std::optional<bool>(true));
  }
}

TEST_F(FoldersTest, RequestsAnsweredWithCodes) {
  std::string root = tmp_.dir("codes");
  tmp_.dir("codes/y/z");
  touch(root + "/file");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path, wantPath, code, message;
  } cases[] = {
      {root + "/x/../y", root + "/y", "", ""},
      {root + "//y/./", root + "/y", "", ""},
      {"relativa/y", "relativa/y", "invalid_path", "la ruta tiene que ser absoluta"},
      {std::string("/a\0b", 4), std::string("/a\0b", 4), "invalid_path", "la ruta tiene que ser absoluta"},
      {root + "/file", root + "/file", "not_a_directory", "no es una carpeta"},
      {root + "/fifo", root + "/fifo", "not_a_directory", "no es una carpeta"},  // never opened: no wait
      {root + "/nada", root + "/nada", "not_found", "open " + root + "/nada: no such file or directory"},
      {root + "/file/x", root + "/file/x", "not_found", "open " + root + "/file/x: not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto out = listFolder(request(c.path), none_);
    EXPECT_EQ(out.Path, c.wantPath);
    ASSERT_TRUE(out.Entries);
    if (c.code.empty()) {
      EXPECT_FALSE(out.Error);
      EXPECT_EQ(names(out), (std::vector<std::string>{"z"}));
      continue;
    }
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Code, c.code);
    EXPECT_EQ(out.Error->Message, c.message);
    EXPECT_TRUE(out.Entries->empty());
  }
}

// Runs fn as an unprivileged user (the agent runs as root, whom nothing is
// refused): in a child process that drops to nobody when this one is root.
int asUnprivileged(const std::function<int()>& fn) {
  if (::geteuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(FoldersTest, FoldersThatMayNotBeReadAreFlaggedUnreadable) {
  std::string root = tmp_.dir("perm");
  tmp_.dir("perm/cerrada/sub");
  tmp_.dir("perm/abierta/sub");
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root + "/cerrada").c_str(), ::geteuid() == 0 ? 0700 : 0), 0);

  int rc = asUnprivileged([&] {
    auto out = listFolder(request(root), Mounts{});
    if (out.Error || names(out) != std::vector<std::string>{"abierta", "cerrada"}) return 1;
    const auto* closed = entry(out, "cerrada");
    if (closed->Flags != std::vector<std::string>{"unreadable"} || closed->HasChildren) return 2;
    if (entry(out, "abierta")->HasChildren != std::optional<bool>(true)) return 3;
    auto inside = listFolder(request(root + "/cerrada"), Mounts{});
    if (!inside.Error || inside.Error->Code != "permission_denied") return 4;
    return 0;
  });
  ::chmod((root + "/cerrada").c_str(), 0700);
  EXPECT_EQ(rc, 0) << "1 listing, 2 unreadable flag, 3 readable probe, 4 permission_denied";
}

TEST(MountsTest, RootsAreSlashAndTheDiskAndNetworkMounts) {
  TempDir tmp("velmora-roots");
  // Files bind-mounted from a disk, as a container gets /etc/hosts, are no roots.
  const std::string hosts = tmp.file("hosts"), folder = tmp.dir("carpeta");
  touch(hosts, "127.0.0.1 localhost\n");
  const std::string info = std::string() + "40 22 8:1 /var/lib/docker/containers/c1/hosts " + hosts +
                           " rw - ext4 /dev/sda1 rw\n" + "41 22 8:1 /srv/c1 " + folder + " rw - ext4 /dev/sda1 rw\n" +
                           "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                           "23 22 0:5 / /proc rw - proc proc rw\n"
                           "24 22 0:6 / /sys rw - sysfs sysfs rw\n"
                           "25 22 8:2 / /srv/datos\\040viejos rw - xfs /dev/sda2 rw\n"
                           "26 22 0:40 / /mnt/nas rw - nfs4 nas:/export rw\n"
                           "27 22 0:41 / /mnt/win rw - cifs //pc/c rw\n"
                           "28 22 0:42 / /var/lib/docker/overlay2/abc/merged rw - overlay overlay rw\n"
                           "29 22 0:43 / /run rw - tmpfs tmpfs rw\n"
                           "30 22 0:44 / /home/ana/remoto rw - fuse.sshfs ana@h: rw\n"
                           "31 22 7:1 / /snap/core/1 ro - squashfs /dev/loop1 ro\n"
                           "32 22 8:3 / /boot rw - ext4 /dev/sda3 rw\n";
  ASSERT_EQ(hosts.find(' '), std::string::npos);
  Mounts m = mountsFrom(info);
  auto out = listFolder(request(""), m);
  ASSERT_FALSE(out.Error);
  EXPECT_EQ(out.Path, "");
  EXPECT_FALSE(out.Truncated);
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& e : *out.Entries) {
    got.emplace_back(e.Path, e.Flags);
    EXPECT_EQ(e.Name, e.Path);
    EXPECT_EQ(e.Type, "dir");
    EXPECT_FALSE(e.HasChildren);
  }
  const std::vector<std::string> disk{"mount"}, network{"mount", "network"};
  std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"/", disk},           {"/boot", disk}, {"/home/ana/remoto", network}, {"/mnt/nas", network},
      {"/mnt/win", network}, {folder, disk},  {"/srv/datos viejos", disk}};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  // Every mount point, pseudo ones too, is flagged inside a listing.
  ASSERT_TRUE(m.find("/proc"));
  EXPECT_FALSE(m.find("/proc")->root);
  EXPECT_TRUE(m.find("/mnt/nas")->network);
  EXPECT_FALSE(m.find("/mnt"));
}

}  // namespace
}  // namespace velmora::browse
