// The system's half of the private workspace: a folder only the agent can
// enter and owner-only files in it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::dbdump {

// What separates a folder from its files in the paths made here: the dump
// programs get native paths.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Makes a new folder "velmora-db-<random>" in parent (the system's
// temporary folder when empty) that only the agent's account can enter, or
// that fsperm::RestrictDir is yet to close (Windows). Its full path.
Result<std::string> makePrivateFolder(const std::string& parent);
// Writes a file only the agent's account can read (0600; on Windows the
// folder's list), replacing any file of that name and never following a
// link there. The failure names the file.
Error writePrivateFile(const std::string& path, std::string_view content);
// Removes the folder and everything inside.
Error removeFolder(const std::string& dir);

}  // namespace velmora::dbdump
