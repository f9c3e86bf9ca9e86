// The browse loop: a long poll for the web site's browse requests, each
// answered on a task of its own so a slow listing never holds up the next.
#include <tuple>

#include "agent/agent.h"
#include "base/tasks.h"

namespace velmora::agent {

namespace {
constexpr auto kEmptyPollSpacing = std::chrono::seconds(1);
}  // namespace

void Agent::browseLoop(const Context& ctx) {
  TaskGroup requests;
  std::string lastError;  // logged since the last successful poll
  while (!ctx.done()) {
    const Time sent = clock();
    auto poll = API->PollBrowse(ctx);
    if (ctx.done()) break;
    if (!poll && Is(poll.error(), api::ErrRejected)) {
      if (!auth_.waitAccepted(ctx) || !sleep(ctx, PollInterval)) break;
      continue;
    }
    if (!poll) {
      if (poll.error().text() != lastError) {
        lastError = poll.error().text();
        Log.warn("no se pudieron consultar los pedidos del explorador", {{"error", poll.error()}});
      }
      if (!sleep(ctx, PollInterval)) break;
      continue;
    }
    lastError.clear();
    if (*poll) {
      requests.start([this, ctx, req = **poll] { browse(ctx, req); });
      continue;
    }
    // An API that answers at once with nothing is asked at most once a second.
    Duration spent = clock() - sent;
    if (spent < kEmptyPollSpacing && !sleep(ctx, kEmptyPollSpacing - spent)) break;
  }
  requests.wait();
}

void Agent::browse(const Context& ctx, const api::BrowseRequest& req) {
  Logger log = Log.with({{"browseId", req.ID}});
  api::BrowseListing listing = Browser->List(ctx, req);
  // Listings served are worth only a debug line, which the log does not write.
  if (listing.Error)
    log.info(
        "explorador: no se pudo listar",
        {{"path", req.Path}, {"kind", req.Kind}, {"code", listing.Error->Code}, {"error", listing.Error->Message}});
  std::ignore = retry(ctx, log, "el listado del explorador",
                      [&](const Context& c) { return API->ReportBrowse(c, req.ID, listing); });
}

}  // namespace velmora::agent
