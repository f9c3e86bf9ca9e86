/*
 * Parses text with the nlohmann library, for sorted and insertion-ordered objects alike, and
 * returns what it throws as a failed Result.
 */
#include "base/json.h"

namespace velmora {
namespace {

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
Error decodeError(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    // Without the closing bracket the message stays whole.
    auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return Error(std::string(what));
}

template <typename J>
Result<J> parse(std::string_view text) {
  try {
    // Whatever derives from std::exception is caught, a failed allocation included.
    return J::parse(text);
  } catch (const std::exception& e) {
    return fail(decodeError(e));
  }
}

}  // namespace

Result<nlohmann::json> parseJson(std::string_view text) { return parse<nlohmann::json>(text); }
Result<nlohmann::ordered_json> parseOrderedJson(std::string_view text) { return parse<nlohmann::ordered_json>(text); }

}  // namespace velmora
