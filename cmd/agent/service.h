// What service mode is on every system: its log file.
#pragma once

#include <memory>

#include "cmd/agent/config.h"
#include "logfile/logfile.h"

namespace velmora::cmd {

// logs/agent.log of the state folder, 10 MiB with one previous generation.
Result<std::shared_ptr<logfile::File>> openServiceLog(const config& cfg);

}  // namespace velmora::cmd
