// One folder of 20,000 entries listed by the agent (the first 1000 sent,
// their folders probed for children) against `ls -U` of the same folder,
// side by side, with where the listing's time goes; then the memory four
// such listings at once take: in this process, and in the built agent
// serving them through the fake API.
//   browse_bench [root] [rounds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agentjob.h"
#include "api/types.h"
#include "base/process.h"
#include "browse/browse.h"
#include "browse/folders.h"
#include "sidebyside.h"
#include "tests/support/agentprocess.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::bench::median;
using velmora::bench::millis;

// Both aims are only printed beside the figures they belong to; missing one does not change the
// exit code.
constexpr double kTimeAim = 2.0;  // times ls -U
constexpr double kAgentAimMB = 30;
// Taken from the Lister's own slot count, so the threads in main and the requests scripted in
// agentMemory follow it when it changes.
constexpr int kAtOnce = velmora::browse::Lister::kSlots;

// 5,000 folders (each holding one file, so a probe has something to find) and 15,000 files.
void makeFolder(const fs::path& root) {
  // The marker is written last, so a run cut short leaves none and the next run goes through the
  // whole creation again, over whatever is already there. A folder that has the marker is used as
  // it stands, without counting its entries.
  if (fs::exists(root / ".done")) return;
  fs::create_directories(root);
  for (int i = 0; i < 5000; i++) {
    fs::path dir = root / ("carpeta " + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "dentro.txt");
  }
  // One short of 15,000 because .done is itself an entry: 5,000 folders + 14,999 files + the
  // marker = the 20,000 that main prints. Each file holds its own number, so none is empty.
  for (int i = 0; i < 14999; i++) std::ofstream(root / ("Archivo_" + std::to_string(i) + ".txt")) << i;
  std::ofstream(root / ".done");
}

// Filled by position, so the order of the values matters; they are the same four that agentMemory
// sends as JSON.
velmora::api::BrowseRequest request(const std::string& id, const std::string& root) { return {id, "list", root, true}; }

// The system's listing, as the agent's Lister runs it, with the split of each run.
struct Measured {
  // Guards the vectors while listings add to them; printSplit reads them without it, once the
  // timed listings are over.
  std::mutex mu;
  std::vector<velmora::browse::Split> splits;
  std::vector<double> mounts, json;  // milliseconds

  // Reads the mount table itself and hands it to listFolder, so that its cost can be told apart
  // from the phases listFolder records in the Split.
  velmora::api::BrowseListing operator()(const velmora::api::BrowseRequest& req) {
    auto t0 = Clock::now();
    auto mountTable = velmora::browse::systemMounts();
    double m = millis(Clock::now() - t0);
    velmora::browse::Split split;
    auto out = velmora::browse::listFolder(req, mountTable, &split);
    // Locked only after both timings are taken, so waiting for another listing never counts in
    // them. The split and the mount time go in together, which keeps the two vectors the same
    // length.
    std::lock_guard l(mu);
    splits.push_back(split);
    mounts.push_back(m);
    return out;
  }
};

// Times one List call and returns milliseconds. With `json` given, the answer is also encoded, but
// after the returned time has been taken, so encoding never weighs on the comparison with ls.
double listing(const velmora::browse::Lister& lister, const std::string& root, size_t& entries,
               std::vector<double>* json = nullptr) {
  auto start = Clock::now();
  auto out = lister.List({}, request("bench", root));
  double ms = millis(Clock::now() - start);
  // An answer without entries counts as 0 and does not stop the benchmark; it shows in the
  // "entries returned" line.
  entries = out.Entries ? out.Entries->size() : 0;
  if (json) {
    auto t0 = Clock::now();
    auto text = velmora::api::toJSON(out);
    json->push_back(millis(Clock::now() - t0));
  }
  return ms;
}

double ls(const std::string& root) {
  velmora::Command c;
  c.program = "ls";
  // -U prints in directory order without sorting, which keeps the reference close to the plain
  // cost of reading the names.
  c.args = {"-U", root};
  return velmora::bench::timeCommand(std::move(c));
}

