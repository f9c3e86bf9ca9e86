// Small text helpers shared by every module. Case and white space are ASCII
// only and never depend on the locale: the texts are protocol names, header
// names, file extensions and tool output, not prose.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";

bool isSpace(char c);

// s with A-Z turned into a-z (lower) or a-z into A-Z (upper); every other
// byte, UTF-8 included, unchanged.
std::string lower(std::string_view s);
std::string upper(std::string_view s);

// Equality, and a prefix test, that ignore the case of ASCII letters.
bool equalFold(std::string_view a, std::string_view b);
bool hasPrefixFold(std::string_view s, std::string_view prefix);

// s without the leading and trailing bytes that occur in `cut` (trim), or
// without the trailing ones only (trimRight).
std::string_view trim(std::string_view s, std::string_view cut = kSpace);
std::string_view trimRight(std::string_view s, std::string_view cut = kSpace);

// The pieces of s between the separators: n separators give n + 1 pieces, so
// "" gives one empty piece and "a\n" gives "a" and "".
std::vector<std::string_view> split(std::string_view s, char sep);

// The non-empty runs of s between bytes of `seps`.
std::vector<std::string_view> fields(std::string_view s, std::string_view seps = kSpace);

// The bytes as lower-case hexadecimal digits, two per byte.
std::string hexLower(std::string_view bytes);

// Standard base64 with padding, on one line.
std::string base64(std::string_view bytes);

}  // namespace velmora
