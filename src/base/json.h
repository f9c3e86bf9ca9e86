// JSON decoding without exceptions crossing the call.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora {

// The first JSON value of the text (trailing text after it is an error), or
// the decoder's message without the library's prefix.
Result<nlohmann::json> parseJson(std::string_view text);
Result<nlohmann::ordered_json> parseOrderedJson(std::string_view text);

}  // namespace velmora
