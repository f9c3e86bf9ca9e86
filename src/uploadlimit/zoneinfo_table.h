// The layout of the generated table of embedded time-zone files.
#pragma once

#include <cstddef>

namespace velmora::uploadlimit::zoneinfo {

struct Blob {
  const char* begin;
  const char* end;
};

struct Entry {
  const char* name;  // as under the zoneinfo folder, e.g. "Europe/Madrid"
  int blob;          // index into kBlobs
};

extern const Blob kBlobs[];
extern const Entry kEntries[];  // sorted by name
extern const size_t kEntryCount;
extern const char kVersion[];   // tzdata release, e.g. "2025b"; may be empty

}  // namespace velmora::uploadlimit::zoneinfo
