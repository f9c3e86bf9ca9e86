#pragma once

#include "base/error.h"

namespace velmora::api {

// The API refused the agent's token (an answer 401).
extern const Error ErrRejected;

}  // namespace velmora::api
