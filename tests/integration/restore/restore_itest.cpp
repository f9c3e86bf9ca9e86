// Restores end to end: a tree backed up by the built agent into S3 storage
// over TLS is brought back by restore jobs through the fake API, with the
// real restic.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/files.h"
#include "diskspace/diskspace.h"
#include "restrict/restrict.h"
#include "tests/integration/jobs/jobtest.h"
#include "tests/support/localuser.h"
#include "tests/support/requirelab.h"
#include "tests/support/treefiles.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using itest::Json;

// Gives the permission bits together with setuid, setgid and sticky. The struct starts zeroed, so
// a path that cannot be read yields 0, which matches none of the modes the tests expect.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Tests fill data() with makeTree() or write(), then startAndBackUp() launches the agent and fills
// snapshot_, restoreJob() builds a job around that id, and run() queues it and waits. restoreJob()
// reads snapshot_ when called, so the backup has to come first unless the test sets the id itself.
class RestoreTest : public itest::JobTest {
 protected:
  void write(const std::string& rel, const std::string& bytes) {
    fs::path p = fs::path(data()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // A small tree with blanks and letters beyond ASCII in its names.
  void makeTree() {
    write("informe anual.txt", "Informe anual.\nTodo en orden.\n");
    write("año 2024/niño ñandú.txt", "contenido con eñes\n");
    // 300 << 10 is 307200 bytes, nearly the whole size of the tree; the first test uses the same
    // figure as its lower limit for bytesProcessed.
    write("sub/a.bin", testing::randomBytes(300 << 10, 1));
    write("sub/más hondo/b.txt", "b\n");
    write("otra/c.txt", "c original\n");
  }

  // Starts the agent and has it back up data(); false when no snapshot came of it.
  bool startAndBackUp() {
    agent_ = startAgent();
    api_->addJob(backupJob("backup-1"));
    auto res = result("backup-1");
    EXPECT_TRUE(res) << agent_->log().text();
    // EXPECT_TRUE records the failure but goes on, and ASSERT_* cannot be used in a function that
    // returns bool, so this return is what keeps an empty result from being dereferenced.
    if (!res) return false;
    EXPECT_EQ((*res)["status"], "succeeded") << res->dump();
    snapshot_ = (*res)["snapshot"].value("resticSnapshotId", "");
    return !snapshot_.empty();
  }

  // A restore of the backed-up snapshot.
  Json restoreJob(const std::string& runId, Json target) const {
    return {{"kind", "restore"},
            {"runId", runId},
            {"jobId", "job-r"},
            {"repository", key()},
            {"resticSnapshotId", snapshot_},
            {"target", std::move(target)}};
  }
  // With no overwrite given the field is left out of the job altogether, so the agent applies its
  // own default instead of receiving an empty value.
  static Json intoFolder(const std::string& path, const std::string& overwrite = "") {
    Json t = {{"mode", "directory"}, {"path", path}};
    if (!overwrite.empty()) t["overwrite"] = overwrite;
    return t;
  }
  static Json originalPlaces() { return {{"mode", "original"}}; }

  // Hands the job to the agent and waits for its result.
  Json run(Json job) {
    // Copied out before the job is moved away on the next line, because the wait for the result
    // still needs the id.
    std::string runId = job["runId"];
    api_->addJob(std::move(job));
    auto res = result(runId);
    EXPECT_TRUE(res) << "no result for " << runId;
    // With no result the caller gets an empty object: its fields then read as null and the
    // caller's comparisons fail instead of the test crashing.
    return res.value_or(Json::object());
  }

  // Looks through the restic calls recorded so far, so a test that wants to see no restore must
  // ask before it runs one that is allowed.
  bool resticRestored() const { return resticCalls().find("restore ") != std::string::npos; }

  std::unique_ptr<testing::AgentProcess> agent_;
  std::string snapshot_;  // of data(), once backed up
};

TEST_F(RestoreTest, IntoANewPrivateFolderByteForByteAndOneSubfolderAlone) {
  makeTree();
  ASSERT_TRUE(startAndBackUp());

  // Neither restaurado nor nuevo exists yet, so the restore has to create both levels.
  const std::string target = dir_.file("restaurado/nuevo");
  Json res = run(restoreJob("r-1", intoFolder(target)));
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
  EXPECT_EQ(res["errors"], Json::array());
  EXPECT_GE(res["filesProcessed"].get<int64_t>(), 5);  // folders count too
  EXPECT_GE(res["bytesProcessed"].get<int64_t>(), 300 << 10);
  EXPECT_EQ(steps(events("r-1")), (std::vector<std::string>{"credentials", "restore", "report"}));
  EXPECT_EQ(modeOf(target), 0700u);
  auto original = testing::filesBelow(data());
  // Without this count, two empty listings would be equal and the comparison below would prove
  // nothing.
  ASSERT_EQ(original.size(), 5u);
  // Files land under the target with their full original path: if data() were /t/data and the
  // target /t/new, sub/a.bin would be at /t/new/t/data/sub/a.bin.
  EXPECT_EQ(testing::filesBelow(target + data()), original);
  auto done = agent_->log().waitFor("restauración terminada", 5s);
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["status"], "succeeded");

  // Only one subfolder, into a folder that exists already (its mode stays).
  const std::string sub = dir_.dir("solo-sub");
  ::chmod(sub.c_str(), 0750);
  Json only = restoreJob("r-2", intoFolder(sub));
  // Include paths are absolute, as the files were named when backed up, not relative to data() or
  // to the target.
  only["include"] = {data() + "/sub"};
  res = run(only);
  EXPECT_EQ(res["status"], "succeeded") << res.dump();
  EXPECT_EQ(modeOf(sub), 0750u);
  std::map<std::string, std::string> wanted;
  // Keeps sub/a.bin and sub/más hondo/b.txt. Comparing whole maps also catches a file from outside
  // sub that came back by mistake.
  for (const auto& [rel, bytes] : original)
    if (rel.starts_with("sub/")) wanted[rel] = bytes;
  EXPECT_EQ(testing::filesBelow(sub + data()), wanted);
  stop(*agent_);
}

TEST_F(RestoreTest, OriginalModeBringsFilesBackToTheirOwnPlaces) {
  makeTree();
  ASSERT_TRUE(startAndBackUp());
  auto original = testing::filesBelow(data());

  fs::remove(data() + "/sub/a.bin");
  fs::remove_all(data() + "/año 2024");
  write("informe anual.txt", "cambiado\n");
  write("otra/c.txt", "c cambiado\n");
  write("sub/nuevo.txt", "nuevo\n");
  std::ofstream(dir_.file("fuera.txt")) << "fuera";

  Json some = restoreJob("r-1", originalPlaces());
  // otra is left out on purpose, so its changed file shows whether the restore keeps to the
  // include paths.
  some["include"] = {data() + "/sub", data() + "/informe anual.txt", data() + "/año 2024"};
  Json res = run(some);
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
  auto now = testing::filesBelow(data());
  // Indexing the map gives an empty string for a file that is missing, which differs from the
  // original bytes, so a file that did not come back fails here too.
  EXPECT_EQ(now["sub/a.bin"], original["sub/a.bin"]);
  EXPECT_EQ(now["año 2024/niño ñandú.txt"], original["año 2024/niño ñandú.txt"]);
  EXPECT_EQ(now["informe anual.txt"], original["informe anual.txt"]);
  EXPECT_EQ(now["otra/c.txt"], "c cambiado\n");  // outside the include paths
  EXPECT_EQ(now["sub/nuevo.txt"], "nuevo\n");    // not in the snapshot: left alone
  EXPECT_EQ(*readFile(dir_.file("fuera.txt")), "fuera");

  // Without include paths the whole snapshot comes back.
  res = run(restoreJob("r-2", originalPlaces()));
  EXPECT_EQ(res["status"], "succeeded") << res.dump();
  now = testing::filesBelow(data());
  // Dropped from the listing, not from the disk: the full restore leaves this extra file in place
  // as well, and the rest must equal the original tree.
  now.erase("sub/nuevo.txt");
  EXPECT_EQ(now, original);
  stop(*agent_);
}

TEST_F(RestoreTest, TargetsInRestrictedFoldersAreRefusedBeforeResticStarts) {
  makeTree();
  const std::string secret = dir_.dir("secreto");
  const std::string state = dir_.file("state");
  fs::create_directory_symlink(secret, dir_.file("atajo"));
  ASSERT_TRUE(startAndBackUp());

  // folder is the one the refusal must name. For the link it is the real folder behind it,
  // although the target's own text never mentions that folder.
  struct Case {
    std::string name, target, folder;
  } cases[] = {
      {"inside a restricted folder", secret + "/x", secret},
      {"inside the state folder", state + "/x", state},
      {"through a link into a restricted folder", dir_.file("atajo/nuevo"), secret},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json job = restoreJob("refused-" + std::to_string(++n), intoFolder(c.target));
    // Only secret is listed here, so the refusal in the second case comes from the agent's
    // protection of its own state folder.
    job["restrictedPaths"] = {secret};
    Json res = run(job);
    std::string text = restrict ::Conflict{c.target, c.folder, false}.text();
    EXPECT_EQ(res["status"], "failed");
    EXPECT_EQ(res["errors"], Json::array({text}));
    // The same message is logged once per case, so the error text is compared as well to tell this
    // case's line from those of earlier rounds.
    auto warned = agent_->log().waitForLine(
        [&](const std::string& line) {
          auto l = testing::parseLogLine(line);
          return l && l->value("msg", "") == "restauración rechazada: escribiría en una carpeta restringida" &&
                 l->value("error", "") == text;
        },
        5s);
    EXPECT_TRUE(warned) << agent_->log().text();
    EXPECT_FALSE(fs::exists(c.target));
  }
  EXPECT_TRUE(fs::is_empty(secret));
  // Has to stand before the allowed job below, whose restore would be found among the calls.
  EXPECT_FALSE(resticRestored()) << resticCalls();

  // The state folder's "restore" subfolder is the one place allowed there.
  Json allowed = restoreJob("allowed", intoFolder(state + "/restore/r1"));
  allowed["restrictedPaths"] = {secret};
  Json res = run(allowed);
  EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
  EXPECT_EQ(testing::filesBelow(state + "/restore/r1" + data()), testing::filesBelow(data()));
  stop(*agent_);
}

TEST_F(RestoreTest, NotEnoughSpaceFailsUnlessTheRiskWasAccepted) {
  makeTree();
  ASSERT_TRUE(startAndBackUp());
  const std::string target = dir_.file("grande");
  // Asks for a single byte just to learn which volume holds the target, since the refusal names
  // the volume and not the folder.
  auto volume = diskspace::Check({{target, 1}});
  ASSERT_TRUE(volume) << volume.error().text();

  Json job = restoreJob("r-1", intoFolder(target));
  // 1 << 62 bytes divided by 1 << 50 is 4096, the "4096 PB" expected in the message. The cast is
  // needed because the shift would overflow a plain int.
  job["requiredSpace"] = {{{"path", target}, {"bytes", int64_t(1) << 62}}};
  Json res = run(job);
  EXPECT_EQ(res["status"], "failed");
  ASSERT_EQ(res["errors"].size(), 1u) << res.dump();
  std::string text = res["errors"][0];
  EXPECT_TRUE(text.starts_with("Espacio insuficiente en " + (*volume)[0].Path + ": hacen falta 4096 PB, hay ")) << text;
  EXPECT_TRUE(text.ends_with(" libres")) << text;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(resticRestored());
  auto measured = agent_->log().waitFor("espacio libre del volumen de destino", 5s);
  ASSERT_TRUE(measured);
  EXPECT_EQ((*measured)["volume"], (*volume)[0].Path);
  EXPECT_EQ((*measured)["required"], int64_t(1) << 62);

  // The same job goes out under a new id with its space requirement unchanged, so accepting the
  // risk is the one thing that can alter the outcome.
  job["runId"] = "r-2";
  job["acceptInsufficientSpace"] = true;
  res = run(job);
  EXPECT_EQ(res["status"], "succeeded") << res.dump();
  EXPECT_EQ(testing::filesBelow(target + data()), testing::filesBelow(data()));
  auto accepted =
      agent_->log().waitFor("no alcanza el espacio libre, pero quien pidió la restauración aceptó el riesgo", 5s);
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)["volumes"], Json::array({text}));
  stop(*agent_);
}

