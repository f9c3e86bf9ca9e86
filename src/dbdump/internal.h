// Pieces of the module that its tests reach directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbdump/dbdump.h"

namespace velmora::dbdump {

// "verify" without a CA in the policy on a machine without system CAs.
extern const char* const kNoSystemCA;

// The system CA bundles, in the order they are looked for.
extern const std::vector<std::string> kSystemCABundles;

// A PostgreSQL major version: {9, 6} for 9.6.x, {16, 0} for 16.x.
using pgMajor = std::pair<int, int>;
// The major version of a version text; none when it does not start with a
// number.
std::optional<pgMajor> postgresMajor(std::string_view version);

// Prepare with another list of CA bundles to look for, and `base` as the
// environment the program's own entries are added to.
Result<Prepared> prepare(Workspace& ws, const dbtools::DumpTool& tool, const api::Connection& conn,
                         const std::string& database, const std::vector<std::string>& caBundles,
                         const std::vector<std::string>& base = {});

}  // namespace velmora::dbdump
