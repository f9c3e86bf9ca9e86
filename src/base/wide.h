// UTF-8 inside the agent, UTF-16 at the Windows API: the one pair of
// conversions every *_windows file uses. Thread safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Invalid UTF-8 becomes U+FFFD, so a bad name fails at the system call that
// cannot find it rather than here.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// A program and its arguments as one command line, each quoted so that the C
// runtime's parser gives it back unchanged.
std::wstring commandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace velmora
