// The filtered walk against find(1) doing the same selection, side by side:
//   selection_bench [root] [rounds]
// Builds a tree of 100,000 files (1 in 10 a .pdf) under root on first use,
// then alternates the two and prints each one's median and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "selection/selection.h"
#include "sidebyside.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void makeTree(const fs::path& root) {
  if (fs::exists(root / ".done")) return;
  for (int d = 0; d < 100; d++) {
    for (int s = 0; s < 10; s++) {
      fs::path dir = root / ("d" + std::to_string(d)) / ("s" + std::to_string(s));
      fs::create_directories(dir);
      for (int f = 0; f < 100; f++) std::ofstream(dir / ("file" + std::to_string(f) + (f % 10 == 0 ? ".PDF" : ".txt")));
    }
  }
  std::ofstream(root / ".done");
}

double walk(const std::string& root, size_t& found) {
  velmora::api::Policy p;
  p.Paths = std::vector<std::string>{root};
  p.Recursive = true;
  p.Extensions = std::vector<std::string>{"pdf"};
  auto start = Clock::now();
  auto sel = velmora::selection::Build(p, velmora::systemNow());
  found = sel.Files.size();
  return velmora::bench::millis(Clock::now() - start);
}

double find(const std::string& root) {
  velmora::Command c;
  c.program = "find";
  c.args = {root, "(", "-type", "f", "-o", "-type", "l", ")", "-iname", "*.pdf"};
  return velmora::bench::timeCommand(std::move(c));
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/velmora-selection-bench";
  int rounds = argc > 2 ? std::stoi(argv[2]) : 11;
  makeTree(root);
  size_t found = 0;
  using velmora::bench::median;
  auto p = velmora::bench::sideBySide(
      rounds, [&] { return walk(root, found); }, [&] { return find(root); });
  std::printf("files selected: %zu of 100000\n", found);
  std::printf("selection::Build  median %.1f ms\n", median(p.ours));
  std::printf("find              median %.1f ms\n", median(p.theirs));
  std::printf("speed relative to find (find time / our time), median of pairs: %.2f\n",
              velmora::bench::medianRatio(p.theirs, p.ours));
}
