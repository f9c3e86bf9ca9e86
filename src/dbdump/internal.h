// Pieces of the module that its tests reach directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dbdump/dbdump.h"

namespace velmora::dbdump {

// "verify" without a CA in the policy on a machine without system CAs.
extern const char* const kNoSystemCA;

// The system CA bundles, in the order they are looked for.
extern const std::vector<std::string> kSystemCABundles;

// Prepare with another list of CA bundles to look for.
Result<Prepared> prepare(Workspace& ws, const dbtools::DumpTool& tool, const api::Connection& conn,
                         const std::string& database, const std::vector<std::string>& caBundles);

}  // namespace velmora::dbdump
