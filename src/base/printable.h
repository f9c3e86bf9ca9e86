// Whether a non-ASCII code point is a letter, mark, number, punctuation or
// symbol; one implementation per platform's Unicode tables. Internal to base.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora {

// rune: the code point's UTF-8 bytes; cp: the code point (>= 0x80). Thread safe.
bool isGraphicRune(std::string_view rune, int32_t cp);

}  // namespace velmora
