// An owned file descriptor: closed when its owner goes, moved but never
// copied. Not thread-safe: one owner uses it; other threads may use get()
// while the owner keeps it open.
#pragma once

#include <utility>

namespace velmora {

class Fd {
 public:
  Fd() = default;
  // Takes over fd (-1: none).
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership: the caller closes the descriptor (and sees the
  // result of close, which matters for files being written).
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, ignoring the result, and takes over fd.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace velmora
