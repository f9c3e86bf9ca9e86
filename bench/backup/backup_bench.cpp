// A file backup through the agent against `restic backup` run by hand on the
// same data, in one run, both into fresh prefixes of s3rver over TLS:
//
//   backup_bench [GiB] [files]   (2 GiB in 20000 files by default)
//
// With VELMORA_BENCH_DIRECT=1 restic reaches the storage by its loopback
// address, past the agent's proxy: the agent's cost without relaying uploads.
//
// The data is made once under /var/tmp/velmora-backup-bench (random bytes)
// and kept for later runs; the storage is removed at the end. Prints restic's
// CPU and wall time by hand, the agent's own CPU time (its restic children
// apart) and its peak resident memory, and their ratios.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "agentjob.h"
#include "base/files.h"
#include "base/format.h"
#include "dataset.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using lab::Json;

const char kDataRoot[] = "/var/tmp/velmora-backup-bench";
constexpr double kGiB = 1024.0 * 1024 * 1024;
constexpr auto kJobLimit = 4h;

// What restic's summary line says about a backup.
struct Summary {
  int64_t files = 0, bytes = 0, added = 0;
};

std::optional<Summary> lastSummary(const std::string& jsonLines) {
  std::ifstream in(jsonLines);
  std::optional<Summary> out;
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("message_type", "") != "summary") continue;
    out = Summary{j.value("total_files_processed", int64_t{0}), j.value("total_bytes_processed", int64_t{0}),
                  j.value("data_added_packed", int64_t{0})};
  }
  return out;
}

struct HandRun {
  ChildUsage init, backup;
  Summary summary;
};

// restic init and restic backup, as an administrator would run them.
Result<HandRun> runByHand(const Context& ctx, const lab::S3Lab& s3, const testing::TempDir& work, const Dataset& d) {
  auto password = randomHex(16);
  if (!password) return fail(password.error());
  std::vector<std::string> env = resticEnv(s3, work, "bench/by-hand", *password);
  HandRun run;
  std::string out = work.file("hand.out"), err = work.file("hand.err");
  auto init = runMeasured(ctx, {kRestic, "init"}, env, out, err);
  if (!init) return fail(init.error());
  if (init->exitCode != 0) return fail(Error(format("restic init: exit %d: %s", init->exitCode, tail(err))));
  run.init = *init;
  std::fprintf(stderr, "restic backup by hand...\n");
  auto backup = runMeasured(ctx, {kRestic, "backup", "--json", "--host", "bench", "--", d.path}, env, out, err);
  if (!backup) return fail(backup.error());
  if (backup->exitCode != 0) return fail(Error(format("restic backup: exit %d: %s", backup->exitCode, tail(err))));
  run.backup = *backup;
  auto summary = lastSummary(out);
  if (!summary) return fail(Error("restic backup printed no summary"));
  run.summary = *summary;
  return run;
}

Json backupJob(const Dataset& d) {
  return {{"kind", "backup"},
          {"runId", "bench-1"},
          {"jobId", "job-1"},
          {"policyId", "pol-1"},
          {"policy", {{"type", "incremental"}, {"paths", {d.path}}, {"recursive", true}}}};
}

void report(const Dataset& d, const HandRun& hand, const AgentRun& agent) {
  const Json& r = agent.result;
  size_t progressEvents = 0;
  int64_t proxied = 0;  // bytesUploaded of the last progress event
  for (const auto& ev : agent.events) {
    if (ev.value("bytesProcessed", 0) == 0) continue;
    progressEvents++;
    proxied = ev.value("bytesUploaded", int64_t{0});
  }
  std::printf("backup of %.2f GiB in %d files (%s)\n", static_cast<double>(d.bytes) / kGiB, d.files, d.path.c_str());
  std::printf("  %-34s %9s %12s %10s\n", "", "wall s", "CPU s", "peak MiB");
  std::printf("  %-34s %9.1f %12.2f %10.1f\n", "restic init by hand", hand.init.wall, hand.init.cpu(),
              static_cast<double>(hand.init.maxRssKiB) / 1024);
  std::printf("  %-34s %9.1f %12.2f %10.1f\n", "restic backup by hand", hand.backup.wall, hand.backup.cpu(),
              static_cast<double>(hand.backup.maxRssKiB) / 1024);
  std::printf("  by hand: %lld files, %lld bytes read, %lld bytes added\n", static_cast<long long>(hand.summary.files),
              static_cast<long long>(hand.summary.bytes), static_cast<long long>(hand.summary.added));
  std::printf("  agent:   %s, %lld files, %lld bytes read, %lld bytes added, %zu progress events",
              r.value("status", "?").c_str(), static_cast<long long>(r.value("filesProcessed", int64_t{0})),
              static_cast<long long>(r.value("bytesProcessed", int64_t{0})),
              static_cast<long long>(r.value("bytesAdded", int64_t{0})), progressEvents);
  if (progressEvents > 0) std::printf(" (the last: %lld bytes through its proxy)", static_cast<long long>(proxied));
  std::printf("\n");
  reportAgent(agent, "backup", hand.backup.cpu(), 3);
}

int run(const Context& ctx, const Shape& o) {
  auto bench = setUp(ctx, kDataRoot, o);
  if (!bench) return 1;
  const Dataset& data = bench->data;
  const lab::S3Lab& s3 = *bench->s3;
  testing::TempDir work("velmora-backup-bench");
  auto hand = runByHand(ctx, s3, work, data);
  if (!hand) return stopped(ctx, hand.error());
  auto password = randomHex(16);
  if (!password) return stopped(ctx, password.error());
  std::fprintf(stderr, "backup through the agent...\n");
  auto agent = runAgentJob(ctx, apiOptions(s3, "agt_bench", *password), s3, work, backupJob(data), kJobLimit);
  if (!agent) return stopped(ctx, agent.error());
  report(data, *hand, *agent);
  return agent->result.value("status", "") == "succeeded" ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::benchMain(argc, argv, "backup_bench", velmora::bench::run); }
