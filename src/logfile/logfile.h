// A size-limited log file with one previous generation.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/logger.h"

namespace velmora::logfile {

// Safe for concurrent use: the size test, the rotation and the write happen
// under one mutex, so a record is never split across generations.
class File : public LogSink {
 public:
  // Writes one record; rotates first when it would push a non-empty file past
  // the limit. When an earlier rotation could not reopen the file, opens it
  // again first. Returns the bytes written.
  std::pair<size_t, Error> Write(std::string_view block);
  // "invalid argument" when no file is open.
  Error Close();
  void write(std::string_view line) override { Write(line); }
  // A descriptor that writes to the current file across rotations (it
  // follows each reopen), for a signal handler, which can take no lock.
  // Open until Close; after a failed reopen it still writes to the file
  // before. -1 on Windows, which has no such handler.
  int signalFd() const { return signal_.get(); }

 private:
  friend Result<std::unique_ptr<File>> Open(const std::string& path, int64_t limit);
  Error open();

  std::string path_;
  int64_t limit_ = 0;
  std::mutex mu_;
  Fd fd_;  // empty after a failed reopen, until a write manages to open again
  Fd signal_;
  int64_t size_ = 0;
  bool closed_ = false;  // Close was called
};

// Creates the folder when missing and opens the file for appending (0600).
[[nodiscard]] Result<std::unique_ptr<File>> Open(const std::string& path, int64_t limit);

// agent.log -> agent.1.log; x.tar.gz -> x.tar.1.gz; agent -> agent.1.
std::string Previous(const std::string& path);

}  // namespace velmora::logfile
