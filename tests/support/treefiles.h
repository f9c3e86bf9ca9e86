// Files for tests, the demo and benchmarks: contents nothing can compress,
// and whole trees read back for comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace velmora::testing {

// `size` bytes from a generator seeded with `seed` (the same bytes for the same seed).
std::string randomBytes(size_t size, uint64_t seed);

// Every regular file below root, by its path relative to root, with its
// bytes; empty when root does not exist.
std::map<std::string, std::string> filesBelow(const std::string& root);

}  // namespace velmora::testing
