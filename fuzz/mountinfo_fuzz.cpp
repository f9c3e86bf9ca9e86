// The mount table as the kernel lists it: names in it come from whoever
// mounted something (a user's FUSE mount, a container). The volume list and
// the placing of paths on volumes must hold whatever it says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diskspace/diskspace.h"

using namespace velmora;
using namespace velmora::diskspace;

namespace {

// Every path exists as written and is a folder with room.
System fakeSystem(std::string_view table) {
  return System{[table]() -> Result<std::string> { return std::string(table); },
                [](const std::string&) -> Result<Space> {
                  return Space{1000, 10};
                },
                [](const std::string&) { return true; }, [](const std::string&) { return Error(); },
                [](const std::string& p) -> Result<std::string> { return p; }};
}

bool leads(std::string_view prefix, std::string_view path) {
  if (prefix == "/") return path.starts_with('/');
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view table(reinterpret_cast<const char*>(data), size);
  System sys = fakeSystem(table);
  auto volumes = Volumes(sys);
  if (!volumes || volumes->size() > 100) __builtin_trap();
  if (!std::is_sorted(volumes->begin(), volumes->end(), [](auto& a, auto& b) { return a.Path < b.Path; }))
    __builtin_trap();

  auto mounts = parseMountInfo(table);
  std::vector<Need> needs;
  for (const auto& m : mounts) {
    (void)isLocal(m);
    (void)isNetwork(m);
    if (needs.size() >= 8) break;
    std::string path = m.mountPoint + "/a";
    needs.push_back({path, 1});
    if (!path.starts_with('/')) continue;
    if (auto at = locate(mounts, path); at && !leads(at->volume, at->path)) __builtin_trap();
  }
  if (auto usage = Check(needs, sys))
    for (const auto& u : *usage)
      if (std::none_of(mounts.begin(), mounts.end(), [&](const Mount& m) { return m.mountPoint == u.Path; }))
        __builtin_trap();
  return 0;
}
