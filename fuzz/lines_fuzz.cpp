// The line splitter against a plain reading of its rules: the same lines, cut
// flags and bound whatever the pieces the stream arrives in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/lines.h"

using namespace velmora;

namespace {

using Lines = std::vector<std::pair<std::string, bool>>;

// Whole lines first, then each cut to max bytes without its carriage return.
Lines reference(std::string_view text, size_t max) {
  Lines out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(std::string(line.substr(0, max)), line.size() > max);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t max = data[0] % 16, chunk = 1 + data[1] % 32;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  Lines got;
  LineSink sink = [&](std::string_view line, bool cut) {
    if (line.size() > max) __builtin_trap();
    got.emplace_back(std::string(line), cut);
  };
  LineSplitter s(max);
  for (size_t i = 0; i < text.size(); i += chunk) s.write(text.substr(i, chunk), sink);
  s.finish(sink);
  if (got != reference(text, max)) __builtin_trap();
  return 0;
}
