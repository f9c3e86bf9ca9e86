// The local proxy over loopback, figures side by side in one run:
//   uploadlimit_bench [--mib N] [--seconds S] [--rates 1,10,50] [--switch S]
// 1. N MiB (default 1024) uploaded directly and through an unthrottled
//    tunnel: throughput, their ratio, and the proxy's CPU time per GiB.
// 2. Uploads through a tunnel at each rate (MiB/s) for S seconds (default
//    20): measured rate against the limit.
// 3. A limiter whose schedule drops from 10 to 1 MiB/s and back, refreshed
//    every second: time until the wire follows (over --switch seconds).
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include <cctz/civil_time.h>
#include <openssl/evp.h>

#include "uploadlimit/limiter.h"
#include "uploadlimit/proxy.h"
#include "uploadlimit/testnet.h"

namespace {

using namespace velmora;
using namespace velmora::uploadlimit;
using namespace velmora::uploadlimit::testnet;
using Steady = std::chrono::steady_clock;
constexpr int64_t MiB = 1 << 20;

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// RUSAGE_SELF sums the threads of this process and leaves out forked children, which is what lets
// throughput() keep the client and the sink out of the proxy's figure.
double cpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto tv = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// Counts what arrives.
struct Sink {
  // Declared before the server because the server's handler adds to it: members are built in order
  // and destroyed in reverse, so the counter outlives the handler's owner. It is never reset, so a
  // caller that reuses a sink has to work with differences.
  std::atomic<int64_t> received{0};
  Server server{[this](int fd) {
    std::vector<char> buf(256 * 1024);
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) received += n;
  }};
};

// Writes `total` bytes (or until `stop`) to fd.
void pump(int fd, int64_t total, const std::atomic<bool>* stop = nullptr) {
  std::vector<char> buf(64 * 1024, 'x');
  // The flag is looked at between sends only; a send blocked on a full socket buffer has to return
  // first.
  for (int64_t done = 0; done < total && !(stop && *stop);) {
    // The last piece is cut so that exactly `total` bytes go out: 100000 bytes are sent as 65536
    // and then 34464 if each send takes all it is offered.
    size_t n = static_cast<size_t>(std::min<int64_t>(int64_t(buf.size()), total - done));
    // With MSG_NOSIGNAL a closed peer makes send fail, which ends the loop, instead of raising
    // SIGPIPE and killing the benchmark.
    ssize_t w = ::send(fd, buf.data(), n, MSG_NOSIGNAL);
    if (w <= 0) return;
    done += w;
  }
}

std::string basicAuth(const std::string& proxyURL) {
  auto u = parseURL(proxyURL);
  std::string creds = u->user + ":" + u->password;
  // Base64 turns each 3 bytes, the last group rounded up, into 4 characters, and EVP_EncodeBlock
  // adds a NUL. Ten bytes of credentials need 4 * 4 + 1 = 17; the call returns 16, and the resize
  // drops the NUL.
  std::string out(4 * ((creds.size() + 2) / 3) + 1, '\0');
  out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(creds.data()), int(creds.size()))));
  return "Basic " + out;
}

