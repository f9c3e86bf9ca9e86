// The agent's state files as found on disk after a crash, a power cut or a
// hand edit: agent.json (state::Load) and restic-locks.json. The first byte
// picks the file. A file that loads must save to one that loads the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/locks.h"
#include "base/files.h"
#include "state/state.h"

using namespace velmora;

namespace {

// One folder per process, in memory (so saving costs no disk sync), removed
// at exit.
class Folder {
 public:
  Folder() {
    char name[] = "/dev/shm/velmora-state-fuzz-XXXXXX";
    if (!mkdtemp(name)) __builtin_trap();
    path_ = name;
  }
  ~Folder() {
    for (const char* f : {"agent.json", "restic-locks.json"}) std::remove(joinPath(path_, f).c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }
  void write(const char* name, std::string_view text) const {
    FILE* f = std::fopen(joinPath(path_, name).c_str(), "wb");
    if (!f) __builtin_trap();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

 private:
  std::string path_;
};

const Folder& folder() {
  static Folder f;
  return f;
}

void agentFile(std::string_view text) {
  folder().write("agent.json", text);
  auto st = state::Load(folder().path());
  if (!st || !*st) return;
  folder().write("agent.json", state::encode(**st));
  auto again = state::Load(folder().path());
  if (!again || !*again || **again != **st) __builtin_trap();
}

void locksFile(std::string_view text) {
  folder().write("restic-locks.json", text);
  auto keys = agent::loadPendingLocks(folder().path());
  if (!keys) return;
  if (agent::savePendingLocks(folder().path(), *keys)) __builtin_trap();
  auto again = agent::loadPendingLocks(folder().path());
  if (!again || *again != *keys) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    locksFile(text);
  else
    agentFile(text);
  return 0;
}
