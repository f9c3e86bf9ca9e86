// The one socket setting the proxy makes, for both systems.
#pragma once

#include "base/net.h"

namespace velmora::uploadlimit {

// Asks the system to hold at most about `bytes` received on the socket; a
// refusal is ignored.
void smallReceiveBuffer(const net::Socket& s, int bytes);

}  // namespace velmora::uploadlimit