TEST_F(RestoreTest, ASnapshotOfARepositoryThatIsGoneFails) {
  agent_ = startAgent();
  Json job = restoreJob("r-1", intoFolder(dir_.file("destino")));
  // No backup ran in this test, so snapshot_ is empty and both the id and the repository are set
  // by hand.
  job["resticSnapshotId"] = "0123abcd";
  job["repository"] = "agents/agt_que_ya_no_existe";
  Json res = run(job);
  EXPECT_EQ(res["status"], "failed");
  EXPECT_EQ(res["errors"],
            Json::array({"el repositorio agents/agt_que_ya_no_existe del snapshot ya no existe en el bucket"}))
      << agent_->log().text();
  EXPECT_FALSE(fs::exists(dir_.file("state/restic-locks.json")));
  stop(*agent_);
}

TEST_F(RestoreTest, CancelledByTheApiReleasesTheRepository) {
  write("grande.bin", testing::randomBytes(8 << 20, 2));
  ASSERT_TRUE(startAndBackUp());
  Json job = restoreJob("r-1", intoFolder(dir_.file("lento")));
  job["downloadLimitKiBps"] = 256;  // about 30 s for the whole file
  // Queued directly because run() would block until the result, and the cancellation has to arrive
  // in between.
  api_->addJob(job);
  ASSERT_TRUE(api_->waitFor(
      [&](const std::vector<lab::ServerRequest>&) {
        // Cancelling waits until restic was called, the agent's lock record is on disk and the
        // lock object is in the bucket. Any earlier, the checks below that both are gone could
        // pass without anything having been released.
        return resticRestored() && fs::exists(dir_.file("state/restic-locks.json")) &&
               !s3_->objects(key() + "/locks/").empty();
      },
      60s))
      << agent_->log().text();
  api_->cancelRun("r-1");
  auto res = result("r-1", 60s);
  ASSERT_TRUE(res) << agent_->log().text();
  EXPECT_EQ((*res)["status"], "cancelled") << res->dump();
  EXPECT_EQ((*res)["errors"], Json::array());
  EXPECT_FALSE(fs::exists(dir_.file("state/restic-locks.json")));
  EXPECT_TRUE(s3_->objects(key() + "/locks/").empty());
  EXPECT_TRUE(agent_->log().waitFor("job cancelado a pedido de la api", 5s));
  stop(*agent_);
}

