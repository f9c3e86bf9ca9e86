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
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>

#include "base/files.h"
#include "base/format.h"
#include "base/signals.h"
#include "dataset.h"
#include "measure.h"
#include "tests/lab/fakeapi.h"
#include "tests/lab/s3lab.h"
#include "tests/support/agentprocess.h"
#include "tests/support/tempdir.h"

namespace velmora::bench {
namespace {

using namespace std::chrono_literals;
using lab::Json;
using Steady = std::chrono::steady_clock;

const char kRestic[] = "/usr/local/bin/restic";
const char kDataRoot[] = "/var/tmp/velmora-backup-bench";
constexpr double kGiB = 1024.0 * 1024 * 1024;
constexpr auto kJobLimit = 4h;

struct Options {
  int64_t bytes = 2LL << 30;
  int files = 20000;
};

std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  if (argc > 3) return std::nullopt;
  if (argc > 1) {
    char* end = nullptr;
    double gib = std::strtod(argv[1], &end);
    if (*end != '\0' || !(gib > 0) || gib > 1024) return std::nullopt;
    o.bytes = static_cast<int64_t>(gib * kGiB);
  }
  if (argc > 2) {
    char* end = nullptr;
    long files = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || files < 1 || files > 10'000'000) return std::nullopt;
    o.files = static_cast<int>(files);
  }
  if (o.bytes < o.files) return std::nullopt;
  return o;
}

std::string pathEnv() {
  const char* p = std::getenv("PATH");
  return "PATH=" + std::string(p ? p : "/usr/bin:/bin");
}

// Polls pred every 200 ms until it holds; false when ctx ends or limit passes.
bool waitUntil(const Context& ctx, Duration limit, const std::function<bool()>& pred) {
  auto until = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() >= until || !sleep(ctx, 200ms)) return false;
  }
  return true;
}

// The storage addressed by the machine's name, as real storage is by its
// own: Go sends nothing for a literal loopback address through a proxy, and
// the agent's traffic is meant to pass its local proxy.
bool directToStorage() {
  const char* direct = std::getenv("VELMORA_BENCH_DIRECT");
  return direct && std::string(direct) == "1";
}

std::string storageURL(const lab::S3Lab& s3) {
  lab::NamedLoopback named = lab::machineLoopback();
  return directToStorage() || named.address.empty() ? s3.url() : s3.urlFor(named.host);
}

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

std::string tail(const std::string& file) {
  auto text = readFile(file);
  if (!text) return "";
  return text->size() > 2000 ? text->substr(text->size() - 2000) : *text;
}

struct HandRun {
  ChildUsage init, backup;
  Summary summary;
};

// restic init and restic backup, as an administrator would run them.
Result<HandRun> runByHand(const Context& ctx, const lab::S3Lab& s3, const testing::TempDir& work, const Dataset& d) {
  auto password = randomHex(16);
  if (!password) return fail(password.error());
  std::vector<std::string> env = {pathEnv(),
                                  "HOME=" + work.file("hand-home"),
                                  "RESTIC_CACHE_DIR=" + work.file("hand-cache"),
                                  "SSL_CERT_FILE=" + s3.caFile(),
                                  "RESTIC_REPOSITORY=s3:" + storageURL(s3) + "/" + s3.bucket() + "/bench/by-hand",
                                  "RESTIC_PASSWORD=" + *password,
                                  std::string("AWS_ACCESS_KEY_ID=") + lab::S3Lab::kAccessKey,
                                  std::string("AWS_SECRET_ACCESS_KEY=") + lab::S3Lab::kSecretKey,
                                  "AWS_DEFAULT_REGION=us-east-1"};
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

struct AgentRun {
  double wall = 0;                                         // from the job's hand-over to its result
  ProcTimes start, end;                                    // the agent's CPU when the job came and went
  long peakKiB = 0, rssKiB = 0, anonKiB = 0, fileKiB = 0;  // just before it was stopped
  Json result;
  size_t progressEvents = 0;
  int64_t proxied = 0;  // bytesUploaded of the last progress event
};

lab::FakeAPIOptions apiOptions(const lab::S3Lab& s3, const std::string& agentId) {
  lab::FakeAPIOptions o;
  o.agentId = agentId;
  o.credentials["bucket"] = s3.bucket();
  o.credentials["endpoint"] = storageURL(s3);
  o.credentials["accessKeyId"] = lab::S3Lab::kAccessKey;
  o.credentials["secretAccessKey"] = lab::S3Lab::kSecretKey;
  return o;
}

Json backupJob(const Dataset& d) {
  return {{"kind", "backup"},
          {"runId", "bench-1"},
          {"jobId", "job-1"},
          {"policyId", "pol-1"},
          {"policy", {{"type", "incremental"}, {"paths", {d.path}}, {"recursive", true}}}};
}

std::unique_ptr<testing::AgentProcess> startAgent(const lab::FakeAPI& api, const lab::S3Lab& s3,
                                                  const testing::TempDir& work) {
  return std::make_unique<testing::AgentProcess>(testing::AgentSetup{.binary = AGENT_BIN,
                                                                     .apiURL = api.url(),
                                                                     .caFiles = {api.caFile(), s3.caFile()},
                                                                     .dir = work.path(),
                                                                     .home = work.file("agent-home"),
                                                                     .restic = kRestic},
                                                 std::vector<std::string>{"run", "-poll-interval", "1s"});
}

std::string logTail(const testing::AgentProcess& p) {
  auto lines = p.log().lines();
  std::string out;
  for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); i++) out += lines[i] + "\n";
  return out;
}

