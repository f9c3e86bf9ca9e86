// A PostgreSQL database backed up through the agent against
// `pg_dump | restic backup --stdin` run by hand, in one run, both into fresh
// prefixes of s3rver over TLS:
//
//   database_bench [GiB]   (1 GiB by default)
//
// The lab's PostgreSQL server is started for the run and filled with rows of
// incompressible text; both sides dump the same database with the same
// pg_dump. Prints the wall times and their ratio, the agent's own CPU time
// (its children apart) and its peak resident memory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "base/format.h"
#include "base/signals.h"
#include "measure.h"
#include "tests/lab/dbservers.h"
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
// Shared by the role, pg_dump's environment and the agent's policy. It goes into the SQL between
// single quotes unescaped, so it must not contain one.
const char kPassword[] = "bench-pw";
constexpr double kGiB = 1024.0 * 1024 * 1024;

// Settings for the restic and pg_dump commands run by hand. The home and the restic cache lie in
// this run's temporary directory, so a cache left by earlier runs or by the user's own restic
// cannot change the figures.
std::vector<std::string> storageEnv(const lab::S3Lab& s3, const testing::TempDir& work, const std::string& prefix) {
  const char* p = std::getenv("PATH");
  return {"PATH=" + std::string(p ? p : "/usr/bin:/bin"),
          "HOME=" + work.path(),
          "RESTIC_CACHE_DIR=" + work.file("hand-cache"),
          "SSL_CERT_FILE=" + s3.caFile(),
          "RESTIC_REPOSITORY=s3:" + s3.url() + "/" + s3.bucket() + "/" + prefix,
          "RESTIC_PASSWORD=hand-password",
          std::string("AWS_ACCESS_KEY_ID=") + lab::S3Lab::kAccessKey,
          std::string("AWS_SECRET_ACCESS_KEY=") + lab::S3Lab::kSecretKey,
          "AWS_DEFAULT_REGION=us-east-1"};
}

// Rows of 1000 hexadecimal characters from a hash chain: text that neither
// PostgreSQL nor restic can compress much.
Error fill(const lab::PostgresLab& db, double gib) {
  // Counts about 1100 bytes a row, the text plus some overhead, and drops the fraction: 1 GiB
  // gives 1073741824 / 1100 = 976128 rows.
  long rows = static_cast<long>(gib * kGiB / 1100);
  // CREATE DATABASE cannot run inside a transaction block, so each statement gets a call of its
  // own. Both must succeed before the table can be made, since the next call connects to the new
  // database.
  for (const std::string& sql : {"CREATE ROLE backup LOGIN SUPERUSER PASSWORD '" + std::string(kPassword) + "'",
                                 std::string("CREATE DATABASE grande")})
    if (auto r = db.sql(sql); !r) return r.error();
  std::fprintf(stderr, "filling %ld rows...\n", rows);
  // EXTERNAL storage tells PostgreSQL not to compress the column, and it has to be set before the
  // INSERT because it only affects values stored afterwards.
  std::string sql = format(
      "ALTER DATABASE grande SET synchronous_commit = off;"
      "CREATE TABLE filas (id BIGINT, datos TEXT);"
      "ALTER TABLE filas ALTER COLUMN datos SET STORAGE EXTERNAL;"
      "INSERT INTO filas SELECT g, repeat(md5(g::text) || md5((g + 1)::text) || md5((g * 7)::text), 10) || "
      "left(md5((g * 13)::text), 40) FROM generate_series(1, %d) g;",
      rows);
  auto r = db.sql(sql, "grande");
  return r ? Error() : r.error();
}

// One agent job: the CPU samples taken around it, the wall time from hand-over to posted result,
// and the JSON the agent posted. The peak is the high-water mark of the agent's whole life, so it
// includes start-up.
struct Timed {
  double wall = 0;
  ProcTimes start, end;
  long peakKiB = 0;
  Json result;
};

