// What the zone tests of both systems check once the zone files of the
// machine are out of reach.
#pragma once

namespace velmora::uploadlimit {

// Wall times of a few zones, loaded from the embedded database alone, and
// the schedule reading them.
void expectEmbeddedZonesResolve();

}  // namespace velmora::uploadlimit
