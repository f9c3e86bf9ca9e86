// A restore through the agent against `restic restore` run by hand, in one
// run, both of the same snapshot of s3rver over TLS into fresh folders:
//
//   restore_bench [GiB] [files]   (2 GiB in 20000 files by default)
//
// The snapshot is a backup of the backup benchmark's data (made once under
// /var/tmp/velmora-backup-bench and kept), taken by hand first. Prints
// restic's CPU and wall time by hand, the agent's own CPU time (its restic
// children apart) and its peak resident memory, and their ratios.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "agentjob.h"
#include "base/files.h"
#include "base/format.h"
#include "dataset.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;

const char kDataRoot[] = "/var/tmp/velmora-backup-bench";
const char kAgentId[] = "agt_bench";
constexpr double kGiB = 1024.0 * 1024 * 1024;
constexpr auto kJobLimit = 4h;

// The last line of restic's JSON output with this message type.
Json lastMessage(const std::string& jsonLines, const std::string& type) {
  std::ifstream in(jsonLines);
  Json out = Json::object();
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (j.is_object() && j.value("message_type", "") == type) out = j;
  }
  return out;
}

struct HandRun {
  ChildUsage backup, restore;
  std::string snapshot;
  Json summary;  // of the restore
};

Result<ChildUsage> measured(const Context& ctx, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, const std::string& out, const std::string& err) {
  auto run = runMeasured(ctx, argv, env, out, err);
  if (!run) return run;
  if (run->exitCode != 0) return fail(Error(format("restic %s: exit %d: %s", argv[1], run->exitCode, tail(err))));
  return run;
}

// The agent's repository made by hand, then restic restore as an
// administrator would run it.
Result<HandRun> runByHand(const Context& ctx, const lab::S3Lab& s3, const testing::TempDir& work, const Dataset& d,
                          const std::string& password) {
  auto env = resticEnv(s3, work, std::string("agents/") + kAgentId, password);
  std::string out = work.file("hand.out"), err = work.file("hand.err");
  HandRun run;
  if (auto init = measured(ctx, {kRestic, "init"}, env, out, err); !init) return fail(init.error());
  std::fprintf(stderr, "restic backup by hand...\n");
  auto backup = measured(ctx, {kRestic, "backup", "--json", "--host", "bench", "--", d.path}, env, out, err);
  if (!backup) return fail(backup.error());
  run.backup = *backup;
  run.snapshot = lastMessage(out, "summary").value("snapshot_id", "");
  if (run.snapshot.empty()) return fail(Error("restic backup printed no snapshot id"));
  std::fprintf(stderr, "restic restore by hand...\n");
  auto restore =
      measured(ctx, {kRestic, "restore", run.snapshot, "--json", "--target", work.file("by-hand")}, env, out, err);
  if (!restore) return fail(restore.error());
  run.restore = *restore;
  run.summary = lastMessage(out, "summary");
  std::error_code ec;
  std::filesystem::remove_all(work.file("by-hand"), ec);  // room for the agent's copy
  return run;
}

Json restoreJob(const std::string& snapshot, const std::string& target) {
  return {{"kind", "restore"},
          {"runId", "bench-restore"},
          {"jobId", "job-1"},
          {"repository", std::string("agents/") + kAgentId},
          {"resticSnapshotId", snapshot},
          {"target", {{"mode", "directory"}, {"path", target}}}};
}

void report(const Dataset& d, const HandRun& hand, const AgentRun& agent) {
  const Json& r = agent.result;
  std::printf("restore of %.2f GiB in %d files (%s)\n", static_cast<double>(d.bytes) / kGiB, d.files, d.path.c_str());
  std::printf("  %-34s %9s %12s %10s\n", "", "wall s", "CPU s", "peak MiB");
  std::printf("  %-34s %9.1f %12.2f %10.1f\n", "restic backup by hand (setup)", hand.backup.wall, hand.backup.cpu(),
              static_cast<double>(hand.backup.maxRssKiB) / 1024);
  std::printf("  %-34s %9.1f %12.2f %10.1f\n", "restic restore by hand", hand.restore.wall, hand.restore.cpu(),
              static_cast<double>(hand.restore.maxRssKiB) / 1024);
  std::printf("  by hand: %lld files and folders, %lld bytes restored\n",
              static_cast<long long>(hand.summary.value("files_restored", int64_t{0})),
              static_cast<long long>(hand.summary.value("bytes_restored", int64_t{0})));
  size_t progressEvents = 0;
  for (const auto& ev : agent.events)
    if (ev.contains("bytesProcessed")) progressEvents++;
  std::printf("  agent:   %s, %lld files and folders, %lld bytes restored, %zu progress events\n",
              r.value("status", "?").c_str(), static_cast<long long>(r.value("filesProcessed", int64_t{0})),
              static_cast<long long>(r.value("bytesProcessed", int64_t{0})), progressEvents);
  reportAgent(agent, "restore", hand.restore.cpu(), 1);
}

int run(const Context& ctx, const Shape& o) {
  auto bench = setUp(ctx, kDataRoot, o);
  if (!bench) return 1;
  const Dataset& data = bench->data;
  const lab::S3Lab& s3 = *bench->s3;
  testing::TempDir work("velmora-restore-bench");
  auto password = randomHex(16);
  if (!password) return stopped(ctx, password.error());
  auto hand = runByHand(ctx, s3, work, data, *password);
  if (!hand) return stopped(ctx, hand.error());
  std::fprintf(stderr, "restore through the agent...\n");
  auto agent = runAgentJob(ctx, apiOptions(s3, kAgentId, *password), s3, work,
                           restoreJob(hand->snapshot, work.file("by-agent")), kJobLimit);
  if (!agent) return stopped(ctx, agent.error());
  report(data, *hand, *agent);
  return agent->result.value("status", "") == "succeeded" ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) { return velmora::bench::benchMain(argc, argv, "restore_bench", velmora::bench::run); }
