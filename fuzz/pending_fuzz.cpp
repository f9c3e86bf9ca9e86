// update.json as the next start reads it: any bytes give a record or an
// error, and a record read back encodes to text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = velmora::update::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p) return 0;
  std::string text = velmora::update::Encode(*p);
  auto again = velmora::update::Decode(text);
  if (!again || velmora::update::Encode(*again) != text) abort();
  return 0;
}