// Linux gives ru_maxrss in KiB. It is a high-water mark that never falls, so main must read it
// before each heavier stage to tell the stages apart.
long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// The folder's names, to time the name handling alone.
std::vector<std::string> names(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
  return out;
}

// The names are collected beforehand, so no directory reading is timed here. One key buffer serves
// all names, and the summed sizes are used afterwards so that the compiler cannot drop the work as
// unused.
double nameHandling(const std::vector<std::string>& all) {
  auto t0 = Clock::now();
  size_t sink = 0;
  std::string key;
  for (const auto& n : all) {
    key.clear();
    velmora::browse::appendKey(n, key);
    sink += key.size();
  }
  double ms = millis(Clock::now() - t0);
  if (sink == 0) std::printf("(no names)\n");
  return ms;
}

// Picks one phase out of every split, in milliseconds, ready for median.
template <typename F>
std::vector<double> each(const std::vector<velmora::browse::Split>& splits, F field) {
  std::vector<double> out;
  for (const auto& s : splits) out.push_back(millis(field(s)));
  return out;
}

// Each row is a median of its own, so the percentages need not add up to 100. With a total of 40
// ms, a row of 10 ms prints as 25.0 %. The parameter `names` is a time in milliseconds and hides
// the function of that name.
void printSplit(Measured& m, const std::vector<double>& json, double names, double total) {
  using S = velmora::browse::Split;
  struct Row {
    const char* what;
    double ms;
  } rows[] = {
      {"mount table read", median(m.mounts)},
      {"reading names and types", median(each(m.splits, [](const S& s) { return s.read; }))},
      {"sorting the first 1000", median(each(m.splits, [](const S& s) { return s.sort; }))},
      {"per-entry status calls", median(each(m.splits, [](const S& s) { return s.describe; }))},
      {"probing for children", median(each(m.splits, [](const S& s) { return s.probe; }))},
  };
  std::printf("where a listing's time goes (medians; %% of the listing's median %.1f ms):\n", total);
  for (const auto& r : rows) std::printf("  %-36s %7.2f ms  %5.1f %%\n", r.what, r.ms, 100 * r.ms / total);
  // These last two lines carry no percentage: the first is already contained in rows above, the
  // second lies outside the total.
  std::printf("  %-36s %7.2f ms  (measured alone; inside reading and sorting)\n", "UTF-8 cleaning and case folding",
              names);
  std::printf("  %-36s %7.2f ms  (after the listing, as the agent sends it)\n", "JSON of the answer", median(json));
}

