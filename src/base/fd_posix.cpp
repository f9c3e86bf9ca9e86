/*
 * Closes the descriptor held, unless it is the one being taken over.
 */
#include <unistd.h>

#include "base/fd.h"

namespace velmora {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace velmora
