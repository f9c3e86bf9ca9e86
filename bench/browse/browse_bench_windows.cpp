// The Windows listing of one folder of 20,000 entries (the first 1000 sent,
// their folders probed for children) against two references in one run: a
// bare FindFirstFileExW loop over the same folder (names only, large
// fetches, in this process) and `cmd /c dir /b`; with where the listing's
// time goes and this process's peak working set after four listings at once.
// The figures are Wine's when run under Wine: a record, not a goal.
//   browse_bench_windows FOLDER [ROUNDS]
// FOLDER holds the Linux benchmark's layout (bench/browse/windows-bench makes it).
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/types.h"
#include "base/process.h"
#include "base/wide.h"
#include "browse/browse.h"
#include "browse/folders.h"
#include "sidebyside.h"

namespace {

using Clock = std::chrono::steady_clock;
using velmora::bench::median;
using velmora::bench::millis;

// Follows the Lister's own slot count, so the threads at the end of main match it.
constexpr int kAtOnce = velmora::browse::Lister::kSlots;

struct Measured {
  std::mutex mu;
  std::vector<velmora::browse::Split> splits;

  // Here listFolder takes no mount table, so the split is all there is to record. The lock comes
  // after the listing, which keeps waiting for it out of the measured phases.
  velmora::api::BrowseListing operator()(const velmora::api::BrowseRequest& req) {
    velmora::browse::Split split;
    auto out = velmora::browse::listFolder(req, &split);
    std::lock_guard l(mu);
    splits.push_back(split);
    return out;
  }
};

double listing(const velmora::browse::Lister& lister, const std::string& folder, size_t& entries,
               std::vector<double>* json = nullptr) {
  auto start = Clock::now();
  auto out = lister.List({}, {"bench", "list", folder, true});
  double ms = millis(Clock::now() - start);
  entries = out.Entries ? out.Entries->size() : 0;
  // A failed listing is reported but its time is still returned, so the run goes on; the message
  // is printed after the clock was read and costs nothing in the figure.
  if (out.Error) std::fprintf(stderr, "listing failed: %s\n", out.Error->Message.c_str());
  if (json) {
    auto t0 = Clock::now();
    auto text = velmora::api::toJSON(out);
    json->push_back(millis(Clock::now() - t0));
  }
  return ms;
}

// Every name of the folder, nothing else asked.
double bareLoop(const std::string& folder, size_t& names) {
  auto start = Clock::now();
  // The search wants a pattern, not a folder: C:\data becomes C:\data\*.
  const std::wstring pattern = velmora::widen(folder + "\\*");
  WIN32_FIND_DATAW d;
  HANDLE h =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // Set before the check, so a failed open leaves 0 names along with the time of -1 that main
  // tests for.
  names = 0;
  if (h == INVALID_HANDLE_VALUE) return -1;
  // The open call has already delivered the first entry, hence counting before asking for the
  // next. "." and ".." are counted too: 20,000 entries give 20,002.
  do ++names;
  while (FindNextFileW(h, &d));
  FindClose(h);
  return millis(Clock::now() - start);
}

double dir(const std::string& folder) {
  // cmd.exe is named by its full path in the system folder, so the search path plays no part in
  // which one runs. The call returns the length without the terminating null, just what the view
  // needs.
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  velmora::Command c;
  c.program = velmora::narrow(std::wstring_view(system, n)) + "\\cmd.exe";
  // dir is built into cmd and has no program of its own, so a shell must be started for each
  // listing; /b prints bare names.
  c.args = {"/c", "dir", "/b", folder};
  return velmora::bench::timeCommand(std::move(c));
}

// The peak never falls during the process's life, so the order of the readings in main matters.
// Bytes are divided by 2^20: 31,457,280 gives 30.0 MiB. A failed query gives -1.
double peakMiB() {
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  return static_cast<double>(pmc.PeakWorkingSetSize) / (1 << 20);
}

template <typename F>
double medianOf(const std::vector<velmora::browse::Split>& splits, F field) {
  std::vector<double> out;
  for (const auto& s : splits) out.push_back(millis(field(s)));
  return median(out);
}

// Each row's median is taken separately, so the rows need not add up to the total. The JSON line
// has no percentage because encoding happens after the time in `total` has been taken.
void printSplit(const Measured& m, const std::vector<double>& json, double total) {
  using S = velmora::browse::Split;
  struct Row {
    const char* what;
    double ms;
  } rows[] = {
      {"reading names, types and attributes", medianOf(m.splits, [](const S& s) { return s.read; })},
      {"sorting the first 1000", medianOf(m.splits, [](const S& s) { return s.sort; })},
      {"per-entry calls (link targets, sizes)", medianOf(m.splits, [](const S& s) { return s.describe; })},
      {"probing for children", medianOf(m.splits, [](const S& s) { return s.probe; })},
  };
  std::printf("where a listing's time goes (medians; %% of the listing's median %.1f ms):\n", total);
  for (const auto& r : rows) std::printf("  %-38s %7.2f ms  %5.1f %%\n", r.what, r.ms, 100 * r.ms / total);
  std::printf("  %-38s %7.2f ms  (after the listing, as the agent sends it)\n", "JSON of the answer", median(json));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: browse_bench_windows FOLDER [ROUNDS]\n");
    return 2;
  }
  // The Lister, the bare loop and cmd all get this one cleaned string, so they list the same
  // folder.
  const std::string folder = *velmora::browse::cleanWindowsPath(argv[1]);
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 11;
  size_t entries = 0, names = 0;
  // Checked before anything is measured: a folder that cannot be opened or holds too little would
  // give figures that compare with nothing.
  if (bareLoop(folder, names) < 0 || names < 20000) {
    std::fprintf(stderr, "%s should hold 20,000 entries (bench/browse/windows-bench makes it)\n", folder.c_str());
    return 1;
  }

