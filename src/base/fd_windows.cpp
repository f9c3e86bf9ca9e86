#include <io.h>

#include "base/fd.h"

namespace velmora {

// Descriptors of the C runtime (_wopen and friends).
void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) ::_close(fd_);
  fd_ = fd;
}

}  // namespace velmora
