// The agent core's shared error values, compared by identity.
#pragma once

#include "base/error.h"

namespace velmora::agent {

// The agent updated itself (or rolled back) and must be started again.
extern const Error ErrRestart;
// The cause of a job's cancellation when the API asks for it.
extern const Error errCancelRequested;
// The cause of a maintenance job stopped by the end of its time window.
extern const Error errWindowClosed;

}  // namespace velmora::agent
