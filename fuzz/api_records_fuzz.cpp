// What the API (or anything posing as it) sends: the first byte picks the
// record, the rest is decoded into it. A record that decodes must encode to a
// text that decodes to the same record again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/types.h"

using namespace velmora;
using namespace velmora::api;

namespace {

template <typename T>
void roundTrip(std::string_view text) {
  auto first = fromJSON<T>(text);
  if (!first) return;
  std::string sent = toJSON(*first);
  auto again = fromJSON<T>(sent);
  if (!again || toJSON(*again) != sent) __builtin_trap();
}

using Decoder = void (*)(std::string_view);
constexpr Decoder kRecords[] = {
    roundTrip<RegisterRequest>,
    roundTrip<RegisterResponse>,
    roundTrip<Agent>,
    roundTrip<DumpTool>,
    roundTrip<Volume>,
    roundTrip<RemovedLocks>,
    roundTrip<Heartbeat>,
    roundTrip<HeartbeatResponse>,
    roundTrip<Connection>,
    roundTrip<DatabaseSelection>,
    roundTrip<AgeFilter>,
    roundTrip<Retention>,
    roundTrip<PolicyRetention>,
    roundTrip<UploadLimitWindow>,
    roundTrip<UploadLimitSchedule>,
    roundTrip<RestoreTarget>,
    roundTrip<SpaceNeed>,
    roundTrip<RestoreTestPoint>,
    roundTrip<RestoreTest>,
    roundTrip<Policy>,
    roundTrip<Job>,
    roundTrip<ClaimJobResponse>,
    roundTrip<Credentials>,
    roundTrip<RunEvent>,
    roundTrip<EventResponse>,
    roundTrip<RunChanges>,
    roundTrip<Snapshot>,
    roundTrip<RunResult>,
    roundTrip<ConnectionTestResult>,
    roundTrip<BrowseRequest>,
    roundTrip<BrowsePollResponse>,
    roundTrip<BrowseEntry>,
    roundTrip<BrowseError>,
    roundTrip<UserFolder>,
    roundTrip<BrowseListing>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  kRecords[data[0] % std::size(kRecords)]({reinterpret_cast<const char*>(data) + 1, size - 1});
  return 0;
}
