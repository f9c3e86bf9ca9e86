// Paths are UTF-8 text inside the agent; std::filesystem gets them as such
// (UTF-16 on Windows), never through the ANSI code page.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora::dbtools {

inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace velmora::dbtools
