/*
 * Runs Helper on real folders below a temporary directory, with the service manager, the log and
 * the clock replaced. The fixture builds a small installed tree, and helper() returns a Helper
 * whose pauses pass at once and add up in slept. The tests leave signal files by hand or through
 * Pending, call Run, and then check the error, the folders left on disk and the log.
 */
#include "uninstall/uninstall.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/support/loglines.h"
#include "tests/support/tempdir.h"

namespace velmora::uninstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts the removals and answers with removeErr, which means success while unset. The fixture
// shares it with its helpers, so a test can change the answer between runs.
class FakeSystem : public System {
 public:
  Result<bool> Installed(const Context&) override { return true; }
  Error Remove(const Context&) override {
    removed++;
    return removeErr;
  }
  int removed = 0;
  Error removeErr;
};

class HelperTest : public ::testing::Test {
 protected:
  HelperTest() {
    fs::create_directories(signals);
    for (const auto& d : {"/opt/velmora/bin", "/var/cache/velmora", "/var/lib/velmora/logs", "/etc/velmora"}) {
      fs::create_directories(root + d);
      // The file makes the folders non-empty, so deleting them has to be recursive.
      std::ofstream(root + d + "/f") << "x";
    }
  }

  Helper helper(bool purge) {
    Helper h;
    h.Dir = signals;
    h.Purge = purge;
#ifdef _WIN32  // the removal's work is the same with the Linux folders
    h.Folders.always = {root + "/opt/velmora", root + "/var/cache/velmora"};
    h.Folders.purge = {root + "/var/lib/velmora", root + "/etc/velmora"};
#else
    h.Folders = DefaultPlan(root);
#endif
    h.Sys = sys;
    // Together with the default interval of 500 ms this gives 20 looks for a signal file.
    h.Wait = 10s;
    h.Log = Logger(log);
    // Only records the call. The signal folder stays, so a "go" written once serves several runs
    // within one test.
    h.RemoveDir = [this](const std::string& d) {
      removedDir = d;
      return Error();
    };
    // Virtual time: every pause passes at once and is counted.
    h.sleeper = [this](const Context&, Duration d) {
      slept += d;
      return true;
    };
    return h;
  }
  bool exists(const std::string& d) const { return fs::exists(root + d); }

  // Must stay ahead of root and signals, whose initializers use it; members are initialized in the
  // order of their declaration.
  testing::TempDir dir{"velmora-uninstall"};
  std::string root = dir.file("root");
  std::string signals = dir.file("velmora-uninstall-1");
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  std::string removedDir;
  Duration slept{};
};

TEST_F(HelperTest, GivesUpWithoutGoOrWithAbortAndRemovesNothing) {
  struct Case {
    const char* name;
    std::vector<const char*> files;
    Duration slept;
  } cases[] = {
      {"abort", {"abort"}, 0s},
      {"both", {"go", "abort"}, 0s},
      {"nothing within the wait", {}, 10s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the signal files of the previous case, which the recording RemoveDir leaves behind.
    fs::remove_all(signals);
    fs::create_directories(signals);
    for (const char* f : c.files) std::ofstream(signals + "/" + f);
    slept = {};
    removedDir.clear();
    // Purging puts the largest set of folders at stake, and still none may go.
    Error err = helper(true).Run(Context::background());
    EXPECT_TRUE(err.same(errNotReported)) << err.text();
    // A signal file is seen at the first look, before any pause; without one, 20 pauses of 500 ms
    // make the 10 s.
    EXPECT_EQ(slept, c.slept);
    EXPECT_EQ(removedDir, signals);
    EXPECT_EQ(sys->removed, 0);
    EXPECT_TRUE(exists("/opt/velmora/bin/f") && exists("/etc/velmora/f"));
    EXPECT_FALSE(testing::logged(*log, "desinstalación cancelada: el agente no la llegó a reportar").empty());
  }
}

TEST_F(HelperTest, GoStopsTheServiceAndRemovesThePlansFolders) {
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge ? "purge" : "keep");
    fs::create_directories(signals);
    // The first pass deletes the program and cache folders, so the second needs them made again.
    for (const auto& d : {"/opt/velmora/bin", "/var/cache/velmora", "/var/lib/velmora/logs", "/etc/velmora"})
      fs::create_directories(root + d);
    Pending p(signals);
    // An Error is true when it holds a failure, so false here means that "go" was written.
    ASSERT_FALSE(p.Proceed());
#ifndef _WIN32  // on Windows the helper's private folder guards its files
    // Only the owner may read or write the signal file.
    EXPECT_EQ(fs::status(signals + "/go").permissions() & fs::perms::all, fs::perms(0600));
#endif
    Error err = helper(purge).Run(Context::background());
    EXPECT_FALSE(err) << err.text();
    EXPECT_FALSE(exists("/opt/velmora"));
    EXPECT_FALSE(exists("/var/cache/velmora"));
    // The data and configuration folders outlast a plain removal and go only with a purge.
    EXPECT_EQ(exists("/var/lib/velmora/logs"), !purge);
    EXPECT_EQ(exists("/etc/velmora"), !purge);
    EXPECT_EQ(removedDir, signals);
    EXPECT_FALSE(testing::logged(*log, purge
                                           ? "Agente de Velmora desinstalado, junto con su registro y su configuración."
                                           : "Agente de Velmora desinstalado. Se conservan su registro y su "
                                             "configuración.")
                     .empty());
  }
  // One removal of the service for each of the two passes.
  EXPECT_EQ(sys->removed, 2);
}

