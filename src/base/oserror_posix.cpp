/*
 * Words an errno through the strerror_r that returns its text, which need not be in buf.
 */
#include <cstring>

#include "base/oserror.h"
#include "base/oserror_text.h"

namespace velmora {

std::string errnoText(int errnum) {
  char buf[256];
  return lowerInitial(strerror_r(errnum, buf, sizeof buf));
}

}  // namespace velmora
