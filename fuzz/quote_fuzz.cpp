/*
 * Traps when quote leaves a control character or loses its quotes, then runs format's verbs over
 * the same bytes.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  std::string q = velmora::quote(s);
  // Always one line between quotes, whatever the input.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') __builtin_trap();
  // The cast stops bytes from 0x80 up counting as negative and so below 0x20.
  for (char c : q)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) __builtin_trap();
  velmora::format("%q %s %v %d", s, s, s, 1);
  return 0;
}
