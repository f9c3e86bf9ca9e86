// What the tests of real folder listings share, on both platforms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"

namespace velmora::browse {

inline api::BrowseRequest request(std::string path, bool files = false) {
  return api::BrowseRequest{"b1", "list", std::move(path), files};
}

inline std::vector<std::string> names(const api::BrowseListing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.Entries.value_or(std::vector<api::BrowseEntry>{})) out.push_back(e.Name);
  return out;
}

// The entry of that name; none when the listing has none.
inline const api::BrowseEntry* entry(const api::BrowseListing& l, std::string_view name) {
  if (!l.Entries) return nullptr;
  for (const auto& e : *l.Entries)
    if (e.Name == name) return &e;
  return nullptr;
}

}  // namespace velmora::browse