// A file the restore cannot touch: immutable, which even root must undo first.
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) { ok_ = set(true); }
  // An immutable file cannot be deleted, so the flag must go before the fixture removes its
  // temporary folder. A local object in the test body is destroyed before the fixture's members,
  // which gives that order.
  ~Immutable() { std::ignore = set(false); }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) const {
    // Read access is enough for these ioctls, and an immutable file could not be opened for
    // writing when the flag has to be cleared.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // FS_IOC_SETFLAGS replaces the whole set, so the current flags are read first and one bit is
    // changed. If the read fails, nothing is written.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::string path_;
  bool ok_ = false;
};

TEST_F(RestoreTest, AFileThatCannotBeWrittenMakesItPartial) {
  makeTree();
  ASSERT_TRUE(startAndBackUp());
  const std::string target = dir_.dir("parcial");
  // Exactly where the restore would put b.txt: the target followed by the file's full original
  // path.
  const std::string stuck = target + data() + "/sub/más hondo/b.txt";
  fs::create_directories(fs::path(stuck).parent_path());
  std::ofstream(stuck) << "viejo\n";
  Immutable pinned(stuck);
  if (!pinned.ok()) GTEST_SKIP() << "this file system has no immutable files";

  // With "always" restic has to try to replace the existing b.txt, and that is the write the flag
  // makes fail.
  Json res = run(restoreJob("r-1", intoFolder(target, "always")));
  EXPECT_EQ(res["status"], "partial") << res.dump() << agent_->log().text();
  ASSERT_GE(res["errors"].size(), 1u);
  for (const auto& e : res["errors"]) {
    std::string text = e;
    EXPECT_LE(text.size(), 2000u);
    EXPECT_NE(text.find("b.txt"), std::string::npos) << text;
    EXPECT_EQ(text.find("/proc/"), std::string::npos) << text;  // the folder by the name people know
  }
  // One file that fails must not keep the others from being restored.
  EXPECT_EQ(*readFile(target + data() + "/sub/a.bin"), *readFile(data() + "/sub/a.bin"));
  stop(*agent_);
}

