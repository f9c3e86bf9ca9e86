// Byte counts as people read them in messages.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "diskspace/diskspace.h"

namespace velmora::diskspace {

std::string Format(uint64_t bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  auto v = static_cast<double>(bytes);
  size_t u = 0;
  // Dividing stops at the last unit, which keeps the index inside the table.
  for (; v >= 1024 && u + 1 < std::size(units); ++u) v /= 1024;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  std::string text = buf;
  // Trimmed while the separator is still a point: 1024 gives "1.0" and then "1".
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  std::replace(text.begin(), text.end(), '.', ',');
  return text + " " + units[u];
}

}  // namespace velmora::diskspace
