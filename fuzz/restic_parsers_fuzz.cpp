// The parsers of restic's query and maintenance output, on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "restic/internal.h"

using namespace velmora::restic;

// The same text goes to every parser; where a result is dropped, the call only has to return
// without crashing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseForgotten(text);
  (void)parsePruned(text);
  if (parseUnlocked(text) < 0) __builtin_trap();
  (void)parseSnapshotIDs(text);
  auto paths = parseSnapshotPaths(text, "id");
  (void)paths;
  for (const auto& f : parseFiles(text))
    if (f.Path.empty() && f.Size < 0) continue;
  (void)parseStats(text);
  // Each drive must be exactly one character, so an empty entry traps too.
  for (const auto& d : parseDrives(text))
    if (d.size() != 1) __builtin_trap();
  (void)parseWarning(text);
  (void)commandError(text);
  // The limit of 64 must hold even when one write is longer.
  tailBuffer tail(64);
  tail.Write(text);
  if (tail.buf.size() > 64) __builtin_trap();
  return 0;
}
