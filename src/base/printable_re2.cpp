/*
 * Decides through one regular expression over Unicode categories, compiled at the first call.
 */
#include <re2/re2.h>

#include "base/printable.h"

namespace velmora {

bool isGraphicRune(std::string_view rune, int32_t) {
  static const RE2 re("^[\\p{L}\\p{M}\\p{N}\\p{P}\\p{S}]$");
  return RE2::FullMatch(re2::StringPiece(rune.data(), rune.size()), re);
}

}  // namespace velmora