// A service that may still run, or a package that is still installed, keeps
// every folder: the program stays whole.
TEST_F(HelperTest, AServiceThatWasNotRemovedFailsTheRemovalAndTheFoldersStay) {
  struct Case {
    Error err;
    std::string text;
  } cases[] = {
      {errStopTimeout, "no se pudo detener y borrar el servicio de Velmora: el servicio no se detuvo a tiempo"},
      {Error("quitando el paquete velmora-agent: exit status 2"),
       "no se pudo detener y borrar el servicio de Velmora: quitando el paquete velmora-agent: exit status 2"},
  };
  std::ofstream(signals + "/go");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sys->removeErr = c.err;
    Error err = helper(true).Run(Context::background());
    // The helper wraps the service's error in a sentence of its own, so the cause is looked for
    // inside the result.
    EXPECT_TRUE(Is(err, c.err));
    EXPECT_EQ(err.text(), c.text);
    for (const char* d : {"/opt/velmora/bin/f", "/var/cache/velmora/f", "/var/lib/velmora/logs/f", "/etc/velmora/f"})
      EXPECT_TRUE(exists(d)) << d;
    auto failed = testing::logged(*log, "la desinstalación no terminó del todo");
    ASSERT_FALSE(failed.empty());
    // Both cases write to the same log, so the last matching line is the one of this run.
    EXPECT_EQ(failed.back()["error"], err.text());
  }
}

TEST_F(HelperTest, ABusyFolderIsRetriedForItsTimeThenReported) {
  std::ofstream(signals + "/go");
  // Three failures end within the retry time; 1000 outlast the 31 attempts it allows.
  for (int failures : {3, 1000}) {
    SCOPED_TRACE(failures);
    Helper h = helper(false);
    int calls = 0;
    h.removeTree = [&](const std::string& d) {
      // The counter moves only for the program folder. The cache folder is deleted at its first
      // attempt and adds no pause.
      if (d == root + "/opt/velmora" && ++calls <= failures) return Error("borrando " + d + ": busy");
      return removeTree(d);
    };
    slept = {};
    Error err = h.Run(Context::background());
    if (failures == 3) {
      EXPECT_FALSE(err) << err.text();
      // Attempts 1 to 3 fail, each followed by a pause of 1 s, and the fourth succeeds. "go" was
      // already there, so the wait adds nothing.
      EXPECT_EQ(slept, 3s);
      EXPECT_FALSE(exists("/opt/velmora"));
    } else {
      EXPECT_EQ(err.text(), "borrando " + root + "/opt/velmora: busy");
      // The first attempt and 30 retries all fail, with 30 pauses of 1 s between them.
      EXPECT_EQ(slept, 30s);
    }
  }
}

TEST_F(HelperTest, SeveralFailuresAreReportedOnePerLine) {
  std::ofstream(signals + "/go");
  Helper h = helper(false);
  h.removeTree = [](const std::string& d) { return Error("borrando " + d + ": busy"); };
  Error err = h.Run(Context::background());
  // Without a purge the plan has two folders. The second is tried although the first failed, and
  // the lines follow the plan's order.
  EXPECT_EQ(err.text(), "borrando " + root + "/opt/velmora: busy\n" + "borrando " + root + "/var/cache/velmora: busy");
}

}  // namespace
}  // namespace velmora::uninstall
