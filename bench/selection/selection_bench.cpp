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
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double find(const std::string& root) {
  velmora::Command c;
  c.program = "find";
  c.args = {root, "(", "-type", "f", "-o", "-type", "l", ")", "-iname", "*.pdf"};
  auto start = Clock::now();
  auto p = velmora::Process::start({}, std::move(c));
  if (!p || (*p)->wait()) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string root = argc > 1 ? argv[1] : "/tmp/velmora-selection-bench";
  int rounds = argc > 2 ? std::stoi(argv[2]) : 11;
  makeTree(root);
  size_t found = 0;
  walk(root, found);  // warm the caches
  find(root);
  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < rounds; i++) {
    double a = walk(root, found), b = find(root);
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(b / a);
  }
  std::printf("files selected: %zu of 100000\n", found);
  std::printf("selection::Build  median %.1f ms\n", median(ours));
  std::printf("find              median %.1f ms\n", median(theirs));
  std::printf("speed relative to find (find time / our time), median of pairs: %.2f\n", median(ratios));
}
