// Windows programs started by Linux tests: a Wine prefix of their own (made
// on first use by scripts/wine-run and kept), the prefix's drives seen from
// both sides, folders of a test's own on its drive C:, and its machine's
// trusted roots.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/process.h"

namespace velmora::testing {

// Wine reads Unix file names in the locale's character set: with this one a
// name in any script is the same on both sides.
inline constexpr char kWineLocale[] = "LANG=C.UTF-8";

// What a Windows program wrote and how it ended.
struct WindowsRun {
  int code = -1;  // -1: it could not be started or did not end in time
  std::string out, err;
};

// Thread safety: const methods may be called from any thread.
class WinePrefix {
 public:
  // dir: the prefix's folder; arch: "x86_64" (64-bit Wine) or "i686".
  explicit WinePrefix(std::string dir, std::string arch = "x86_64");

  // Why Windows programs cannot run on this machine, or empty.
  std::string missing() const;
  // Makes the prefix when it is missing and keeps its Wine server running
  // until `linger` after its last program ended, so that programs start at
  // once and no server started by one of them holds its output open. An
  // error text, or empty.
  std::string prepare(Duration linger = std::chrono::seconds(20)) const;
  const std::string& dir() const { return dir_; }

  // C:\x as <dir>/drive_c/x and Z:\x as /x; other drives are not ours.
  std::string unixPath(std::string_view windowsPath) const;
  // A Linux path as the programs see it: inside drive_c through C:, else through Z:.
  std::string windowsPath(std::string_view unixPath) const;

  // The command that runs `program` (a Linux path, or a Windows path inside
  // the prefix) with args under Wine; the caller sets its environment.
  Command command(const std::string& program, const std::vector<std::string>& args) const;
  // Runs it to its end within timeout, with PATH, HOME, kWineLocale and the extra
  // NAME=value entries as its environment.
  WindowsRun run(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}, Duration timeout = std::chrono::seconds(60)) const;

  // Adds the authority of a PEM file to the machine's trusted roots, or takes
  // it out again, through a Windows helper program (velmora_trustroot.exe);
  // an error text, or empty.
  std::string trust(const std::string& helper, const std::string& caFile, bool add = true) const;

 private:
  std::string dir_, arch_;
};

// A folder of the test's own on the prefix's drive C: (C:\velmora-it\<prefix>-XXXXXX),
// removed with everything in it when the value goes.
class PrefixFolder {
 public:
  PrefixFolder(const WinePrefix& wine, const std::string& prefix);
  ~PrefixFolder();
  PrefixFolder(const PrefixFolder&) = delete;
  PrefixFolder& operator=(const PrefixFolder&) = delete;

  const std::string& unix() const { return unix_; }        // as Linux sees it
  const std::string& windows() const { return windows_; }  // as the programs see it
  // A name inside the folder, from both sides (nothing is created).
  std::string unixFile(const std::string& name) const { return unix_ + "/" + name; }
  std::string windowsFile(const std::string& name) const;

 private:
  std::string unix_, windows_;
};

}  // namespace velmora::testing
