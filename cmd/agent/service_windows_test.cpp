#include <gtest/gtest.h>

#include "base/files.h"
#include "cmd/agent/commands.h"
#include "tests/support/loglines.h"
#include "tests/support/tempdir.h"

namespace velmora::cmd {
namespace {

// Not started by the service control manager, the dispatcher cannot connect:
// the agent ends with 1 and says why in its log file, never in a console.
TEST(WindowsServiceMode, WithoutTheControlManagerEndsWithOneAndSaysWhyInTheLogFile) {
  testing::TempDir dir("velmora-service");
  config cfg;
  cfg.stateDir = dir.file("estado");
  EXPECT_EQ(runService(cfg), 1);
  auto text = readFile(dir.file("estado/logs/agent.log"));
  ASSERT_TRUE(text) << text.error().text();
  auto lines = testing::logLinesOfText(*text);
  ASSERT_EQ(lines.size(), 1u) << *text;
  EXPECT_EQ(lines[0]["level"], "ERROR");
  EXPECT_EQ(lines[0]["msg"], "no se pudo correr como servicio");
  EXPECT_EQ(lines[0]["error"].get<std::string>().rfind("StartServiceCtrlDispatcher velmora-agent: ", 0), 0u)
      << lines[0]["error"];
}

// A state folder where no log file can be made: 1 before anything else.
TEST(WindowsServiceMode, WithoutALogFileEndsWithOneAndWritesNothing) {
  testing::TempDir dir("velmora-service");
  ASSERT_FALSE(writeFileAtomic(dir.path(), "archivo", "no es una carpeta"));
  config cfg;
  cfg.stateDir = dir.file("archivo/estado");
  EXPECT_EQ(runService(cfg), 1);
  EXPECT_EQ(readFile(dir.file("archivo")).value_or(""), "no es una carpeta");
}

}  // namespace
}  // namespace velmora::cmd
