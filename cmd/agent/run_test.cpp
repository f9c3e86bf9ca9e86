/*
 * Checks the parts of the run command that work without a running agent: capability names, the
 * tool registry, asset architecture, host extraction and the restic version query. Most cases
 * compare a plain result with a literal value. The version test starts real programs, so it is
 * built only outside Windows, and its last part depends on an installed restic.
 */
#include "cmd/agent/run.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "api/types.h"
#include "cmd/agent/platform.h"
#include "tests/support/requirelab.h"

namespace velmora::cmd {
namespace {

// Derives the expectations from the fixed list instead of repeating it, so a new fixed capability
// does not break the cases. The comparison is of whole vectors, so order counts as well.
TEST(DeclaredCapabilities, FollowTheEditionAndTheSettings) {
  auto fixed = api::Capabilities();
  auto withoutDatabase = fixed;
  std::erase(withoutDatabase, "database");
  // Takes the base list by value, leaving fixed and withoutDatabase intact for the next case.
  auto plus = [](std::vector<std::string> v, std::vector<std::string> more) {
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  struct Case {
    const char* name;
    // The initialisers below follow this order: remoteUpdate, fsBrowse, updater, uninstaller,
    // legacy, browsing.
    bool remoteUpdate, fsBrowse, updater, uninstaller, legacy, browsing;
    std::vector<std::string> want;
  } cases[] = {
      {"legacy, everything on", true, true, true, true, true, true,
       plus(withoutDatabase, {"legacy", "self-update", "self-uninstall", "fs-browse", "user-folders"})},
      {"full edition, remote update off", false, false, true, true, false, true,
       plus(fixed, {"self-update-disabled", "self-uninstall-disabled", "fs-browse-disabled"})},
      {"no updater nor uninstaller", true, true, false, false, true, true,
       plus(withoutDatabase, {"legacy", "fs-browse", "user-folders"})},
      {"browsing not built", true, true, false, false, true, false, plus(withoutDatabase, {"legacy"})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config cfg;
    cfg.remoteUpdate = tc.remoteUpdate;
    cfg.fsBrowse = tc.fsBrowse;
    // In the last case fsBrowse is on but browsing is not available, and no browsing name may
    // appear, not even the disabled one.
    EXPECT_EQ(declaredCapabilities(cfg, tc.updater, tc.uninstaller, tc.legacy, tc.browsing), tc.want);
  }
}

TEST(ToolRegistry, OnlyTheFullEditionHoldsOne) {
  config cfg;
  // A folder that does not exist, so no tool can come from it.
  cfg.toolsDir = "/nonexistent/velmora-tools";
  EXPECT_EQ(toolRegistry(cfg, true, Logger()), nullptr);
  auto full = toolRegistry(cfg, false, Logger());
  ASSERT_NE(full, nullptr);
  // The second value tells an empty result of a search from a search that has not happened yet.
  auto [tools, checked] = full->Snapshot();
  EXPECT_TRUE(tools.empty());
  EXPECT_FALSE(checked) << "nothing is searched before the first refresh";
}

// The legacy edition is the 32-bit one: a 64-bit machine runs it too.
TEST(ReleaseArch, TheLegacyEditionTakesThe386LegacyAssetsOnEveryMachine) {
  EXPECT_EQ(releaseArch("386", true), "386-legacy");
  // The edition wins over the machine's name, which is used only for the full edition below.
  EXPECT_EQ(releaseArch("amd64", true), "386-legacy");
  EXPECT_EQ(releaseArch("amd64", false), "amd64");
}

TEST(DownloadHost, IsTheHostAndPort) {
  EXPECT_EQ(downloadHost("https://downloads.velmora.example/agent"), "downloads.velmora.example");
  // The port belongs to the result, while the path and the query after the first slash do not.
  EXPECT_EQ(downloadHost("https://dl.example:8443/agent/x?y"), "dl.example:8443");
  EXPECT_EQ(downloadHost("https://user:pw@dl.example/agent"), "dl.example");
  // Without "://" the text is not taken for a host, even though it starts like one.
  EXPECT_EQ(downloadHost("dl.example/agent"), "");
  EXPECT_EQ(downloadHost(""), "");
}

#ifndef _WIN32  // with Linux programs; under Wine the integration suite asks the lab's restic.exe
TEST(ResticVersion, RunsTheProgram) {
  auto missing = resticVersion(Context(), "/nonexistent/restic");
  ASSERT_FALSE(missing);
  // The message has to name the program that could not be started, since it ends up in the run's
  // warning.
  EXPECT_NE(missing.error().text().find("/nonexistent/restic"), std::string::npos) << missing.error().text();
  // A bare name goes through the search path instead of naming a file, and must fail as well.
  auto notOnPath = resticVersion(Context(), "velmora-no-such-program");
  EXPECT_FALSE(notOnPath);
  // This program starts but exits with a failure status and prints nothing, which must not count
  // as a version.
  auto failing = resticVersion(Context(), "/bin/false");
  ASSERT_FALSE(failing);

  REQUIRE_LAB(access("/usr/local/bin/restic", X_OK) != 0 ? "restic is not installed in /usr/local/bin" : "");
  auto v = resticVersion(Context(), "/usr/local/bin/restic");
  ASSERT_TRUE(v) << v.error().text();
  // The text begins with the number itself, without the program's name in front.
  EXPECT_TRUE(v->starts_with("0.")) << *v;
}

#endif

}  // namespace
}  // namespace velmora::cmd
