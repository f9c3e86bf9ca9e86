/*
 * Reads dotted version numbers into integer lists, on which comparison rests, and normalizes a
 * target to one leading v, refusing suffixes such as -rc1.
 */
#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "update/internal.h"

namespace velmora::update {

std::optional<std::vector<int>> parseVersion(std::string_view text) {
  text = trim(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<int> parts;
  for (std::string_view p : split(text, '.')) {
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    int n = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // A part too big for int, such as 99999999999, makes the whole text no version.
    if (ec != std::errc() || end != p.data() + p.size()) return std::nullopt;
    parts.push_back(n);
  }
  return parts;
}

std::pair<int, bool> CompareVersions(std::string_view a, std::string_view b) {
  auto x = parseVersion(a), y = parseVersion(b);
  if (!x || !y) return {0, false};
  size_t n = std::max(x->size(), y->size());
  for (size_t i = 0; i < n; ++i) {
    // Missing parts count as zero: 1.2 against 1.2.1 compares 0 with 1 at the third step and gives
    // -1.
    int l = i < x->size() ? (*x)[i] : 0, r = i < y->size() ? (*y)[i] : 0;
    if (l != r) return {l < r ? -1 : 1, true};
  }
  return {0, true};
}

std::optional<std::string> NormalizeTarget(std::string_view text) {
  text = trim(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  std::string s = "v" + std::string(text);
  // ^v\d+(\.\d+)*$
  std::string_view rest = std::string_view(s).substr(1);
  for (std::string_view p : split(rest, '.'))
    if (p.empty() || p.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return s;
}

}  // namespace velmora::update
