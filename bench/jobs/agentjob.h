// One job handed to the built agent through the fake API, with what the
// agent itself cost (its restic children apart), and the pieces both the
// agent and restic run by hand need: the storage's address and environment.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "dataset.h"
#include "measure.h"
#include "tests/lab/fakeapi.h"
#include "tests/lab/s3lab.h"
#include "tests/support/tempdir.h"

namespace velmora::bench {

using lab::Json;

inline constexpr char kRestic[] = "/usr/local/bin/restic";

// Polls pred every 200 ms until it holds; false when ctx ends or limit passes.
bool waitUntil(const Context& ctx, Duration limit, const std::function<bool()>& pred);

// The storage's URL: by the machine's name, as real storage is by its own
// (Go sends nothing for a literal loopback address through a proxy, and the
// agent's traffic is meant to pass its local proxy), unless
// VELMORA_BENCH_DIRECT=1 or the name is not on loopback.
bool directToStorage();
std::string storageURL(const lab::S3Lab& s3);

// restic's environment for a repository below the bucket, as an
// administrator would set it.
std::vector<std::string> resticEnv(const lab::S3Lab& s3, const testing::TempDir& work, const std::string& prefix,
                                   const std::string& password);

// The last 2000 bytes of a file.
std::string tail(const std::string& file);

// What a job benchmark starts from: its data set (made once under root and
// read into the page cache) and the storage; none when something is
// missing or failed, which is said on standard error.
struct Bench {
  Dataset data;
  std::unique_ptr<lab::S3Lab> s3;
};
std::optional<Bench> setUp(const Context& ctx, const std::string& root, const Shape& shape);

// Says why a benchmark stops ("interrupted" when ctx ended) and gives its exit code, 1.
int stopped(const Context& ctx, const Error& why);

// The fake API's storage credentials for the agent.
lab::FakeAPIOptions apiOptions(const lab::S3Lab& s3, const std::string& agentId, const std::string& password);

struct AgentRun {
  double wall = 0;                                         // from the job's hand-over to its result
  ProcTimes start, end;                                    // the agent's CPU when the job came and went
  long peakKiB = 0, rssKiB = 0, anonKiB = 0, fileKiB = 0;  // just before it was stopped
  Json result;
  std::vector<Json> events;
  double own() const { return end.own() - start.own(); }
  double children() const { return end.children - start.children; }
};

// Starts the agent, waits until it claims, hands it the job (whose "runId"
// names the run) and waits up to `limit` for its result; the agent is
// stopped on the way out.
Result<AgentRun> runAgentJob(const Context& ctx, const lab::FakeAPIOptions& api, const lab::S3Lab& s3,
                             const testing::TempDir& work, const Json& job, Duration limit);

// The agent's lines of the report: its CPU time against `resticCPU` (restic
// run by hand), and its memory.
void reportAgent(const AgentRun& agent, const std::string& what, double resticCPU, double cpuAim);

}  // namespace velmora::bench
