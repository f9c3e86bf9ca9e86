// The operating system as an administrator reads it, for the heartbeat:
// the distribution's name and version and the kernel release; on Windows,
// its version as major.minor.build.
#pragma once

#include <string>
#include <string_view>

namespace velmora::osversion {

// For example "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64";
// empty when nothing can be read.
std::string Get();

// Windows: "major.minor.build" ("10.0.19045"), empty when major is 0.
std::string windowsVersion(unsigned major, unsigned minor, unsigned build);

// The text from the contents of os-release (may be empty) and the kernel's
// release (may be empty), cleaned.
std::string describe(std::string_view osRelease, std::string_view kernelRelease);

// Runs of white space become one blank; more than 100 bytes are cut to 100,
// an incomplete UTF-8 sequence at the cut is dropped, the ends are trimmed.
std::string clean(std::string_view s);

}  // namespace velmora::osversion
