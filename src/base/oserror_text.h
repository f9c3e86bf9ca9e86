// The typed error behind osError, with the failure's text given. Internal to base.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

// s with its first letter in lower case unless it starts an acronym ("EOF").
std::string lowerInitial(std::string s);

Error osErrorText(std::string_view op, std::string_view path, int errnum, std::string_view reason);

}  // namespace velmora
