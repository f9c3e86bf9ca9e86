#include <windows.h>

#include "base/printable.h"
#include "base/wide.h"

namespace velmora {

// The system's character tables: letters, digits, punctuation, marks and
// symbols, never controls or spaces. Above the first plane: the assigned
// planes of letters and symbols, and the variation selectors (marks); not the
// tags (format characters) nor the private-use planes.
bool isGraphicRune(std::string_view rune, int32_t cp) {
  if (cp > 0xFFFF) return cp < 0x40000 || (cp >= 0xE0100 && cp <= 0xE01EF);
  std::wstring w = widen(rune);
  WORD c1 = 0, c3 = 0;
  if (!GetStringTypeW(CT_CTYPE1, w.data(), 1, &c1) || !GetStringTypeW(CT_CTYPE3, w.data(), 1, &c3)) return false;
  if (c1 & (C1_CNTRL | C1_SPACE | C1_BLANK)) return false;
  return (c1 & (C1_ALPHA | C1_DIGIT | C1_PUNCT)) || (c3 & (C3_NONSPACING | C3_DIACRITIC | C3_SYMBOL | C3_ALPHA));
}

}  // namespace velmora
