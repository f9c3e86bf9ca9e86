// Whether the test runs under Wine, for the few behaviours Wine does not show
// (its tests then say so and skip).
#pragma once

namespace velmora::testing {

bool underWine();

}  // namespace velmora::testing
