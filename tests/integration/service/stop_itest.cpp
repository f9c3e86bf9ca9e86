// The stop budget of the service, end to end: the built agent in service
// mode, a real backup through restic to S3 storage, and an API slow to take
// the result.
#include <signal.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "tests/integration/jobs/jobtest.h"
#include "tests/support/fakesystemd.h"
#include "tests/support/loglines.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using itest::Json;

// TimeoutStopSec of the packaged unit.
Duration unitStopLimit() {
  std::ifstream in(UNIT_FILE);
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_match(line, m, std::regex(R"(TimeoutStopSec=(\d+)s)"))) return std::chrono::seconds(std::stoi(m[1]));
  ADD_FAILURE() << "no TimeoutStopSec=<n>s in " << UNIT_FILE;
  return Duration::zero();
}

class StopTest : public itest::JobTest {};

// systemd's stop (SIGTERM) during a backup whose result the API takes only
// at the fourth attempt, each held 2 s: the result still gets through and the
// process ends with 0 inside the unit's TimeoutStopSec, after which systemd
// would kill it and the result would be lost.
TEST_F(StopTest, AStopDuringABackupWithASlowApiReportsInsideTheUnitsLimit) {
  const Duration limit = unitStopLimit();
  makeFiles(16, 1 << 20);
  testing::FakeSystemd systemd(dir_.path());
  api_->script("POST", "/agent/runs/run-1/result", lab::Reply{.status = 503, .body = "{}", .delay = 2s}, 3);
  auto agent = startAgent("", {}, systemd.env());
  ASSERT_TRUE(systemd.waitFor("READY=1", 30s)) << agent->log().text();
  Json job = backupJob("run-1");
  job["uploadLimitKiBps"] = 256;  // restic's own rate option keeps it running
  api_->addJob(job);
  ASSERT_TRUE(api_->waitFor(
      [](const std::vector<lab::ServerRequest>& reqs) {
        for (const auto& r : reqs)
          if (r.path == "/agent/runs/run-1/events" && Json::parse(r.body).value("bytesProcessed", 0) > 0) return true;
        return false;
      },
      60s));

  const auto stopped = std::chrono::steady_clock::now();
  agent->signal(SIGTERM);
  auto code = agent->wait(limit);
  const auto took = std::chrono::steady_clock::now() - stopped;
  std::string log = readFile(dir_.file("state/logs/agent.log")).value_or("");
  ASSERT_EQ(code, 0) << log;
  EXPECT_LT(took, limit);
  auto results = api_->requests("POST", "/agent/runs/run-1/result");
  ASSERT_EQ(results.size(), 4u) << log;
  EXPECT_NE(Json::parse(results.back().body)["status"], "succeeded");
  auto lines = testing::logLinesOfText(log);
  EXPECT_EQ(testing::logged(lines, "reintentando reportar el resultado").size(), 3u);
  EXPECT_FALSE(testing::logged(lines, "agente detenido").empty());
}

}  // namespace
}  // namespace velmora
