// Several texts in one fuzz input: NUL ends each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::fuzzing {

// At least `min` parts; the missing ones are empty.
inline std::vector<std::string> nulParts(const uint8_t* data, size_t size, size_t min) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0)
      parts.emplace_back();
    else
      parts.back() += static_cast<char>(data[i]);
  }
  if (parts.size() < min) parts.resize(min);
  return parts;
}

}  // namespace velmora::fuzzing
