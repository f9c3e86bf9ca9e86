/*
 * Works out the users' folders on Windows from profiles and registry values that a windowsSource
 * hands over. windowsFolders passes each profile to addProfile, which drops accounts that are not
 * people, builds that user's own variables and lets resolve pick a path for each kind. Paths are
 * handled as plain text; the source answers what exists. Results on a drive that are real
 * directories go through finish, like those of the Linux search.
 */
#include "browse/winfolders.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/strings.h"
#include "browse/userfolders.h"

namespace velmora::browse {

namespace {

struct KnownFolder {
  const char* kind;
  const char* value;  // under the shell folders keys
  const char* defaultName;
};
constexpr std::array<KnownFolder, 4> kKnown = {{{"documents", "Personal", "Documents"},
                                                {"desktop", "Desktop", "Desktop"},
                                                {"pictures", "My Pictures", "Pictures"},
                                                {"downloads", "{374DE290-123F-4565-9164-39C4925E467B}", "Downloads"}}};

// Per-user variables: the agent runs under another account, so its own
// values would name the wrong person.
const std::set<std::string, std::less<>> kUserVariables = {
    "TMP",       "TEMP",        "APPDATA",      "HOMEPATH",         "ONEDRIVE",          "USERNAME",
    "HOMEDRIVE", "USERPROFILE", "LOCALAPPDATA", "ONEDRIVECONSUMER", "ONEDRIVECOMMERCIAL"};

// Kept in lower case, because notPerson lower-cases a name before looking it up.
const std::set<std::string, std::less<>> kNotPeople = {"default",       "default user", "public",         "all users",
                                                       "systemprofile", "localservice", "networkservice", "temp"};

// Names that the user's stored environment may not override; upper case, to match the key built in
// addProfile.
const std::set<std::string, std::less<>> kBuiltIn = {"USERPROFILE",  "USERNAME",  "APPDATA",
                                                     "LOCALAPPDATA", "HOMEDRIVE", "HOMEPATH"};

bool digits(std::string_view s) {
  // An empty part is not a number, so a doubled dash spoils a SID.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ^S-1-(5-21|12-1)(-[0-9]+){4}$ on the upper-cased SID.
bool personSID(const std::string& sid) {
  std::string s = upper(sid);
  std::string_view rest = s;
  if (rest.starts_with("S-1-5-21-"))
    rest.remove_prefix(9);
  else if (rest.starts_with("S-1-12-1-"))
    rest.remove_prefix(9);
  else
    return false;
  auto parts = split(rest, '-');
  // Exactly four numbers must follow: "S-1-5-21-1-2-3-1001" passes, while "S-1-5-18" already fails
  // on its prefix.
  return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), digits);
}

bool notPerson(const std::string& name) {
  std::string l = lower(name);
  return l.empty() || kNotPeople.contains(l) || l.starts_with("temp.");
}

bool drivePath(const std::string& p) {
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' && p[2] == '\\';
}

std::string valueOf(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  // A missing value and a blank one both come back empty, so resolve treats them alike.
  return it == m.end() ? "" : std::string(trim(it->second, " "));
}

windowsVars userVars(const std::string& home, const std::string& user) {
  windowsVars v{{"USERPROFILE", home},
                {"USERNAME", user},
                {"APPDATA", home + "\\AppData\\Roaming"},
                {"LOCALAPPDATA", home + "\\AppData\\Local"}};
  // "C:\Users\ana" splits into "C:" and "\Users\ana". A network home has no drive, so both
  // variables stay unset and a text that uses them fails to expand.
  if (home.size() >= 2 && home[1] == ':') {
    v["HOMEDRIVE"] = home.substr(0, 2);
    v["HOMEPATH"] = home.substr(2);
  }
  return v;
}

// Tries the user's expandable value, then the fixed one, then the default name under the home.
// Without a hive only the default remains.
std::string resolve(const KnownFolder& k, const std::string& home, const std::optional<windowsHive>& hive,
                    const windowsVars& vars, const windowsSource& src) {
  if (hive) {
    std::string moved = valueOf(hive->UserShellFolders, k.value);
    if (!moved.empty())
      if (auto expanded = expandWindows(moved, vars, src)) return cleanWindows(*expanded);
    std::string fixed = valueOf(hive->ShellFolders, k.value);
    // This value is used as it stands, so one that still holds a "%" is passed over.
    if (!fixed.empty() && fixed.find('%') == std::string::npos) return cleanWindows(fixed);
  }
  return home + "\\" + k.defaultName;
}

void addProfile(const windowsSource& src, const windowsProfile& p, std::vector<api::UserFolder>& out) {
  if (!personSID(p.SID)) return;
  // The user is not known yet, so no variables are given; a per-user name in the profile path
  // makes the expansion fail.
  auto stored = expandWindows(p.Path, {}, src);
  if (!stored) return;
  std::string home = cleanWindows(*stored);
  std::string user = baseWindows(home);
  if (notPerson(user)) return;
  // A network home skips the directory check. Its default folders fail drivePath below, but
  // folders moved to a drive can still be offered.
  if (!home.starts_with("\\\\") && !src.isDir(home)) return;

  windowsVars vars = userVars(home, user);
  auto [loaded, isLoaded] = src.hive(p.SID);
  std::optional<windowsHive> hive;
  if (isLoaded) hive = std::move(loaded);
  if (hive) {
    // The user's variables are expanded from this copy, not from vars, so the result does not
    // depend on the order in which the environment is walked.
    const windowsVars builtIn = vars;
    for (const auto& [name, value] : hive->Environment) {
      std::string key = upper(name);
      if (kBuiltIn.contains(key)) continue;
      if (auto v = expandWindows(value, builtIn, src)) vars[key] = *v;
    }
  }
  for (const KnownFolder& k : kKnown) {
    std::string path = resolve(k, home, hive, vars, src);
    if (drivePath(path) && src.isDir(path)) out.push_back({user, k.kind, path});
  }
}

}  // namespace