// The agent waits for work: registered, heartbeating and claiming.
Error waitReady(const Context& ctx, const testing::AgentProcess& agent, const lab::FakeAPI& api) {
  if (!waitUntil(ctx, 60s, [&] { return api.requests("POST", "/agent/jobs/claim").size() > 0; }))
    return Error("the agent did not start polling for jobs:\n" + logTail(agent));
  return {};
}

Result<AgentRun> runAgent(const Context& ctx, const lab::S3Lab& s3, const testing::TempDir& work, const Dataset& d) {
  lab::FakeAPI api(work.path(), apiOptions(s3, "agt_bench"));
  auto agent = startAgent(api, s3, work);
  // restic runs in a process group of its own: only the agent can stop it.
  struct Stop {
    const testing::AgentProcess& agent;
    ~Stop() {
      if (agent.wait(0ms)) return;
      if (auto code = agent.stop(60s); code != 0) std::fprintf(stderr, "the agent ended with %d\n", code ? *code : -1);
    }
  } stop{*agent};
  if (Error e = waitReady(ctx, *agent, api)) return fail(e);
  AgentRun run;
  auto started = procTimes(agent->pid());
  if (!started) return fail(Error("cannot read the agent's /proc entry"));
  run.start = *started;
  std::fprintf(stderr, "backup through the agent...\n");
  auto t0 = Steady::now();
  api.addJob(backupJob(d));
  const std::string resultPath = "/agent/runs/bench-1/result";
  if (!waitUntil(ctx, kJobLimit, [&] { return !api.requests("POST", resultPath).empty(); }))
    return fail(Error("no result from the agent:\n" + logTail(*agent)));
  auto posted = api.requests("POST", resultPath).front();
  run.wall = std::chrono::duration<double>(posted.at - t0).count();
  run.result = Json::parse(posted.body);
  for (const auto& e : api.requests("POST", "/agent/runs/bench-1/events")) {
    Json ev = Json::parse(e.body);
    if (ev.value("bytesProcessed", 0) == 0) continue;
    run.progressEvents++;
    run.proxied = ev.value("bytesUploaded", int64_t{0});
  }
  // The result is posted once restic has been reaped.
  auto ended = procTimes(agent->pid());
  if (!ended) return fail(Error("cannot read the agent's /proc entry"));
  run.end = *ended;
  run.peakKiB = statusKiB(agent->pid(), "VmHWM");
  run.rssKiB = statusKiB(agent->pid(), "VmRSS");
  run.anonKiB = statusKiB(agent->pid(), "RssAnon");
  run.fileKiB = statusKiB(agent->pid(), "RssFile");
  return run;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
double mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

void report(const Dataset& d, const HandRun& hand, const AgentRun& agent) {
  const Json& r = agent.result;
  double own = agent.end.own() - agent.start.own(), children = agent.end.children - agent.start.children;
  double restic = hand.backup.cpu();
  std::printf("backup of %.2f GiB in %d files (%s)\n", static_cast<double>(d.bytes) / kGiB, d.files, d.path.c_str());
  std::printf("  %-34s %9s %12s %10s\n", "", "wall s", "CPU s", "peak MiB");
  std::printf("  %-34s %9.1f %12.2f %10.1f\n", "restic init by hand", hand.init.wall, hand.init.cpu(),
              mib(hand.init.maxRssKiB));
  std::printf("  %-34s %9.1f %12.2f %10.1f\n", "restic backup by hand", hand.backup.wall, restic,
              mib(hand.backup.maxRssKiB));
  std::printf("  %-34s %9.1f\n", "agent job, hand-over to result", agent.wall);
  std::printf("  %-34s %9s %12.2f\n", "  restic run by the agent, all", "", children);
  std::printf("  %-34s %9s %12.3f %10.1f   (user %.3f, system %.3f)\n", "  the agent itself", "", own,
              mib(agent.peakKiB), agent.end.user - agent.start.user, agent.end.sys - agent.start.sys);
  std::printf("  by hand: %lld files, %lld bytes read, %lld bytes added\n", static_cast<long long>(hand.summary.files),
              static_cast<long long>(hand.summary.bytes), static_cast<long long>(hand.summary.added));
  std::printf("  agent:   %s, %lld files, %lld bytes read, %lld bytes added, %zu progress events",
              r.value("status", "?").c_str(), static_cast<long long>(r.value("filesProcessed", int64_t{0})),
              static_cast<long long>(r.value("bytesProcessed", int64_t{0})),
              static_cast<long long>(r.value("bytesAdded", int64_t{0})), agent.progressEvents);
  if (agent.progressEvents > 0)
    std::printf(" (the last: %lld bytes through its proxy)", static_cast<long long>(agent.proxied));
  std::printf("\n");
  std::printf("agent CPU / restic backup CPU by hand:  %.2f %% (aim < 3 %%)\n", 100.0 * own / restic);
  std::printf("agent CPU / its own restic's CPU:       %.2f %%\n", children > 0 ? 100.0 * own / children : 0.0);
  std::printf("agent CPU since start:                  %.3f s\n", agent.end.own());
  std::printf("agent peak resident memory (VmHWM):     %.1f MiB = %.1f MB (aim < 20 MB)\n", mib(agent.peakKiB),
              mb(agent.peakKiB));
  std::printf("  at the end %.1f MiB: %.1f MiB private, %.1f MiB mapped files (program and shared libraries)\n",
              mib(agent.rssKiB), mib(agent.anonKiB), mib(agent.fileKiB));
}

int run(const Context& ctx, const Options& o) {
  if (access(kRestic, X_OK) != 0) {
    std::fprintf(stderr, "restic is not installed in /usr/local/bin (scripts/install-deps)\n");
    return 1;
  }
  auto data = ensureDataset(ctx, kDataRoot, o.bytes, o.files);
  if (!data) {
    std::fprintf(stderr, "data: %s\n", data.error().text().c_str());
    return 1;
  }
  if (Error e = warm(ctx, *data)) {
    std::fprintf(stderr, "reading the data: %s\n", e.text().c_str());
    return 1;
  }
  lab::NamedLoopback named = lab::machineLoopback();
  if (named.address.empty() && !directToStorage())
    std::fprintf(stderr, "warning: %s does not resolve to 127.0.0.0/8 only; restic bypasses the agent's proxy\n",
                 named.host.c_str());
  auto s3 = lab::S3Lab::start({.address = named.address.empty() ? "127.0.0.1" : named.address});
  if (!s3) {
    std::fprintf(stderr, "s3rver: %s\n", s3.error().text().c_str());
    return 1;
  }
  testing::TempDir work("velmora-backup-bench");
  auto hand = runByHand(ctx, **s3, work, *data);
  if (!hand) {
    std::fprintf(stderr, "%s\n", ctx.done() ? "interrupted" : hand.error().text().c_str());
    return 1;
  }
  auto agent = runAgent(ctx, **s3, work, *data);
  if (!agent) {
    std::fprintf(stderr, "%s\n", ctx.done() ? "interrupted" : agent.error().text().c_str());
    return 1;
  }
  report(*data, *hand, *agent);
  return agent->result.value("status", "") == "succeeded" ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora;
  auto opts = bench::parseArgs(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "usage: backup_bench [GiB] [files]   (2 and 20000 by default)\n");
    return 2;
  }
  // Before any other thread: a signal ends the run through the context, so
  // the storage and the children are cleaned up on the way out.
  auto [ctx, cancel] = withCancel(Context());
  StopSignals signals(cancel);
  try {
    return bench::run(ctx, *opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backup_bench: %s\n", e.what());
    return 1;
  }
}