// Runs init and then the dump pipeline, and returns the usage of the pipeline alone; the time of
// init goes out through initWall, which is set only when init succeeded. The usage is that of bash
// with the children it waited for, so its CPU time adds up pg_dump and restic.
Result<ChildUsage> byHand(const Context& ctx, const lab::PostgresLab& db, const lab::S3Lab& s3,
                          const testing::TempDir& work, double& initWall) {
  auto env = storageEnv(s3, work, "bench/by-hand");
  auto init = runMeasured(ctx, {kRestic, "init"}, env, work.file("init.out"), work.file("init.err"));
  if (!init || init->exitCode != 0) return fail(Error("restic init failed"));
  // The agent's job makes its repository too: compare with both steps.
  initWall = init->wall;
  // pg_dump runs with --no-password and never prompts, so it has to find the password in its
  // environment.
  env.push_back("PGPASSWORD=" + std::string(kPassword));
  // Without pipefail bash would return the status of restic alone, and a pg_dump that broke off
  // halfway would pass for a good backup.
  std::string pipeline = format(
      "set -o pipefail; %s/pg_dump -Fp --no-password --host=127.0.0.1 --port=%d --username=backup --dbname=grande | "
      "%s backup --json --host bench --stdin --stdin-filename grande.sql",
      lab::PostgresLab::binDir(), db.port(), kRestic);
  std::fprintf(stderr, "pg_dump | restic backup --stdin by hand...\n");
  auto run = runMeasured(ctx, {"/bin/bash", "-c", pipeline}, env, work.file("hand.out"), work.file("hand.err"));
  if (!run) return fail(run.error());
  if (run->exitCode != 0) return fail(Error(format("by hand: exit %d", run->exitCode)));
  return run;
}

// Starts an agent against a fake API, gives it one database job and waits for the posted result.
// The API is declared before the agent, so it is destroyed after it.
Result<Timed> throughAgent(const Context& ctx, const lab::PostgresLab& db, const lab::S3Lab& s3,
                           const testing::TempDir& work) {
  lab::FakeAPIOptions o;
  o.agentId = "agt_dbbench";
  o.credentials["bucket"] = s3.bucket();
  o.credentials["endpoint"] = s3.url();
  o.credentials["accessKeyId"] = lab::S3Lab::kAccessKey;
  o.credentials["secretAccessKey"] = lab::S3Lab::kSecretKey;
  lab::FakeAPI api(work.path(), o);
  testing::AgentProcess agent({.binary = AGENT_BIN,
                               .apiURL = api.url(),
                               .caFiles = {api.caFile(), s3.caFile()},
                               .dir = work.path(),
                               .restic = kRestic},
                              {"run", "-poll-interval", "200ms"});
  // The first claim shows that the agent is up and polling. Sampling only after it keeps start-up
  // out of both the CPU difference and the wall time.
  if (!api.waitForCount("POST", "/agent/jobs/claim", 1, 60s)) return fail(Error("the agent did not start"));
  Timed t;
  auto start = procTimes(agent.pid());
  if (!start) return fail(Error("cannot read the agent's /proc entry"));
  t.start = *start;
  std::fprintf(stderr, "the same through the agent...\n");
  Json policy = {{"source", "database"}, {"engine", "postgres"},
                 {"host", "127.0.0.1"},  {"port", db.port()},
                 {"username", "backup"}, {"password", kPassword},
                 {"ssl", "disable"},     {"databases", {{"mode", "single"}, {"name", "grande"}}},
                 {"type", "full"}};
  // The clock starts before the job is queued, so the wall time includes the agent's wait for its
  // next poll, about 200 ms at worst.
  auto t0 = Steady::now();
  api.addJob(
      {{"kind", "backup"}, {"runId", "bench-db"}, {"jobId", "job-1"}, {"policyId", "pol-1"}, {"policy", policy}});
  const std::string path = "/agent/runs/bench-db/result";
  // The sleep returns false once the context is cancelled, which ends the wait early.
  while (api.requests("POST", path).empty())
    if (!sleep(ctx, 200ms)) return fail(Error("interrupted"));
  auto posted = api.requests("POST", path).front();
  // Uses the time recorded with the request, not the moment this loop noticed it, so the 200 ms
  // polling here adds nothing to the result.
  t.wall = std::chrono::duration<double>(posted.at - t0).count();
  t.result = Json::parse(posted.body);
  // The second sample and the peak must be read before the agent is stopped, because its /proc
  // entry goes away with it.
  auto end = procTimes(agent.pid());
  if (!end) return fail(Error("cannot read the agent's /proc entry"));
  t.end = *end;
  t.peakKiB = statusKiB(agent.pid(), "VmHWM");
  std::ignore = agent.stop(60s);  // its exit code says nothing about the job
  return t;
}

