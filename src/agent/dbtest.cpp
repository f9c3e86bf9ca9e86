// Connection tests of database servers, answered on the poll task and
// reported on their own (they are not runs): the server is inspected with the
// job's settings and its version and databases, or a failure code, go back
// to the API.
#include <tuple>

#include "agent/agent.h"

namespace velmora::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kTestLimit = 30s;
constexpr size_t kMaxNames = 500;

}  // namespace

JobResult testConnection(Agent& a, const Context& ctx, const api::Job& job, const Logger& log) {
  api::ConnectionTestResult res;
  auto [limited, cancel] = withTimeout(ctx, kTestLimit);
  auto server = a.databases().Inspect(limited, job.Connection, "");
  cancel();
  if (!server) {
    res.OK = false;
    res.Code = dbdump::Classify(server.error());
    res.Message = resultText(server.error().text());
    log.info("la prueba de conexión falló", {{"code", res.Code}, {"error", server.error()}});
  } else {
    res.OK = true;
    res.ServerVersion = server->Version;
    const auto& all = server->Databases;
    res.Databases = std::vector<std::string>(
        all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), kMaxNames)));
    res.DatabaseCount = static_cast<int>(server->count());
    log.info("la prueba de conexión funcionó",
             {{"serverVersion", res.ServerVersion}, {"databases", static_cast<int64_t>(server->count())}});
  }
  // A report that cannot be delivered is logged by retry and dropped.
  std::ignore = a.retry(ctx, log, "el resultado de la prueba de conexión",
                        [&](const Context& c) { return a.API->ReportConnectionTest(c, job.TestID, res); });
  return {};
}

}  // namespace velmora::agent
