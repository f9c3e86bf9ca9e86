/*
 * Sets SO_RCVBUF through Winsock, whose setsockopt takes the value as a const char pointer.
 */
#include <winsock2.h>

#include "uploadlimit/sockopt.h"

namespace velmora::uploadlimit {

void smallReceiveBuffer(const net::Socket& s, int bytes) {
  ::setsockopt(static_cast<SOCKET>(s.get()), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
               sizeof bytes);
}

}  // namespace velmora::uploadlimit
