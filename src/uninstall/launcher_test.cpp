#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/support/tempdir.h"
#include "uninstall/uninstall.h"

namespace velmora::uninstall {
namespace {

namespace fs = std::filesystem;

class AnsweringSystem : public System {
 public:
  explicit AnsweringSystem(Result<bool> answer) : answer_(std::move(answer)) {}
  Result<bool> Installed(const Context&) override { return answer_; }
  Error Remove(const Context&) override { return {}; }

 private:
  Result<bool> answer_;
};

// One call of Start. The values are copied because the references it receives may be gone when the
// test looks at them.
struct Started {
  std::string program;
  std::vector<std::string> args;
  std::string dir;
};

class LauncherTest : public ::testing::Test {
 protected:
  LauncherTest() {
    std::ofstream(exe) << "binario";
    fs::create_directories(tmp);
  }
  Launcher launcher(Result<bool> installed, Error startErr = {}) {
    Launcher l;
    l.Exe = exe;
    l.TempDir = tmp;
    l.Sys = std::make_shared<AnsweringSystem>(std::move(installed));
    // Any fixed number but zero, for which Prepare would put in the test's own pid.
    l.PID = 4242;
    // startErr is captured by value, as the parameter ends with this method; this is a plain
    // pointer, so the launcher must not outlive the fixture.
    l.Start = [this, startErr](const std::string& p, const std::vector<std::string>& a, const std::string& d) {
      started.push_back({p, a, d});
      return startErr;
    };
    return l;
  }
  bool tmpIsEmpty() const { return fs::is_empty(tmp); }

  // Must stay ahead of exe and tmp: members are initialised in the order of declaration, and both
  // are built from dir.
  testing::TempDir dir{"velmora-launch"};
  std::string exe = dir.file("agent");
  std::string tmp = dir.file("tmp");
  std::vector<Started> started;
};

TEST_F(LauncherTest, StartsTheHelperFromACopyInItsOwnFolder) {
  auto p = launcher(true).Prepare(Context::background(), true);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(fs::path(p->Dir()).parent_path(), tmp);
  EXPECT_EQ(fs::path(p->Dir()).filename().string().rfind("velmora-uninstall-", 0), 0u) << p->Dir();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, p->Dir() + "/agent");
  EXPECT_EQ(*readFile(started[0].program), "binario");
#ifndef _WIN32  // Windows: the folder's access list
  EXPECT_EQ(fs::status(started[0].program).permissions() & fs::perms::all, fs::perms(0700));
#endif
  EXPECT_EQ(started[0].args,
            (std::vector<std::string>{"uninstall-helper", "-dir", p->Dir(), "-pid", "4242", "-purge"}));
  EXPECT_EQ(started[0].dir, p->Dir());
  ASSERT_FALSE(p->Abort());
  EXPECT_TRUE(fs::exists(p->Dir() + "/abort"));
}

TEST_F(LauncherTest, FailuresLeaveNoFolderBehind) {
#ifdef _WIN32
  const std::string noExe = "copy " + exe + ": file not found";
#else
  const std::string noExe = "open " + exe + ": no such file or directory";
#endif
  struct Case {
    const char* name;
    Result<bool> installed;
    Error startErr;
    bool removeExe;
    std::string want;
  } cases[] = {
      {"not installed", false, {}, false, "el agente no se instaló en este equipo con el instalador de Velmora"},
      {"cannot ask",
       fail(Error("exit status 1")),
       {},
       false,
       "no se pudo ver si el servicio de Velmora está instalado: exit status 1"},
      {"cannot start", true, Error("fork: no"), false, "no se pudo iniciar la desinstalación: fork: no"},
      {"no binary (last: it stays gone)", true, {}, true, "no se pudo preparar la desinstalación: " + noExe},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.removeExe) fs::remove(exe);
    auto p = launcher(c.installed, c.startErr).Prepare(Context::background(), false);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), c.want);
    EXPECT_TRUE(tmpIsEmpty());
  }
  Launcher none;
  EXPECT_EQ(none.Prepare(Context::background(), false).error().text(),
            "este agente no sabe desinstalarse solo en este sistema");
}

#ifdef _WIN32
TEST(DefaultPlan, FoldersFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    Plan want;
  } cases[] = {
      {{}, {{"C:\\Program Files\\Velmora", "C:\\ProgramData\\Velmora\\cache"}, {"C:\\ProgramData\\Velmora"}}},
      {{{"ProgramFiles", "D:\\Apps"}, {"ProgramData", "D:\\Datos"}},
       {{"D:\\Apps\\Velmora", "D:\\Datos\\Velmora\\cache"}, {"D:\\Datos\\Velmora"}}},
      // The 32-bit agent on 64-bit Windows sees the 32-bit folder as ProgramFiles.
      {{{"ProgramW6432", "C:\\Program Files"}, {"ProgramFiles", "C:\\Program Files (x86)"}},
       {{"C:\\Program Files\\Velmora", "C:\\ProgramData\\Velmora\\cache"}, {"C:\\ProgramData\\Velmora"}}},
  };
  for (const auto& c : cases) {
    Plan got = DefaultPlan([&](const std::string& n) { return c.env.count(n) ? c.env.at(n) : ""; });
    EXPECT_EQ(got.always, c.want.always);
    EXPECT_EQ(got.purge, c.want.purge);
  }
}
#endif

}  // namespace
}  // namespace velmora::uninstall
