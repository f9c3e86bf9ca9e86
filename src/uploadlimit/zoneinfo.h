// The time-zone database carried inside the agent (the build machine's
// tzdata, embedded at build time), so that zone names resolve the same way on
// every machine, with or without a zoneinfo folder.
#pragma once

#include <optional>
#include <string_view>

#include <cctz/time_zone.h>

#include "base/error.h"

namespace velmora::uploadlimit {

// The TZif bytes of the zone, or none when the embedded database lacks it.
std::optional<std::string_view> embeddedZone(std::string_view name);

// The tzdata release that was embedded (e.g. "2025b"); empty when unknown.
std::string_view embeddedZoneVersion();

// Loads a zone by its name from the embedded database only; names it does not
// hold (paths, "localtime", typing errors) are refused.
Result<cctz::time_zone> loadZone(std::string_view name);

}  // namespace velmora::uploadlimit