// All or nothing: a lone "%", an empty "%%" or a variable without a value gives no result. For
// "%USERPROFILE%\Docs" the signs are at 0 and 12, the value is appended, and the scan resumes at
// 13. Inserted values are not expanded again.
std::optional<std::string> expandWindows(const std::string& text, const windowsVars& vars, const windowsSource& src) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t open = text.find('%', i);
    if (open == std::string::npos) {
      out += text.substr(i);
      break;
    }
    size_t close = text.find('%', open + 1);
    if (close == std::string::npos || close == open + 1) return std::nullopt;
    out += text.substr(i, open - i);
    std::string name = text.substr(open + 1, close - open - 1);
    auto found = vars.find(upper(name));
    // The given variables come first. A per-user name missing from them counts as empty instead of
    // reaching getenv.
    std::string value = found != vars.end()                    ? found->second
                        : kUserVariables.contains(upper(name)) ? ""
                                                               : src.getenv(name);
    if (value.empty()) return std::nullopt;
    out += value;
    i = close + 1;
  }
  return out;
}

// "C:/Users/ana/" becomes "C:\Users\ana". Trimming stops at three characters so that "C:\" keeps
// its backslash, and a bare "C:" gains one.
std::string cleanWindows(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  if (path.size() == 2 && path[1] == ':') path += '\\';
  return path;
}

std::string baseWindows(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  // A drive root is trimmed to "C:", has no backslash left and gives an empty name, which
  // notPerson rejects.
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? "" : path.substr(slash + 1);
}

std::vector<api::UserFolder> windowsFolders(const windowsSource& src) {
  auto profiles = src.profiles();
  // Profiles that cannot be read give an empty list, not an error.
  if (!profiles) return {};
  std::vector<api::UserFolder> out;
  for (const auto& p : *profiles) addProfile(src, p, out);
  return finish(std::move(out));
}

}  // namespace velmora::browse
