// The path rules of restricted folders on both systems, fed the paths and
// include patterns the API sends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "restrict/restrict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  for (const velmora::restrict ::Rules* rules :
       {&velmora::restrict ::windowsRules(), &velmora::restrict ::posixRules()}) {
    // What a pattern can reach is a part of it, and reaching again changes nothing.
    std::string reach = rules->reach(s);
    if (!s.starts_with(reach) || rules->reach(reach) != reach) __builtin_trap();
    // A form written back reads as the same form (but for a share on a
    // server named "?", which written back is the \\?\ prefix).
    if (auto form = rules->parts(s)) {
      if (form->empty()) __builtin_trap();
      if (!form->front().starts_with("\\\\?\\") && rules->parts(rules->join(*form)) != form) __builtin_trap();
    }
    auto [parent, name] = rules->split(s);
    if (parent.size() > s.size()) __builtin_trap();
    (void)rules->climbs(s);
  }
  return 0;
}
