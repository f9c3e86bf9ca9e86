/*
 * Takes the distribution from os-release, trying /etc before /usr/lib, and the kernel release from
 * uname, and lets describe() word them.
 */
#include <sys/utsname.h>

#include "base/files.h"
#include "osversion/osversion.h"

namespace velmora::osversion {

std::string Get() {
  auto text = readFile("/etc/os-release", 64 << 10);
  if (!text) text = readFile("/usr/lib/os-release", 64 << 10);
  utsname u{};
  std::string kernel = uname(&u) == 0 ? u.release : "";
  return describe(text ? *text : "", kernel);
}

}  // namespace velmora::osversion