  const double idle = peakMiB();
  Measured measured;
  velmora::browse::Lister timed({}, [&](const velmora::api::BrowseRequest& req) { return measured(req); });
  std::vector<double> json, ours, bare, cmd;
  // These times are thrown away, but this listing still passes through `measured`, so its split
  // counts in the medians of the phases.
  listing(timed, folder, entries);  // each once to warm the caches
  bareLoop(folder, names);
  dir(folder);
  // The three take turns within a round, so a slow spell of the machine touches all of them, and
  // equal positions in the vectors belong to the same round, as the ratios need.
  for (int i = 0; i < rounds; i++) {
    ours.push_back(listing(timed, folder, entries, &json));
    bare.push_back(bareLoop(folder, names));
    cmd.push_back(dir(folder));
  }
  // Takes off "." and "..", which the bare loop counts and the Lister's figure is not meant to be
  // held against.
  std::printf("entries returned: %zu of %zu\n", entries, names - 2);
  std::printf("Lister::List                 median %.1f ms\n", median(ours));
  std::printf("FindFirstFileExW names only  median %.1f ms\n", median(bare));
  std::printf("cmd /c dir /b                median %.1f ms\n", median(cmd));
  // Above 1 means the Lister is slower: 12 ms against 4 ms gives 3.00.
  std::printf("time relative to the bare loop (our time / its time), median of rounds: %.2f (a record, no aim)\n",
              velmora::bench::medianRatio(ours, bare));
  std::printf("time relative to cmd /c dir /b, median of rounds: %.2f (a record, no aim)\n",
              velmora::bench::medianRatio(ours, cmd));
  printSplit(measured, json, median(ours));

  velmora::browse::Lister lister;
  // Read before the threads start, since afterwards the peak of the single listings could no
  // longer be told apart.
  const double single = peakMiB();
  std::vector<std::thread> four;
  for (int i = 0; i < kAtOnce; i++)
    four.emplace_back([&] {
      size_t n = 0;
      listing(lister, folder, n);
    });
  // All must be done before the peak is read, and before `lister`, which they hold by reference,
  // goes away.
  for (auto& t : four) t.join();
  std::printf(
      "this process's peak working set: %.1f MiB idle, %.1f MiB after one listing at a time, %.1f MiB after %d at "
      "once\n",
      idle, single, peakMiB(), kAtOnce);
  return 0;
}
