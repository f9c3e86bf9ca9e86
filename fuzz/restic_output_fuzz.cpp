// restic's output streams as the agent reads them: backup and restore JSON
// lines in pieces of any size, and error-stream lines turned into warnings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "restic/internal.h"

using namespace velmora;
using namespace velmora::restic;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;  // how restic's writes happen to arrive
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  int calls = 0;
  StringReader backup(text, chunk);
  outputResult out = readOutput(backup, [&](const Progress& p) {
    ++calls;
    if (p.TotalKnown && p.TotalBytes < 0 && p.TotalFiles < 0) ++calls;
  });
  if (out.summary && out.summary->SnapshotID.empty()) __builtin_trap();

  StringReader restoreStream(text, chunk);
  restoreOutput r = readRestoreOutput(restoreStream, [&](const Progress& p) {
    if (p.TotalKnown) __builtin_trap();
  });
  (void)r;

  warningCollector w;
  for (size_t i = 0; i < text.size(); i += chunk) w.Write(text.substr(i, chunk));
  auto list = w.list();
  if (list.size() > warningCollector::kMaxWarnings + 1) __builtin_trap();
  for (const auto& warning : list)
    if (warning.empty()) __builtin_trap();
  return 0;
}
