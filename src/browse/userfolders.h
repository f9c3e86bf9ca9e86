// The users' well-known folders (documents, desktop, pictures, downloads)
// offered as ready-made choices on the web site.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/types.h"
#include "base/error.h"

namespace velmora::browse {

inline constexpr size_t kMaxUserFolders = 400;

#ifndef _WIN32
// What the Linux search reads from the machine; replaceable in tests.
struct LinuxSource {
  std::function<Result<std::string>()> passwd;     // the password database's text
  std::function<Result<std::string>()> loginDefs;  // /etc/login.defs
  // A small regular file of a user's, never following a link at its end.
  std::function<Result<std::string>(const std::string& path)> userFile;
  std::function<bool(const std::string& path)> isDir;
  // On a local disk file system (not a network one).
  std::function<bool(const std::string& path)> isLocal;
};
LinuxSource systemLinuxSource();

// The folders found through the source, sorted, without repeats, at most 400.
std::vector<api::UserFolder> linuxFolders(const LinuxSource& src);
#endif

// Sorts by user (lower-cased, then exact) and kind, drops repeats, keeps 400.
std::vector<api::UserFolder> finish(std::vector<api::UserFolder> folders);

// This machine's users' folders; an empty list when nothing is found.
std::vector<api::UserFolder> Find();

}  // namespace velmora::browse
