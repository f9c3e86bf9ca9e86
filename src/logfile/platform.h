// What the log file asks of the system. Internal to logfile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace velmora::logfile {

struct Appending {
  Fd fd;
  int64_t size = 0;  // the file's size when opened
};

// Opens `path` for appending, created owner-only when missing (on Windows it
// takes its folder's access list and stays readable by others' log viewers).
Result<Appending> openAppending(const std::string& path);

// Writes the whole block; `written` counts what reached the file, also when
// the write fails part way.
Error writeAll(int fd, std::string_view block, const std::string& path, size_t& written);

// Makes `signal` a descriptor of the same file as `fd`, keeping its number
// once it has one, for the fatal-signal handler. Nothing on Windows, where no
// such handler writes to the log.
Error follow(Fd& signal, int fd, const std::string& path);

}  // namespace velmora::logfile
