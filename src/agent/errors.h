#pragma once

#include "base/error.h"

namespace velmora::agent {

// The agent updated itself (or rolled back) and must be started again.
extern const Error ErrRestart;

}  // namespace velmora::agent
