/*
 * Generates repeatable pseudo-random contents, and reads a folder tree into a map that can be
 * compared with another.
 */
#include "tests/support/treefiles.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace velmora::testing {

namespace fs = std::filesystem;

std::string randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (size_t k = 0; k < size; k += 8) {
    uint64_t v = rng();
    // A draw gives eight bytes, and the last copy is cut to what is left: size 10 copies 8, then
    // 2.
    std::memcpy(&bytes[k], &v, std::min<size_t>(8, size - k));
  }
  return bytes;
}

std::map<std::string, std::string> filesBelow(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The iterator below would throw on a missing root.
  if (!fs::exists(root, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Relative keys let trees under different roots compare equal.
    out[fs::relative(e.path(), root).string()] = bytes.str();
  }
  return out;
}

}  // namespace velmora::testing