// A local user owns the folder u above the folder a that restores write
// below. They wait for restic's command line to show in /proc (all the
// agent's checks are done by then), rename a and put a link to a restricted
// folder in its place: restic must still write into the folder that was
// checked. VELMORA_SWAP_ATTEMPTS repeats each case, for a stress run.
TEST_F(RestoreTest, AFolderSwappedForALinkWhileResticRunsLetsNothingIntoARestrictedFolder) {
  REQUIRE_LAB(testing::localUserUnavailable());
  ::chmod(dir_.path().c_str(), 0755);
  // The local user is given u alone. That is enough to rename a and to put a link in its place,
  // since both change entries of u and not a itself.
  const std::string u = dir_.file("u"), a = u + "/a", moved = u + "/movida", secret = dir_.dir("secreto");
  const std::string tree = a + "/datos";
  fs::create_directories(tree + "/sub");
  std::ofstream(tree + "/sub/informe.txt") << "informe\n";
  std::ofstream(tree + "/otro.txt") << "otro\n";
  ::chown(u.c_str(), testing::kNobody, testing::kNobody);
  agent_ = startAgent();
  Json backup = backupJob("backup-1");
  backup["policy"]["paths"] = {tree};
  Json done = run(backup);
  ASSERT_EQ(done["status"], "succeeded") << done.dump();
  snapshot_ = done["snapshot"].value("resticSnapshotId", "");

  // Only this test's restic: other restores may run on the machine.
  const std::string script = "until grep -lsz '^restore$' /proc/[0-9]*/cmdline | xargs -r grep -lsz '^" + snapshot_ +
                             "' | grep -q .; do :; done; mv " + a + " " + moved + " && ln -s " + secret + " " + a;
  // Arguments in /proc cmdline files are separated by NUL, and grep -z treats each as a line: the
  // first grep wants an argument that is exactly "restore", the second one that starts with this
  // snapshot's id. The loop spins without sleeping so that the swap comes as early in the restore
  // as possible.
  const char* program = script.c_str();
  struct Case {
    std::string name;
    Json target;
    std::vector<std::string> include;
    std::string lands;  // where the restored file must be, after the swap
  } cases[] = {
      {"into a folder", intoFolder(a + "/destino"), {}, moved + "/destino" + tree + "/sub/informe.txt"},
      {"to the files' own places", originalPlaces(), {tree + "/sub"}, moved + "/datos/sub/informe.txt"},
  };
  // Unset means one attempt per case and "20" means twenty; "0" or text that is not a number also
  // gives one, through std::max.
  const char* attempts = std::getenv("VELMORA_SWAP_ATTEMPTS");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < (attempts ? std::max(1, std::atoi(attempts)) : 1); ++i) {
      // Both possible results of an earlier attempt are removed, so a file found at c.lands
      // afterwards was written by this one.
      fs::remove(tree + "/sub/informe.txt");
      fs::remove_all(a + "/destino");
      Json job = restoreJob("swap-" + std::to_string(++n), c.target);
      job["restrictedPaths"] = {secret};
      if (!c.include.empty()) job["include"] = c.include;
      // Started before the job is queued, so that it is already watching when restic appears.
      testing::LocalUserLoop attacker([program] { ::execl("/bin/sh", "sh", "-c", program, nullptr); });
      Json res = run(job);
      // If a is still a real folder, the swap never happened and an empty secret folder would
      // prove nothing.
      ASSERT_TRUE(fs::is_symlink(a)) << "restic ended before the swap";
      EXPECT_EQ(res["status"], "succeeded") << res.dump() << agent_->log().text();
      ASSERT_TRUE(fs::is_empty(secret)) << "attempt " << i << ": " << testing::filesBelow(secret).size() << " files";
      auto landed = readFile(c.lands);
      EXPECT_TRUE(landed && *landed == "informe\n") << c.lands;
      // As it was, for the next attempt.
      fs::remove(a);
      // The link had to go first: a folder cannot be renamed over a symbolic link.
      fs::rename(moved, a);
    }
  }
  stop(*agent_);
}

}  // namespace
}  // namespace velmora
