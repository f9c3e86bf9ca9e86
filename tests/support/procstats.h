// What a process costs, read from /proc, and a way to run it out of file
// descriptors: for tests that prove a flood stays bounded.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace velmora::testing {

// Threads and resident memory of a process (this one by default); -1 when
// /proc cannot tell.
int threadCount(pid_t pid = 0);
int64_t residentKiB(pid_t pid = 0);

// While alive, this process has no free file descriptor: its soft limit is
// lowered to what is open plus what it holds, all taken. Restores the limit
// and closes them on destruction. Not safe while other threads open files
// they rely on.
class NoFreeDescriptors {
 public:
  // The sanitizers' runtime probes memory through a pipe of its own: with no
  // descriptor free it reports objects as invalid that are not. Tests that
  // run a process out of descriptors run in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr bool kUsable = false;
#else
  static constexpr bool kUsable = true;
#endif

  NoFreeDescriptors();
  ~NoFreeDescriptors();
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

 private:
  uint64_t softLimit_ = 0;
  std::vector<int> held_;
};

}  // namespace velmora::testing