int run(const Context& ctx, double gib) {
  // Checks for the tools first, so a machine without them gets one clear message before any server
  // is started.
  if (access(kRestic, X_OK) != 0 || !lab::PostgresLab::missing().empty() || !lab::S3Lab::missing().empty()) {
    std::fprintf(stderr, "needs restic, s3rver and the PostgreSQL server (scripts/install-deps)\n");
    return 1;
  }
  auto db = lab::PostgresLab::start();
  auto s3 = lab::S3Lab::start();
  if (!db || !s3) {
    std::fprintf(stderr, "the lab did not start: %s\n", (!db ? db.error() : s3.error()).text().c_str());
    return 1;
  }
  // An Error tests true when it holds a failure, so this branch is the failing one.
  if (Error e = fill(**db, gib)) {
    std::fprintf(stderr, "filling the database: %s\n", e.text().c_str());
    return 1;
  }
  testing::TempDir work("velmora-db-bench");
  double initWall = 0;
  // Both sides use the same database and storage server, one after the other, so neither competes
  // with the other for CPU or disk.
  auto hand = byHand(ctx, **db, **s3, work, initWall);
  if (!hand) {
    std::fprintf(stderr, "%s\n", hand.error().text().c_str());
    return 1;
  }
  auto agent = throughAgent(ctx, **db, **s3, work);
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().text().c_str());
    return 1;
  }
  const Json& r = agent->result;
  // The counters run from process start, so the difference is the job's share: 0.40 s before and
  // 0.65 s after give 0.25 s.
  double own = agent->end.own() - agent->start.own();
  std::printf("PostgreSQL database of %.2f GiB requested (%lld bytes dumped by the agent)\n", gib,
              static_cast<long long>(r.value("bytesProcessed", int64_t{0})));
  std::printf("  pg_dump | restic backup --stdin by hand: %.1f s wall\n", hand->wall);
  std::printf("  agent job, hand-over to result:          %.1f s wall (%s)\n", agent->wall,
              r.value("status", "?").c_str());
  std::printf("  restic init by hand:                     %.1f s wall\n", initWall);
  // With 33 s for the agent, 30 s for the pipeline and 3 s for init, this prints 1.100 and 1.000.
  // The second figure is the like-for-like one, as the agent's job creates its repository too.
  std::printf("agent wall / by-hand wall:                 %.3f (%.3f against init and backup by hand)\n",
              agent->wall / hand->wall, agent->wall / (hand->wall + initWall));
  std::printf(
      "agent's own CPU:                           %.3f s (user %.3f, system %.3f) = %.2f %% of the "
      "by-hand pipeline's CPU (%.2f s)\n",
      own, agent->end.user - agent->start.user, agent->end.sys - agent->start.sys, 100.0 * own / hand->cpu(),
      hand->cpu());
  std::printf("agent peak resident memory (VmHWM):        %.1f MiB\n", static_cast<double>(agent->peakKiB) / 1024.0);
  return r.value("status", "") == "succeeded" ? 0 : 1;
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
  using namespace velmora;
  double gib = argc > 1 ? std::atof(argv[1]) : 1.0;
  // Written as a negation so that NaN is refused as well; text that is not a number becomes 0 in
  // atof and ends up here too.
  if (!(gib > 0) || gib > 64) {
    std::fprintf(stderr, "usage: database_bench [GiB]   (1 by default)\n");
    return 2;
  }
  // The waits in both runs watch this context. Cancelling it makes run() return normally, so the
  // servers and the temporary directory are still cleaned up by their destructors.
  auto [ctx, cancel] = withCancel(Context());
  StopSignals signals(cancel);
  return bench::run(ctx, gib);
}
