// One folder of 20,000 entries listed by the agent (the first 1000 sent,
// their folders probed for children) against `ls -U` of the same folder,
// side by side; then the process's peak memory while 4 such listings run
// at once.
//   browse_bench [root] [rounds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "browse/browse.h"
#include "sidebyside.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 5,000 folders (each holding one file, so a probe has something to find) and 15,000 files.
void makeFolder(const fs::path& root) {
  if (fs::exists(root / ".done")) return;
  fs::create_directories(root);
  for (int i = 0; i < 5000; i++) {
    fs::path dir = root / ("carpeta " + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "dentro.txt");
  }
  for (int i = 0; i < 14999; i++) std::ofstream(root / ("Archivo_" + std::to_string(i) + ".txt")) << i;
  std::ofstream(root / ".done");
}

double listing(const velmora::browse::Lister& lister, const std::string& root, size_t& entries) {
  auto start = Clock::now();
  auto out = lister.List({}, {"bench", "list", root, true});
  entries = out.Entries ? out.Entries->size() : 0;
  return velmora::bench::millis(Clock::now() - start);
}

double ls(const std::string& root) {
  velmora::Command c;
  c.program = "ls";
  c.args = {"-U", root};
  return velmora::bench::timeCommand(std::move(c));
}

long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/velmora-browse-bench";
  int rounds = argc > 2 ? std::stoi(argv[2]) : 11;
  makeFolder(root);
  velmora::browse::Lister lister;
  const long idle = peakKiB();
  size_t entries = 0;
  using velmora::bench::median;
  auto p = velmora::bench::sideBySide(
      rounds, [&] { return listing(lister, root, entries); }, [&] { return ls(root); });
  std::printf("entries returned: %zu of 20000\n", entries);
  std::printf("Lister::List  median %.1f ms\n", median(p.ours));
  std::printf("ls -U         median %.1f ms\n", median(p.theirs));
  std::printf("time relative to ls -U (our time / ls time), median of pairs: %.2f\n",
              velmora::bench::medianRatio(p.ours, p.theirs));

  const long single = peakKiB();
  std::vector<std::thread> four;
  for (int i = 0; i < velmora::browse::Lister::kSlots; i++)
    four.emplace_back([&] {
      size_t n = 0;
      listing(lister, root, n);
    });
  for (auto& t : four) t.join();
  std::printf("peak resident memory: %ld KiB idle, %ld KiB after one listing at a time, %ld KiB after 4 at once\n",
              idle, single, peakKiB());
}
