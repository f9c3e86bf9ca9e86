// What a Windows listing reads from outside: the path a browse request names
// (the API's), and the link data of a reparse point (any local user can make
// a junction in a folder of theirs). The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "browse/folders.h"

using namespace velmora::browse;

namespace {

void path(std::string_view in) {
  auto cleaned = cleanWindowsPath(in);
  if (!cleaned) return;
  const std::string& p = *cleaned;
  if (p.find('/') != std::string::npos || p.find("\\\\", 1) != std::string::npos) __builtin_trap();
  if (!(p.size() >= 3 && p[1] == ':' && p[2] == '\\') && !p.starts_with("\\\\")) __builtin_trap();
  if (cleanWindowsPath(p) != cleaned) __builtin_trap();  // cleaning twice changes nothing
}

// Units from the bytes, two at a time: the system's names back and forth.
void units(std::string_view in) {
  std::u16string u;
  for (size_t i = 0; i + 1 < in.size(); i += 2)
    u += static_cast<char16_t>(static_cast<uint8_t>(in[i]) | static_cast<uint8_t>(in[i + 1]) << 8);
  std::string bytes;
  appendUTF16(u, bytes);
  if (toUTF16(bytes) != u) __builtin_trap();
  std::string again;
  appendUTF16(toUTF16(in), again);  // any bytes name something
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      path(in);
      break;
    case 1:
      if (reparseTarget(in).size() > 2 * in.size()) __builtin_trap();
      break;
    default:
      units(in);
      break;
  }
  return 0;
}
