/*
 * Builds the agent's Identity from the effective uid. Current starts from the uid text and manual
 * mode, then puts in the account name and service mode where the System functions report them; no
 * step here returns an error.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "runas/runas.h"
#include "servicemgr/servicemgr.h"

namespace velmora::runas {

namespace {

std::string lookupName(uid_t uid) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  passwd pw{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit: the buffer doubles until it has reached 1 MiB, after which
  // the account counts as having no name and Current keeps the uid text.
  while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  return found && found->pw_name ? found->pw_name : "";
}

}  // namespace

System realSystem() {
  return System{
      [] { return geteuid(); },
      lookupName,
      [] {
        // The same test as the one that puts `run` in service mode.
        return servicemgr::startedByServiceManager([](const std::string& name) {
          const char* v = std::getenv(name.c_str());
          return std::string(v ? v : "");
        });
      },
  };
}

Result<Identity> Current(const System& sys) {
  Identity id;
  uid_t uid = sys.euid();
  id.ID = std::to_string(uid);
  id.User = id.ID;
  id.Mode = "manual";
  id.Elevated = uid == 0;
  if (std::string name = sys.userName(uid); !name.empty()) id.User = name;
  if (sys.underServiceManager()) id.Mode = "service";
  return id;
}

}  // namespace velmora::runas
