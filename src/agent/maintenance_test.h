// A maintenance job run against the fakes: agent "agt_1" with its state and
// temporary folders, restic and the API in memory, and the events it sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/fakes_test.h"

namespace velmora::agent {

class MaintenanceJobTest : public ::testing::Test {
 protected:
  MaintenanceJobTest() {
    fx.a.Restic = restic;
    fx.a.ID = "agt_1";
    fx.a.StateDir = tmp.dir("state");
    fx.a.TempDir = tmp.dir("tmp");
    job.Kind = "maintenance";
    job.RunID = "run1";
  }
  JobResult run() { return maintenance(fx.a, Context(), job, fx.a.Log); }
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& c : fx.api->calls("event")) out.push_back(c.body);
    return out;
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e["step"]);
    return out;
  }
  // A fresh API and a clean record of restic's calls, for the next case.
  void afresh() {
    fx.api = std::make_shared<testing::FakeAPI>();
    fx.a.API = fx.api;
    restic->clearCalls();
  }

  testing::TempDir tmp{"velmora-maintenance"};
  testing::AgentFixture<Agent> fx;
  std::shared_ptr<testing::FakeRunner> restic = std::make_shared<testing::FakeRunner>();
  api::Job job;
};

}  // namespace velmora::agent
