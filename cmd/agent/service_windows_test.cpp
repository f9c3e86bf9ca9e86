#include <gtest/gtest.h>

#include "base/files.h"
#include "cmd/agent/commands.h"
#include "tests/support/loglines.h"
#include "tests/support/tempdir.h"

namespace velmora::cmd {
namespace {

// Service mode is not built for Windows: under the service control manager
// the agent ends with 1 and says why in its log file, never in a console.
TEST(WindowsServiceMode, EndsWithOneAndSaysWhyInTheLogFile) {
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
  EXPECT_EQ(lines[0]["error"], "la versión para Windows todavía no corre como servicio");
}

}  // namespace
}  // namespace velmora::cmd
