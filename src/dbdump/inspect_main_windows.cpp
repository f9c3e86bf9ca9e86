// velmora_dbinspect: inspects the database servers that the environment
// variable VELMORA_DBINSPECT_CASES lists (a JSON array of connections, as the
// API sends them) and prints, one JSON line each, what a connection test
// would report. The database suite runs it under Wine against its servers.
#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>

#include "api/types.h"
#include "base/env.h"
#include "base/json.h"
#include "dbdump/inspect.h"

using namespace velmora;

namespace {

api::ConnectionTestResult inspect(const dbdump::Inspector& inspector, const Json& c) {
  api::ConnectionTestResult out;
  api::Connection conn;
  if (Error e = api::decode(c, conn)) {
    out.Code = "unknown";
    out.Message = e.text();
    return out;
  }
  auto [ctx, cancel] = withTimeout({}, std::chrono::seconds(30));
  auto server = inspector.Inspect(ctx, conn, "");
  cancel();
  if (!server) {
    out.Code = dbdump::Classify(server.error());
    out.Message = server.error().text();
    return out;
  }
  out.OK = true;
  out.ServerVersion = server->Version;
  out.Databases = server->Databases;
  out.DatabaseCount = static_cast<int>(server->count());
  return out;
}

}  // namespace

int main() {
  auto cases = parseOrderedJson(processEnv("VELMORA_DBINSPECT_CASES"));
  if (!cases || !cases->is_array()) {
    std::fputs("VELMORA_DBINSPECT_CASES: a JSON array of connections\n", stderr);
    return 2;
  }
  _setmode(_fileno(stdout), _O_BINARY);
  dbdump::Inspector inspector;
  for (const auto& c : *cases) {
    std::string line = api::toJSON(inspect(inspector, c)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
