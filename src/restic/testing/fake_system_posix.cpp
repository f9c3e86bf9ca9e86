#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "restic/testing/fake_system.h"

namespace velmora::restic::testing {

const char* const kFakeName = "restic";

// argv[0] is the link it was started through.
std::vector<std::string> ownCommandLine() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::stringstream all;
  all << f.rdbuf();
  std::vector<std::string> argv;
  for (std::string s; std::getline(all, s, '\0');) argv.push_back(s);
  return argv;
}

// Resolved first, because a link to /proc/self/exe itself would mean whichever process opens it.
void installSelf(const std::string& at) {
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"), at);
}

bool writeStream(int stream, std::string_view data) {
  // write may take only part of the data, so the rest is sent again.
  while (!data.empty()) {
    ssize_t n = ::write(stream, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace velmora::restic::testing
