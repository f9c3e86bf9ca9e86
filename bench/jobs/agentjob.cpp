/*
 * Holds the steps shared by benchmarks that compare restic run by hand with a job run by the
 * agent. setUp prepares the data and the storage server; resticEnv and apiOptions then take the
 * address from the same function, so both sides reach that server by the same route. runAgentJob
 * drives a real agent through a fake API and samples its CPU time before and after the job, and
 * reportAgent turns the samples into ratios. The long waits watch the context, so a cancel ends
 * them early.
 */
#include "agentjob.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "tests/support/agentprocess.h"

namespace velmora::bench {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string pathEnv() {
  const char* p = std::getenv("PATH");
  return "PATH=" + std::string(p ? p : "/usr/bin:/bin");
}

std::string logTail(const testing::AgentProcess& p) {
  auto lines = p.log().lines();
  std::string out;
  // Keeps the last 20 lines: 25 lines start at index 5. Comparing first avoids an unsigned
  // wrap-around when there are fewer.
  for (size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); i++) out += lines[i] + "\n";
  return out;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }
double mb(long kib) { return static_cast<double>(kib) * 1024.0 / 1e6; }

}  // namespace

// Tests the condition before the clock, so one that already holds succeeds even with no time left.
// False means either the limit or a cancel; stopped() tells them apart through the context.
bool waitUntil(const Context& ctx, Duration limit, const std::function<bool()>& pred) {
  auto until = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() >= until || !sleep(ctx, 200ms)) return false;
  }
  return true;
}

bool directToStorage() {
  const char* direct = std::getenv("VELMORA_BENCH_DIRECT");
  // Only the exact value 1 switches this on; an empty value or "yes" does not.
  return direct && std::string(direct) == "1";
}

// The host name takes restic through the agent's proxy, the plain address goes past it. The
// address is also the fallback when the name has no usable loopback address.
std::string storageURL(const lab::S3Lab& s3) {
  lab::NamedLoopback named = lab::machineLoopback();
  return directToStorage() || named.address.empty() ? s3.url() : s3.urlFor(named.host);
}

std::vector<std::string> resticEnv(const lab::S3Lab& s3, const testing::TempDir& work, const std::string& prefix,
                                   const std::string& password) {
  return {pathEnv(),
          "HOME=" + work.file("hand-home"),
          "RESTIC_CACHE_DIR=" + work.file("hand-cache"),
          "SSL_CERT_FILE=" + s3.caFile(),
          "RESTIC_REPOSITORY=s3:" + storageURL(s3) + "/" + s3.bucket() + "/" + prefix,
          "RESTIC_PASSWORD=" + password,
          std::string("AWS_ACCESS_KEY_ID=") + lab::S3Lab::kAccessKey,
          std::string("AWS_SECRET_ACCESS_KEY=") + lab::S3Lab::kSecretKey,
          "AWS_DEFAULT_REGION=us-east-1"};
}

// The last 2000 bytes of a file, for error messages. An unreadable file gives an empty string, so
// the error being reported is not replaced by another.
std::string tail(const std::string& file) {
  auto text = readFile(file);
  if (!text) return "";
  return text->size() > 2000 ? text->substr(text->size() - 2000) : *text;
}

// Prints the reason for each failure itself, so the caller only has to return. The check for
// restic comes first because making the data can take long.
std::optional<Bench> setUp(const Context& ctx, const std::string& root, const Shape& shape) {
  if (access(kRestic, X_OK) != 0) {
    std::fprintf(stderr, "restic is not installed in /usr/local/bin (scripts/install-deps)\n");
    return std::nullopt;
  }
  auto data = ensureDataset(ctx, root, shape.bytes, shape.files);
  if (!data) {
    std::fprintf(stderr, "data: %s\n", data.error().text().c_str());
    return std::nullopt;
  }
  // Reads the data once beforehand, so the side that runs first does not pay for disk reads that
  // the second is spared.
  if (Error e = warm(ctx, *data)) {
    std::fprintf(stderr, "reading the data: %s\n", e.text().c_str());
    return std::nullopt;
  }
  lab::NamedLoopback named = lab::machineLoopback();
  if (named.address.empty() && !directToStorage())
    std::fprintf(stderr, "warning: %s does not resolve to 127.0.0.0/8 only; restic bypasses the agent's proxy\n",
                 named.host.c_str());
  // The server has to listen on the address the host name resolves to, or the URL built from that
  // name would not reach it.
  auto s3 = lab::S3Lab::start({.address = named.address.empty() ? "127.0.0.1" : named.address});
  if (!s3) {
    std::fprintf(stderr, "s3rver: %s\n", s3.error().text().c_str());
    return std::nullopt;
  }
  return Bench{*data, std::move(*s3)};
}

// After a cancel the error is usually just a consequence of it, such as a killed restic, so only
// the interruption is printed.
int stopped(const Context& ctx, const Error& why) {
  std::fprintf(stderr, "%s\n", ctx.done() ? "interrupted" : why.text().c_str());
  return 1;
}