// Four listings at once served by the built agent: its resident memory.
int agentMemory(const std::string& root) {
  // Declared first because the API and the agent both work in it: locals are destroyed in reverse
  // order, so on an early return the agent goes first, then the API, then the folder.
  velmora::testing::TempDir dir("velmora-browse-bench");
  velmora::lab::FakeAPIOptions options;
  options.browsePollWait = 100ms;
  velmora::lab::FakeAPI api(dir.path(), options);
  velmora::testing::AgentProcess agent(
      velmora::testing::AgentSetup{
          .binary = AGENT_BIN, .apiURL = api.url(), .caFiles = {api.caFile()}, .dir = dir.path()},
      std::vector<std::string>{"run"});
  // A second poll shows that the agent came back after its first one, so its polling is under way
  // before the memory is read.
  if (!api.waitForCount("POST", "/agent/fs-browse/poll", 2, 60s)) {
    std::fprintf(stderr, "the agent did not poll for browse requests\n");
    return 1;
  }
  const pid_t pid = agent.pid();
  // Also a peak, so that start-up's own high point is compared with the later peak and not with a
  // momentary value.
  const long before = velmora::bench::statusKiB(pid, "VmHWM");
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; round++) {
    std::vector<std::string> ids;
    for (int i = 0; i < kAtOnce; i++) {
      // Unique across rounds, such as b1-0 for the first listing of the second round. The wait
      // below counts requests by a path holding the id, so a repeated id would be satisfied by an
      // earlier round's result.
      ids.push_back("b" + std::to_string(round) + "-" + std::to_string(i));
      velmora::lab::Json body = {{"request", {{"id", ids.back()}, {"kind", "list"}, {"path", root}, {"files", true}}}};
      api.script("POST", "/agent/fs-browse/poll", velmora::lab::Reply::json(200, body.dump()));
    }
    // The whole round is scripted before the first wait, so its listings can overlap; the next
    // round starts only when every result has come in.
    for (const auto& id : ids)
      if (!api.waitForCount("POST", "/agent/fs-browse/" + id + "/result", 1, 60s)) {
        std::fprintf(stderr, "no listing %s from the agent\n", id.c_str());
        return 1;
      }
  }
  auto kib = [&](const char* field) { return velmora::bench::statusKiB(pid, field); };
  // Must be read before the stop below: /proc has no entry for a process that has ended.
  const long peak = kib("VmHWM"), rss = kib("VmRSS"), anon = kib("RssAnon"), file = kib("RssFile");
  agent.stop(10s);
  auto mib = [](long k) { return static_cast<double>(k) / 1024.0; };
  std::printf("the agent serving %d rounds of %d listings at once through the fake API:\n", kRounds, kAtOnce);
  std::printf("  peak resident memory before the listings %.1f MiB\n", mib(before));
  // The kernel counts in KiB while the aim is in MB of 10^6 bytes: 30,000 KiB is 29.3 MiB but 30.7
  // MB, which would miss an aim of 30.
  std::printf("agent peak resident memory (VmHWM) after %d listings at once: %.1f MiB = %.1f MB (aim < %g MB)\n",
              kAtOnce, mib(peak), static_cast<double>(peak) * 1024.0 / 1e6, kAgentAimMB);
  std::printf("  at the end %.1f MiB: %.1f MiB private, %.1f MiB mapped files\n", mib(rss), mib(anon), mib(file));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/velmora-browse-bench";
  int rounds = argc > 2 ? std::stoi(argv[2]) : 11;
  makeFolder(root);
  Measured measured;
  // Passed through a lambda by reference because Measured holds a mutex and cannot be copied;
  // `measured` must therefore outlive `timed`.
  velmora::browse::Lister timed({}, [&](const velmora::api::BrowseRequest& req) { return measured(req); });
  const long idle = peakKiB();
  size_t entries = 0;
  std::vector<double> json;
  auto p = velmora::bench::sideBySide(
      rounds, [&] { return listing(timed, root, entries, &json); }, [&] { return ls(root); });
  std::printf("entries returned: %zu of 20000\n", entries);
  std::printf("Lister::List  median %.1f ms\n", median(p.ours));
  std::printf("ls -U         median %.1f ms\n", median(p.theirs));
  std::printf("time relative to ls -U (our time / ls time), median of pairs: %.2f (aim <= %g)\n",
              velmora::bench::medianRatio(p.ours, p.theirs), kTimeAim);
  auto all = names(root);
  std::vector<double> nameTimes;
  for (int i = 0; i < rounds; i++) nameTimes.push_back(nameHandling(all));
  printSplit(measured, json, median(nameTimes), median(p.ours));

  // A Lister with its default listing, so these runs add nothing to the splits.
  velmora::browse::Lister lister;
  const long single = peakKiB();
  std::vector<std::thread> four;
  // As many threads as the Lister has slots, all sharing the one Lister; each counts entries in a
  // variable of its own.
  for (int i = 0; i < kAtOnce; i++)
    four.emplace_back([&] {
      size_t n = 0;
      listing(lister, root, n);
    });
  for (auto& t : four) t.join();
  std::printf(
      "this process's peak resident memory: %ld KiB idle, %ld KiB after one listing at a time, %ld KiB after "
      "%d at once\n",
      idle, single, peakKiB(), kAtOnce);
  // The exit code is 1 only when the agent does not poll or a listing fails to arrive in time.
  return agentMemory(root);
}
