// Durations in the agent's text form: "1h30m", "300ms", "-1.5s" on input,
// the compact form ("5m0s", "1.5s", "300ms", "0s") on output.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

using Duration = std::chrono::nanoseconds;

// Signed sequence of decimal numbers with optional fractions and a unit each
// (ns, us, µs, ms, s, m, h). "0" alone is accepted.
Result<Duration> parseDuration(std::string_view s);

std::string formatDuration(Duration d);

}  // namespace velmora