lab::FakeAPIOptions apiOptions(const lab::S3Lab& s3, const std::string& agentId, const std::string& password) {
  lab::FakeAPIOptions o;
  o.agentId = agentId;
  o.credentials["bucket"] = s3.bucket();
  o.credentials["endpoint"] = storageURL(s3);
  o.credentials["accessKeyId"] = lab::S3Lab::kAccessKey;
  o.credentials["secretAccessKey"] = lab::S3Lab::kSecretKey;
  o.credentials["repositoryPassword"] = password;
  return o;
}

Result<AgentRun> runAgentJob(const Context& ctx, const lab::FakeAPIOptions& options, const lab::S3Lab& s3,
                             const testing::TempDir& work, const Json& job, Duration limit) {
  lab::FakeAPI api(work.path(), options);
  testing::AgentProcess agent(testing::AgentSetup{.binary = AGENT_BIN,
                                                  .apiURL = api.url(),
                                                  .caFiles = {api.caFile(), s3.caFile()},
                                                  .dir = work.path(),
                                                  .home = work.file("agent-home"),
                                                  .restic = kRestic},
                              std::vector<std::string>{"run", "-poll-interval", "1s"});
  // restic runs in a process group of its own: only the agent can stop it.
  struct Stop {
    const testing::AgentProcess& agent;
    // Runs on every return from here on, and before the agent and the API are destroyed, since
    // those were declared earlier. An agent that has already ended is left alone.
    ~Stop() {
      if (agent.wait(0ms)) return;
      // An empty result also compares unequal to 0, so an agent without an exit code is reported
      // too, as -1.
      if (auto code = agent.stop(60s); code != 0) std::fprintf(stderr, "the agent ended with %d\n", code ? *code : -1);
    }
  } stop{agent};
  // Waits for the first claim so that start-up stays out of the CPU difference and the wall time.
  if (!waitUntil(ctx, 60s, [&] { return api.requests("POST", "/agent/jobs/claim").size() > 0; }))
    return fail(Error("the agent did not start polling for jobs:\n" + logTail(agent)));
  AgentRun run;
  auto started = procTimes(agent.pid());
  if (!started) return fail(Error("cannot read the agent's /proc entry"));
  run.start = *started;
  const std::string runPath = "/agent/runs/" + job["runId"].get<std::string>();
  // Started before the job is queued, so the wall time includes up to about one poll interval of 1
  // s.
  auto t0 = Steady::now();
  api.addJob(job);
  if (!waitUntil(ctx, limit, [&] { return !api.requests("POST", runPath + "/result").empty(); }))
    return fail(Error("no result from the agent:\n" + logTail(agent)));
  auto posted = api.requests("POST", runPath + "/result").front();
  run.wall = std::chrono::duration<double>(posted.at - t0).count();
  run.result = Json::parse(posted.body);
  for (const auto& e : api.requests("POST", runPath + "/events")) run.events.push_back(Json::parse(e.body));
  // The result is posted once restic has been reaped.
  auto ended = procTimes(agent.pid());
  if (!ended) return fail(Error("cannot read the agent's /proc entry"));
  run.end = *ended;
  // The memory figures are read while the agent still runs; the guard above stops it only on
  // return. The peak covers its whole life, start-up included.
  run.peakKiB = statusKiB(agent.pid(), "VmHWM");
  run.rssKiB = statusKiB(agent.pid(), "VmRSS");
  run.anonKiB = statusKiB(agent.pid(), "RssAnon");
  run.fileKiB = statusKiB(agent.pid(), "RssFile");
  return run;
}

// Expects a resticCPU above zero, as it is a divisor. An agent at 1.2 s against 60 s by hand
// prints 2.00 %. The aim is only printed, never enforced.
void reportAgent(const AgentRun& agent, const std::string& what, double resticCPU, double cpuAim) {
  std::printf("  %-34s %9.1f\n", "agent job, hand-over to result", agent.wall);
  std::printf("  %-34s %9s %12.2f\n", "  restic run by the agent, all", "", agent.children());
  std::printf("  %-34s %9s %12.3f %10.1f   (user %.3f, system %.3f)\n", "  the agent itself", "", agent.own(),
              mib(agent.peakKiB), agent.end.user - agent.start.user, agent.end.sys - agent.start.sys);
  std::printf("agent CPU / restic %s CPU by hand:  %.2f %% (aim < %g %%)\n", what.c_str(),
              100.0 * agent.own() / resticCPU, cpuAim);
  // Guards against a job in which no child's CPU time was counted, which would divide by zero.
  std::printf("agent CPU / its own restic's CPU:       %.2f %%\n",
              agent.children() > 0 ? 100.0 * agent.own() / agent.children() : 0.0);
  // The end sample alone, not the difference, so this figure includes start-up.
  std::printf("agent CPU since start:                  %.3f s\n", agent.end.own());
  std::printf("agent peak resident memory (VmHWM):     %.1f MiB = %.1f MB (aim < 20 MB)\n", mib(agent.peakKiB),
              mb(agent.peakKiB));
  std::printf("  at the end %.1f MiB: %.1f MiB private, %.1f MiB mapped files (program and shared libraries)\n",
              mib(agent.rssKiB), mib(agent.anonKiB), mib(agent.fileKiB));
}

}  // namespace velmora::bench
