/*
 * Checks how log lines are parsed, picked by message and waited for. The inputs mix objects with
 * plain text, an array and an empty line; the last case logs from a second thread.
 */
#include "tests/support/loglines.h"

#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;

TEST(LogLines, OnlyJsonObjectsFoundByMessage) {
  std::vector<std::string> out = {R"({"msg":"a","n":1})", "agent: falta -api-url", R"(["msg","a"])", "",
                                  R"({"msg":"b"})",       R"({"msg":"a","n":2})",  R"({"n":3})"};
  auto lines = logLines(out);
  // Four of the seven entries are objects; the one without "msg" counts too.
  ASSERT_EQ(lines.size(), 4u);
  auto a = logged(lines, "a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1]["n"], 2);
  EXPECT_TRUE(logged(lines, "c").empty());
  // The same from text; the last line needs no line feed.
  EXPECT_EQ(logLinesOfText("{\"msg\":\"a\"}\nruido\n\n{\"msg\":\"b\"}"),
            logLines({R"({"msg":"a"})", R"({"msg":"b"})"}));
}

TEST(LogLines, ALoggerLineThatIsNoJsonFails) {
  MemorySink sink;
  sink.write("{\"msg\":\"a\"}\n");
  sink.write("roto\n");
  // Passes when exactly one non-fatal failure with this text is raised, so the valid first line
  // must add none.
  EXPECT_NONFATAL_FAILURE(logLines(sink), "not a JSON log line: roto");
}

TEST(LogLines, WaitsForALineWrittenByAnotherThread) {
  auto capture = std::make_shared<LogCapture>();
  Logger log(capture);
  log.info("antes");
  // A zero timeout still checks the lines already stored.
  EXPECT_FALSE(capture->waitFor("después", 0s));
  std::thread writer([&] { log.info("después", {{"n", 7}}); });
  auto line = capture->waitFor("después");
  // Joined before ASSERT_TRUE, which returns on failure: destroying a joinable thread would end
  // the program.
  writer.join();
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["n"], 7);
  EXPECT_EQ(logged(*capture, "antes").size(), 1u);  // still a MemorySink
}

}  // namespace
}  // namespace velmora::testing
