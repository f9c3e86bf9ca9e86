// Heartbeat round trips per second over one kept HTTPS connection: this
// build's HTTP client and, side by side in the same run and against the same
// fake API, the client of another build of this benchmark.
//
//   http_bench [--seconds S] [--rounds N] [--reference OTHER_HTTP_BENCH]
//   http_bench --client URL CA SECONDS   (one side; prints "trips failures")
//
// Each round runs every side once, in turn, as a child process; the figures
// are the medians of the rounds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/process.h"
#include "tests/lab/fakeapi.h"
#include "tests/support/tempdir.h"

namespace {

using namespace velmora;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// A heartbeat the size of a real one.
const char kBody[] =
    R"({"version":"v1.1.0","hostname":"servidor-1","os":"linux","osVersion":"12.8","resticVersion":"0.18.0",)"
    R"("capabilities":["maintenance","restore","upload-limit","upload-limit-schedule","download-limit",)"
    R"("compression","cancel","legacy","disk-space","maintenance:prune","maintenance:check"],)"
    R"("downloadHost":"downloads.velmora.example","runAsUser":"root","runAsId":"0","elevated":true,)"
    R"("runMode":"service","volumes":[{"path":"/","totalBytes":107374182400,"freeBytes":53687091200}]})";

int client(const std::string& url, const std::string& ca, double secs) {
  http::Options o;
  // Answers for the CA file and gives an empty string for the rest, so the caller's environment
  // cannot slip into the measurement through this hook.
  o.getenv = [ca](const std::string& name) { return name == "SSL_CERT_FILE" ? ca : std::string(); };
  http::Client c(o);
  http::Request req{"POST",
                    url + "/agent/heartbeat",
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer vla_fake0123"}},
                    std::string(kBody)};
  req.maxErrorBody = 1024;
  if (auto first = c.send({}, req); !first || first->status != 200) {  // connection and handshake: not counted
    std::fprintf(stderr, "%s\n", first ? "unexpected status" : first.error().text().c_str());
    return 1;
  }
  long trips = 0, failures = 0;
  // The cast turns fractional seconds such as 2.5 into whole clock ticks. The deadline is checked
  // before each trip, so the last one may end a little after it.
  auto end = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(secs));
  while (Steady::now() < end) {
    auto r = c.send({}, req);
    (r && r->status == 200 ? trips : failures)++;
  }
  std::printf("%ld %ld\n", trips, failures);
  return 0;
}

// One program under test. Both vectors gain one entry per successful round, while failures are
// summed over the rounds.
struct Side {
  std::string name, bin;
  std::vector<double> perSecond, cpuMicrosPerTrip;
  long failures = 0;
};

// Takes a copy, so sorting leaves the caller's round order alone. An even count gives the upper of
// the two middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs one side as a child in client mode and records its round. A false return means the round
// gave no usable figures, and main then ends the benchmark.
bool runSide(Side& s, const lab::FakeAPI& api, double secs) {
  Command cmd{s.bin, {"--client", api.url(), api.caFile(), std::to_string(secs)}};
  cmd.pipeStdout = true;
  auto p = Process::start({}, cmd);
  if (!p) {
    std::fprintf(stderr, "%s: %s\n", s.name.c_str(), p.error().text().c_str());
    return false;
  }
  std::string out;
  char buf[256];
  // Reads to the end of the output before waiting, since a child blocked on a full pipe would
  // never exit.
  for (auto n = (*p)->read(buf, sizeof buf); n && *n > 0; n = (*p)->read(buf, sizeof buf)) out.append(buf, *n);
  if (Error e = (*p)->wait()) {
    std::fprintf(stderr, "%s: %s\n", s.name.c_str(), e.text().c_str());
    return false;
  }
  long trips = 0, failures = 0;
  // A round without a single good trip is refused, which also keeps the division by trips below
  // from dividing by zero.
  if (std::sscanf(out.c_str(), "%ld %ld", &trips, &failures) != 2 || trips == 0) return false;
  auto use = (*p)->usage();
  // The child's whole CPU time, so its start-up, the handshake and the uncounted first trip are
  // spread over the rest: 1.5 s over 30000 trips gives 50 µs.
  double cpu = std::chrono::duration<double>(use.user + use.system).count();
  s.perSecond.push_back(static_cast<double>(trips) / secs);
  s.cpuMicrosPerTrip.push_back(cpu * 1e6 / static_cast<double>(trips));
  s.failures += failures;
  return true;
}

std::string self() {
  char path[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Must come before the option loop: the children started by runSide are this same program and
  // have to end here, not start a benchmark of their own.
  if (args.size() == 4 && args[0] == "--client") return client(args[1], args[2], std::atof(args[3].c_str()));
  double secs = 5;
  int rounds = 3;
  std::vector<Side> sides{{"this build", self()}};
  // Options are read as name and value pairs; an unknown name is skipped with its value, and a
  // last name without a value is ignored.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--seconds") secs = std::atof(args[i + 1].c_str());
    if (args[i] == "--rounds") rounds = std::atoi(args[i + 1].c_str());
    if (args[i] == "--reference") sides.push_back({"reference", args[i + 1]});
  }
  testing::TempDir dir("velmora-http-bench");
  lab::FakeAPIOptions opts;
  opts.keepRequests = 16;
  lab::FakeAPI api(dir.path(), opts);
  // Alternating the sides within a round spreads slow changes in machine load over both of them.
  for (int r = 0; r < rounds; ++r)
    for (auto& s : sides)
      if (!runSide(s, api, secs)) return 1;

  std::printf("heartbeat round trips over one kept HTTPS connection, %d rounds of %.0f s each\n", rounds, secs);
  for (const auto& s : sides)
    std::printf("  %-10s  %8.0f per second   %6.1f µs CPU per trip   %ld failures\n", s.name.c_str(),
                median(s.perSecond), median(s.cpuMicrosPerTrip), s.failures);
  if (sides.size() == 2)
    std::printf("  ratio this/reference: %.2f x the round trips, %.2f x the CPU per trip\n",
                median(sides[0].perSecond) / median(sides[1].perSecond),
                median(sides[0].cpuMicrosPerTrip) / median(sides[1].cpuMicrosPerTrip));
  return 0;
}
