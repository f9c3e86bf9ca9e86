#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto t = velmora::parseRFC3339(s);
  if (t) {
    // Any accepted time reads back from its UTC form.
    auto back = velmora::parseRFC3339(velmora::formatRFC3339(*t));
    if (!back || *back != *t) __builtin_trap();
  }
  return 0;
}
