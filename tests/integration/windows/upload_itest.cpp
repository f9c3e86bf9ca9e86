// agent.exe's upload limits and storage keys under Wine: restic.exe paced
// by the agent's throttling proxy under a schedule in a named zone, while
// short-lived keys are renewed by the local credentials endpoint.
#include <algorithm>
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "tests/integration/windows/jobfixture.h"
#include "tests/support/treefiles.h"

namespace velmora::itest {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using lab::Reply;
using lab::ServerRequest;

using WindowsUploadTest = WindowsJobTest;

TEST_P(WindowsUploadTest, AScheduleThrottlesThroughTheProxyWhileShortLivedKeysAreRenewed) {
  const int64_t bytes = 4 << 20;
  for (int i = 0; i < 4; i++) write("f" + std::to_string(i) + ".bin", testing::randomBytes(bytes / 4, 70 + i));
  api_->handle("POST", "/agent/credentials", [&](const ServerRequest&) {
    Json c = api_->options().credentials;
    c["expiresAt"] = formatRFC3339(systemNow() + 8s);
    return Reply::json(200, c.dump());
  });
  // Buenos Aires keeps UTC-3 all year: the zone comes from the program's own table.
  Json week = Json::array({0, 1, 2, 3, 4, 5, 6});
  Json job = backupJob("u-1");
  job["uploadLimitSchedule"] = {{"timezone", "America/Argentina/Buenos_Aires"},
                                {"defaultKiBps", 0},
                                {"windows",
                                 {{{"days", week}, {"from", "00:00"}, {"to", "12:00"}, {"limitKiBps", 512}},
                                  {{"days", week}, {"from", "12:00"}, {"to", "00:00"}, {"limitKiBps", 384}}}}};
  const auto local = systemNow() - 3h;
  const bool morning = local - std::chrono::floor<std::chrono::days>(local) < 12h;
  const int rate = morning ? 512 : 384;

  auto agent = startAgent();
  api_->addJob(job);
  auto res = result("u-1", 180s);
  ASSERT_TRUE(res) << agent->log().text();
  EXPECT_EQ((*res)["status"], "succeeded") << res->dump() << agent->log().text();
  EXPECT_EQ((*res)["bytesProcessed"], bytes);

  std::optional<Steady::time_point> backupAt;
  int64_t uploaded = 0;
  for (const auto& r : api_->requests("POST", "/agent/runs/u-1/events")) {
    Json e = Json::parse(r.body);
    if (e.value("step", "") == "backup" && !backupAt) {
      EXPECT_EQ(e.value("uploadLimitKiBps", 0), rate) << e.dump();
      backupAt = r.at;
    }
    uploaded = std::max<int64_t>(uploaded, e.value("bytesUploaded", int64_t(0)));
  }
  ASSERT_TRUE(backupAt) << "no backup event";
  // The proxy saw restic.exe's upload, and paced it (its bucket starts full
  // with a second's worth, hence the margin).
  EXPECT_GE(uploaded, bytes / 2);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      api_->requests("POST", "/agent/runs/u-1/result").front().at - *backupAt);
  EXPECT_GE(took.count(), 1000 * (bytes / 1024 / rate) * 7 / 10) << "at " << rate << " KiB/s";
  RecordProperty("backup ms", static_cast<int>(took.count()));
  auto paced = agent->log().logged("límite de subida por franjas: " + std::to_string(rate) + " KiB/s");
  EXPECT_EQ(paced.size(), 1u) << agent->log().text();

  // The keys lived 8 s: restic.exe asked the endpoint again, which renewed them.
  EXPECT_GE(api_->requests("POST", "/agent/credentials").size(), 2u);
  EXPECT_FALSE(agent->log().logged("credenciales de S3 renovadas").empty()) << agent->log().text();
}

// x86_64 only, to keep the suite short: the pacing and the endpoint are the
// i686 build's too, and their unit tests run under 32-bit Wine.
INSTANTIATE_TEST_SUITE_P(Arch, WindowsUploadTest, ::testing::Values(WindowsArch::x86_64()),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace velmora::itest
