#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto d = velmora::parseDuration(s);
  if (d) {
    // The compact form always reads back as the same value.
    auto back = velmora::parseDuration(velmora::formatDuration(*d));
    if (!back || *back != *d) __builtin_trap();
  }
  return 0;
}
