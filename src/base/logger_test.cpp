/*
 * Checks the exact text of log lines through a MemorySink and a fixed clock, so that whole lines
 * can be compared. The first test covers attribute types, their order and the independence of a
 * parent logger from its children. The second shows that a logger without a sink writes nothing to
 * either standard stream.
 */
#include "base/logger.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/json.h"
#include "tests/support/envcompat.h"

namespace velmora {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(LoggerTest, LineFormatAndAttributeOrder) {
  // The "at" attribute is formatted in local time; with the zone set to UTC it ends in Z on any
  // machine.
  setenv("TZ", "UTC", 1);
  tzset();
  auto sink = std::make_shared<MemorySink>();
  // The nine fractional digits tell the two formats apart: the line's own time keeps .123, while
  // the attribute keeps .123456789.
  Time t = sys_days(year(2026) / 12 / 15) + 10h + 123456789ns;
  Logger log(sink, [t] { return t; });
  // Two calls of with show that bound attributes add up in the order they were bound, ahead of
  // those of the call.
  Logger job = log.with({{"agentId", "ag-1"}}).with({{"runId", "r-9"}});
  job.info("job terminado", {{"status", "succeeded"},
                             {"took", 1500ms},
                             {"files", 3},
                             {"ok", true},
                             {"error", Error("falló \"x\"")},
                             {"at", t},
                             {"ids", Json::array({"a", "b"})}});
  log.warn("aviso");
  // A lone 0xff byte is not valid UTF-8.
  log.error("mal", {{"bytes", std::string("\xff")}});
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "{\"time\":\"2026-12-15T10:00:00.123Z\",\"level\":\"INFO\",\"msg\":\"job terminado\","
            "\"agentId\":\"ag-1\",\"runId\":\"r-9\",\"status\":\"succeeded\",\"took\":1500000000,"
            "\"files\":3,\"ok\":true,\"error\":\"falló \\\"x\\\"\","
            "\"at\":\"2026-12-15T10:00:00.123456789Z\",\"ids\":[\"a\",\"b\"]}\n");
  EXPECT_EQ(lines[1], "{\"time\":\"2026-12-15T10:00:00.123Z\",\"level\":\"WARN\",\"msg\":\"aviso\"}\n");
  // Invalid UTF-8 is replaced, never dropped or allowed to break the line.
  EXPECT_NE(lines[2].find("\"bytes\":\"\xef\xbf\xbd\""), std::string::npos);
  // Binding does not change the parent logger.
  EXPECT_EQ(lines[1].find("agentId"), std::string::npos);
}

TEST(LoggerTest, DefaultLoggerDiscards) {
  Logger log;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  log.info("nada");
  // Binding must work without a sink too, and the child discards like its parent.
  log.with({{"runId", "r-1"}}).error("tampoco", {{"error", Error("x")}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace velmora
