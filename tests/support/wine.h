// Whether the test runs under Wine, for the few behaviours Wine does not show
// (its tests then say so and skip), and the Unix programs a test under Wine
// can start for what Wine does slowly or not at all.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace velmora::testing {

bool underWine();

// The Unix name of a path on one of Wine's drives; empty when there is none
// (not under Wine).
std::string unixName(const std::string& path);

// Starts a Unix program under Wine, which gives no handle that waits for
// it: its work is looked for with done(), up to 30 s.
Error runUnix(const std::string& program, const std::string& args, const std::function<bool()>& done);

}  // namespace velmora::testing