// A tunnel through the proxy at proxyURL to the sink.
Sock tunnel(const std::string& proxyURL, int sinkPort) {
  auto u = parseURL(proxyURL);
  Sock fd = connectTo(std::stoi(u->port));
  std::string target = "127.0.0.1:" + std::to_string(sinkPort);
  sendAll(fd.get(), "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                        "\r\nProxy-Authorization: " + basicAuth(proxyURL) + "\r\n\r\n");
  if (readResponse(fd.get()).status != 200) {
    std::fprintf(stderr, "the proxy refused the tunnel\n");
    std::exit(1);
  }
  return fd;
}

Upstream direct() {
  return [](const Url&) -> Result<std::optional<Url>> { return std::optional<Url>(); };
}

// Seconds until the sink has received all the bytes, not until send has accepted them, since the
// tail may still sit in socket buffers. The count is taken relative to `before` because
// throughput() sends two uploads to one sink.
double upload(Sock fd, Sink& sink, int64_t bytes) {
  int64_t before = sink.received;
  auto t0 = Steady::now();
  pump(fd.get(), bytes);
  while (sink.received - before < bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
  fd.reset();
  return seconds(Steady::now() - t0);
}

// The client and the storage run in a child process, so that this process's
// CPU time is the proxy's alone.
void throughput(int64_t mib) {
  int64_t bytes = mib * MiB;
  auto p = StartProxy(std::make_shared<Bucket>(0), ::direct());
  std::string url = (*p)->URL();
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  double cpu0 = cpuSeconds();
  pid_t pid = fork();
  if (pid == 0) {
    Sink sink;
    double direct = upload(connectTo(sink.server.port()), sink, bytes);
    double proxied = upload(tunnel(url, sink.server.port()), sink, bytes);
    std::printf("1. %lld MiB over loopback\n", static_cast<long long>(mib));
    std::printf("   direct      %8.1f MiB/s\n", double(mib) / direct);
    std::printf("   via proxy   %8.1f MiB/s\n", double(mib) / proxied);
    // Both values are seconds, so the ratio of the rates is the inverse one: 0.5 s direct and 0.8
    // s proxied give 0.625.
    std::printf("   ratio proxy/direct %.3f\n", direct / proxied);
    std::fflush(stdout);
    // Leaves without running destructors or exit handlers on the child's copy of the proxy, whose
    // threads exist only in the parent. _exit does not flush stdio either, hence the flush before
    // it.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double gib = double(bytes) / (1024.0 * MiB);
  std::printf("   proxy cpu %.2f s/GiB (sent %lld)\n", (cpuSeconds() - cpu0) / gib,
              static_cast<long long>((*p)->Sent()));
}

void accuracy(const std::vector<double>& rates, double secs) {
  std::printf("2. throttled tunnel, %.0f s per rate\n", secs);
  for (double rate : rates) {
    Sink sink;
    auto p = StartProxy(std::make_shared<Bucket>(int64_t(rate * MiB)), direct());
    Sock fd = tunnel((*p)->URL(), sink.server.port());
    std::atomic<bool> stop{false};
    std::thread writer([&] { pump(fd.get(), INT64_MAX, &stop); });
    auto t0 = Steady::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    // Divides by the time that really passed, as the sleep may overrun; the tunnel's handshake
    // came before t0 and does not count.
    double got = double(sink.received.load()) / seconds(Steady::now() - t0) / MiB;
    stop = true;
    (*p)->Close();
    writer.join();
    // Closed only after the join, so the writer never sends on a closed or reused descriptor.
    fd.reset();
    std::printf("   limit %6.1f MiB/s   measured %8.3f MiB/s   error %+.2f%%\n", rate, got, (got / rate - 1) * 100);
  }
}

// Seconds from `from` until the rate over the next 500 ms stays within the
// bound (below it when `down`, above it otherwise).
double settle(const std::vector<std::pair<double, int64_t>>& samples, double from, double bound, bool down) {
  for (size_t i = 0; i < samples.size(); ++i) {
    if (samples[i].first < from) continue;
    size_t j = i;
    while (j < samples.size() && samples[j].first < samples[i].first + 0.5) ++j;
    if (j == samples.size()) break;
    double rate = double(samples[j].second - samples[i].second) / (samples[j].first - samples[i].first) / MiB;
    if (down ? rate <= bound : rate >= bound) return samples[i].first - from;
  }
  return -1;
}

void rateChange(double phase) {
  using namespace std::chrono_literals;
  auto at = [](int h) { return Time(cctz::convert(cctz::civil_second(2025, 6, 2, h, 0, 0), cctz::utc_time_zone())); };
  // The limiter's time, held as a tick count so that it can be atomic: this thread sets it while
  // the limiter reads it through `.now`. It stands still within a phase and jumps at each switch.
  std::atomic<int64_t> clock{at(7).time_since_epoch().count()};
  std::vector<api::UploadLimitWindow> ws = {
      {.Days = std::vector<int>{0, 1, 2, 3, 4, 5, 6}, .From = "08:00", .To = "09:00", .LimitKiBps = 1024}};
  Sink sink;
  auto l = Limiter::Start("UTC", 10240, ws,
                          {.upstream = direct(), .refresh = 1s, .now = [&] { return Time(Duration(clock.load())); }});
  Sock fd = tunnel((*l)->ProxyURL(), sink.server.port());
  std::atomic<bool> stop{false};
  std::thread writer([&] { pump(fd.get(), INT64_MAX, &stop); });
  std::vector<std::pair<double, int64_t>> samples;
  auto t0 = Steady::now();
  double down = -1, up = -1;
  while (seconds(Steady::now() - t0) < 3 * phase) {
    double t = seconds(Steady::now() - t0);
    // Entering the 08:00 window brings the limit from 10240 to 1024 KiB/s, and 09:00 ends it.
    // `down` and `up` keep the moment of the switch and, once no longer negative, stop it from
    // happening again.
    if (down < 0 && t >= phase) down = t, clock = at(8).time_since_epoch().count();
    if (up < 0 && t >= 2 * phase) up = t, clock = at(9).time_since_epoch().count();
    samples.emplace_back(t, sink.received.load());
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  (*l)->Close();
  writer.join();
  fd.reset();
  // Samples are about 10 ms apart, so each traced rate covers roughly a quarter of a second.
  if (getenv("BENCH_TRACE"))
    for (size_t i = 0; i + 25 < samples.size(); i += 25)
      std::printf(
          "   t=%.2f %.2f MiB/s\n", samples[i].first,
          double(samples[i + 25].second - samples[i].second) / (samples[i + 25].first - samples[i].first) / MiB);
  std::printf("3. schedule change with a refresh every second\n");
  // The bounds leave 10% around the new limit, and the delay includes the wait for the limiter's
  // next refresh.
  std::printf("   10 -> 1 MiB/s: the wire follows after %.2f s\n", settle(samples, down, 1.1, true));
  std::printf("   1 -> 10 MiB/s: the wire follows after %.2f s\n", settle(samples, up, 9.0, false));
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  double secs = 20, phase = 4;
  std::vector<double> rates = {1, 10, 50};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--mib")
      mib = std::stoll(value);
    else if (flag == "--seconds")
      secs = std::stod(value);
    else if (flag == "--switch")
      phase = std::stod(value);
    else if (flag == "--rates") {
      // A given list replaces the default rates rather than adding to them.
      rates.clear();
      std::stringstream ss(value);
      for (std::string r; std::getline(ss, r, ',');) rates.push_back(std::stod(r));
    } else {
      std::fprintf(stderr, "usage: %s [--mib N] [--seconds S] [--rates 1,10,50] [--switch S]\n", argv[0]);
      return 2;
    }
  }
  throughput(mib);
  accuracy(rates, secs);
  rateChange(phase);
}
