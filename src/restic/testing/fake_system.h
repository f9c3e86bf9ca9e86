// The few system calls of the restic stand-in, for both systems
// (fake_system_posix.cpp, fake_system_windows.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::restic::testing {

// The stand-in's file name: "restic", or "restic.exe" on Windows.
extern const char* const kFakeName;

// This program's path as it was started, then its arguments, in UTF-8.
std::vector<std::string> ownCommandLine();

// Puts this program at `at`, to be started under that name (a link, or on
// Windows a copy). Throws when it cannot.
void installSelf(const std::string& at);

// Writes all of data to standard output (1) or error (2), unchanged.
bool writeStream(int stream, std::string_view data);

}  // namespace velmora::restic::testing
