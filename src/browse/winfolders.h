// The users' folders of a Windows machine: profiles from the registry, their
// shell folders (possibly moved) and the machine's environment. Everything
// is read through windowsSource, so the rules run here against a fake machine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/types.h"
#include "base/error.h"

namespace velmora::browse {

struct windowsProfile {
  std::string SID;
  std::string Path;  // as stored, possibly with %variables%
};

// The string values of a signed-in user's hive, by value name.
struct windowsHive {
  std::map<std::string, std::string> UserShellFolders;
  std::map<std::string, std::string> ShellFolders;
  std::map<std::string, std::string> Environment;
};

// Implementations are safe for concurrent use.
class windowsSource {
 public:
  virtual ~windowsSource() = default;
  virtual Result<std::vector<windowsProfile>> profiles() const = 0;
  // The hive and whether it is loaded (the user is signed in).
  virtual std::pair<windowsHive, bool> hive(const std::string& sid) const = 0;
  virtual bool isDir(const std::string& path) const = 0;
  // A variable of the machine's environment; empty when unset.
  virtual std::string getenv(const std::string& name) const = 0;
};

using windowsVars = std::map<std::string, std::string>;  // by upper-cased name

// %NAME% replaced from vars, else from the machine's environment (never the
// agent's own user variables); none when a "%" is unclosed, a name empty
// or a value empty.
std::optional<std::string> expandWindows(const std::string& text, const windowsVars& vars, const windowsSource& src);
std::string cleanWindows(std::string path);
std::string baseWindows(std::string path);

// The folders found on the machine, sorted, without repeats, at most 400.
std::vector<api::UserFolder> windowsFolders(const windowsSource& src);

#ifdef _WIN32
// The machine itself: the registry's profile list, the hives of the users
// signed in (a hive is never loaded here), the file system and the agent's
// environment.
class registrySource : public windowsSource {
 public:
  Result<std::vector<windowsProfile>> profiles() const override;
  std::pair<windowsHive, bool> hive(const std::string& sid) const override;
  bool isDir(const std::string& path) const override;
  std::string getenv(const std::string& name) const override;
};
#endif

}  // namespace velmora::browse
