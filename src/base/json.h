// The JSON value type and decoding without exceptions crossing the call.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace velmora {

// Objects keep their keys in insertion order: records and log lines are
// written in a fixed key order.
using Json = nlohmann::ordered_json;

// The first JSON value of the text (trailing text after it is an error), or
// the decoder's message without the library's prefix.
Result<nlohmann::json> parseJson(std::string_view text);
Result<Json> parseOrderedJson(std::string_view text);

}  // namespace velmora
