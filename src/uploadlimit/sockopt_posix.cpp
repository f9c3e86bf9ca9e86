/*
 * Sets SO_RCVBUF through the POSIX call and drops the result unchecked.
 */
#include <sys/socket.h>

#include "uploadlimit/sockopt.h"

namespace velmora::uploadlimit {

void smallReceiveBuffer(const net::Socket& s, int bytes) {
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace velmora::uploadlimit
