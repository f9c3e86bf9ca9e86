// Timing a piece of the agent beside its reference in one run: both are run
// once to warm the caches, then in alternation, so the two meet the same
// machine; figures are medians and the median of the per-pair ratios.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "base/process.h"

namespace velmora::bench {

struct Pairs {
  std::vector<double> ours, theirs;  // milliseconds, one per round
};

// Each function returns its run's time in milliseconds.
inline Pairs sideBySide(int rounds, const std::function<double()>& ours, const std::function<double()>& theirs) {
  ours();
  theirs();
  Pairs p;
  for (int i = 0; i < rounds; i++) {
    p.ours.push_back(ours());
    p.theirs.push_back(theirs());
  }
  return p;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median of num[i] / den[i].
inline double medianRatio(const std::vector<double>& num, const std::vector<double>& den) {
  std::vector<double> r;
  for (size_t i = 0; i < num.size() && i < den.size(); i++) r.push_back(num[i] / den[i]);
  return median(r);
}

inline double millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// How long the command takes, output discarded; -1 when it fails.
inline double timeCommand(Command c) {
  c.stdoutSink = [](std::string_view) {};
  auto start = std::chrono::steady_clock::now();
  auto p = Process::start({}, std::move(c));
  if (!p || (*p)->wait()) return -1;
  return millis(std::chrono::steady_clock::now() - start);
}

}  // namespace velmora::bench
