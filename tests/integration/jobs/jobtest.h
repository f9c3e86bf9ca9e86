// A fixture for suites that hand jobs to the built agent: S3 storage over TLS
// (one per suite), the fake API over HTTPS and a repository of its own per
// test (the agent id names its prefix), restic run through a script that
// writes each command line down, and restic run by hand to look at the
// repository.
//
// Without restic or s3rver the tests are skipped, or fail when the
// environment variable CI is set.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/timefmt.h"
#include "tests/lab/fakeapi.h"
#include "tests/lab/s3lab.h"
#include "tests/support/agentprocess.h"
#include "tests/support/tempdir.h"

namespace velmora::itest {

using lab::Json;

inline constexpr char kRestic[] = "/usr/local/bin/restic";

// The fake API's credentials with a given expiry.
Json credentialsFor(const lab::FakeAPI& api, Time expires);

class JobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // An executable shell script <dir>/<name>.
  void writeScript(const std::string& name, const std::string& body);

  std::string data() const { return dir_.file("datos"); }
  std::string key() const { return "agents/" + agentId_; }

  // `count` files of `size` random bytes in data(), so restic cannot compress them away.
  void makeFiles(int count, size_t size, const std::string& prefix = "archivo");
  // A file backup of data().
  Json backupJob(const std::string& runId) const;

  // The agent with short intervals, running restic through the recording
  // script unless told another restic; more flags after those.
  std::unique_ptr<testing::AgentProcess> startAgent(const std::string& restic = "",
                                                    const std::vector<std::string>& flags = {});
  // SIGTERM; expects exit code 0.
  void stop(testing::AgentProcess& agent);

  // The run's result once reported; none on time-out.
  std::optional<Json> result(const std::string& runId, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  std::vector<Json> events(const std::string& runId) const;
  // The events' steps, repeats of one step counted once.
  static std::vector<std::string> steps(const std::vector<Json>& evs);
  // The restic command lines run so far through the recording script.
  std::string resticCalls() const;

  // restic run by hand against the agent's repository, with the storage keys.
  Result<std::string> resticHere(std::vector<std::string> args) const;
  std::vector<std::string> snapshotIds() const;

  static inline lab::S3Lab* s3_ = nullptr;
  static inline std::string skip_;
  testing::TempDir dir_{"velmora-job-it"};
  std::string agentId_;
  std::unique_ptr<lab::FakeAPI> api_;
};

}  // namespace velmora::itest
