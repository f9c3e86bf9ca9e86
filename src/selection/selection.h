// What a file backup saves: the policy's paths as they are, or, when the
// policy narrows them down, the explicit list of files that pass its filters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/timefmt.h"

namespace velmora::selection {

struct Selection {
  std::vector<std::string> Paths;  // the policy's paths, unchanged
  bool Filtered = false;           // Files is the list to back up
  std::vector<std::string> Files;  // in walk order
  int Skipped = 0;                 // unreadable paths, listings or file information

  // The filters matched nothing.
  bool Empty() const { return Filtered && Files.empty(); }
};

// Never fails: problems are counted in Skipped. `now` is taken once by the
// caller when the job starts.
Selection Build(const api::Policy& policy, Time now);

// " .PDF" -> ".pdf"; empty entries and lone dots are dropped.
std::vector<std::string> normalizeExtensions(const std::vector<std::string>& extensions);
// Case-insensitive suffix test on the last path element; no extensions match all.
bool matchesExtension(std::string_view name, const std::vector<std::string>& normalized);

// `now` moved back by whole calendar days in local time.
Time cutoffDays(Time now, int days);

}  // namespace velmora::selection
