// The Windows paths of a backup policy (the API's) as the selection reads
// them: cleaned, joined, named to the system.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "selection/winpath.h"

using namespace velmora::selection;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string c = winpath::clean(in);
  if (c.empty() || c.find('/') != std::string::npos) __builtin_trap();
  if (winpath::clean(c) != c) __builtin_trap();  // cleaning twice changes nothing
  std::string joined = winpath::join(c, "n");
  if (winpath::lastName(joined) != "n") __builtin_trap();
  std::string name = winpath::systemName(in);
  if (name.starts_with("\\\\?\\") && !in.starts_with("\\\\?\\") && !in.starts_with("//?/") &&
      name.find('/') != std::string::npos)
    __builtin_trap();  // the extended form is never normalised by the system: it must be clean
  return 0;
}
