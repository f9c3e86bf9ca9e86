// Where the dump programs are looked for and how a candidate qualifies.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <re2/re2.h>

#include "base/env.h"
#include "base/process.h"
#include "base/strings.h"
#include "dbtools/dbtools.h"
#include "dbtools/paths.h"

namespace velmora::dbtools {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr Duration kVersionLimit = 10s;
constexpr size_t kOutputLimit = 64 << 10;  // a --version answer is a line or two

#ifdef _WIN32
constexpr const char* kBuildSystem = "windows";
constexpr char kSeparator = '\\';
#else
constexpr const char* kBuildSystem = "linux";
constexpr char kSeparator = '/';
#endif

struct candidate {
  std::string name;
  std::function<bool(std::string_view output)> accepts;
};

// The key order is the order of Detect's results, and the order within a list is the order of
// preference. Both mysql and mariadb know a program called mysqldump, so its output decides: one
// that names MariaDB is refused for mysql, and counts for mariadb only when no mariadb-dump
// qualified first.
const std::vector<std::pair<std::string, std::vector<candidate>>>& candidates() {
  static const std::vector<std::pair<std::string, std::vector<candidate>>> table{
      {"mysql", {{"mysqldump", [](std::string_view out) { return !isMariaDB(out); }}}},
      {"mariadb",
       {{"mariadb-dump", [](std::string_view) { return true; }},
        {"mysqldump", [](std::string_view out) { return isMariaDB(out); }}}},
      {"postgres", {{"pg_dump", [](std::string_view) { return true; }}}},
  };
  return table;
}

// Folders (relative to each Program Files folder) that versioned installs use.
const std::vector<std::string> kProgramFilesPatterns = {"PostgreSQL\\*\\bin", "MySQL\\MySQL Server *\\bin",
                                                        "MariaDB *\\bin"};
// Debian and its derivatives install one folder per PostgreSQL major version.
const std::vector<std::string> kVersionedFolders = {"/usr/lib/postgresql/*/bin"};

// The version in the name of the folder that holds "bin": the first dotted
// number, else its last word.
std::string pathVersion(std::string path) {
  // Off Windows a backslash is no separator to std::filesystem, so Windows paths given there would
  // not split without this. "C:\MySQL\MySQL Server 8.0\bin\mysqldump.exe" gives "8.0";
  // "/usr/lib/postgresql/16/bin/pg_dump" has no dotted number and gives its last word, "16".
  std::replace(path.begin(), path.end(), '\\', '/');
  fs::path holder = fsPath(path).parent_path().parent_path();
  std::string name = utf8(holder.filename());
  if (name.empty()) return "";
  static const RE2 dotted(R"((\d+(?:\.\d+)+))");
  std::string v;
  if (RE2::PartialMatch(name, dotted, &v)) return v;
  auto words = fields(name, " ");
  return words.empty() ? "" : std::string(words.back());
}

// Compares part by part as numbers, so 10.11 ranks above 10.6. A missing part counts as 0, which
// makes "16" equal to "16.0", and so does a part that is not all digits.
int compareVersions(std::string_view a, std::string_view b) {
  auto pa = split(a, '.'), pb = split(b, '.');
  auto number = [](const std::vector<std::string_view>& parts, size_t i) -> long long {
    // Eighteen digits still fit a long long; longer parts never reach atoll.
    if (i >= parts.size() || parts[i].empty() || parts[i].size() > 18) return 0;
    if (parts[i].find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return std::atoll(std::string(parts[i]).c_str());
  };
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = number(pa, i), y = number(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Links are followed, and whatever exists and is not a folder passes. A failed lookup reads as
// absent.
bool regularFile(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(fsPath(path), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// "*" within one path element, matched as this build's system matches names
// (without regard to case on Windows); the matches keep its separators.
std::vector<std::string> globFiles(const std::string& pattern) {
  const std::string seps = kSeparator == '/' ? "/" : "\\/";
  RE2::Options opts;
  opts.set_case_sensitive(kSeparator == '/');
  std::vector<std::string> found = {pattern.starts_with("/") ? "/" : ""};
  for (std::string_view element : fields(pattern, seps)) {
    std::vector<std::string> next;
    for (const auto& base : found) {
      std::string joined = base.empty() || base.back() == kSeparator ? base : base + kSeparator;
      // Elements without a star are appended without looking at the disk, so a path may not exist
      // until the final filter has dropped the missing ones.
      if (element.find('*') == std::string_view::npos) {
        next.push_back(joined + std::string(element));
        continue;
      }
      std::string re = "^";
      // Everything but the star is quoted, so a dot in a name matches only a dot.
      for (char c : element) re += c == '*' ? std::string(".*") : RE2::QuoteMeta(std::string(1, c));
      RE2 matcher(re + "$", opts);
      std::error_code ec;
      // With ec given, a folder that can't be opened yields an empty listing instead of an
      // exception, and so adds no matches.
      for (const auto& e : fs::directory_iterator(base.empty() ? fs::path(".") : fsPath(base), ec)) {
        std::string name = utf8(e.path().filename());
        if (RE2::FullMatch(name, matcher)) next.push_back(joined + name);
      }
    }
    found = std::move(next);
  }
  std::erase_if(found, [](const std::string& p) {
    std::error_code ec;
    return !fs::exists(fsPath(p), ec);
  });
  return found;
}

// Runs `path --version` within the limit; both streams in one text.
Result<std::string> versionOutput(const Context& ctx, const std::string& path, Duration limit) {
  auto [limited, cancel] = withTimeout(ctx, limit > Duration::zero() ? limit : kVersionLimit);
  std::mutex mu;
  std::string out;
  // Serves both output streams, hence the lock around the shared text. It holds references to mu
  // and out, which must outlive the run.
  auto sink = [&](std::string_view s) {
    std::lock_guard l(mu);
    // Keeps the first kOutputLimit bytes and drops the rest: with 65,000 held, 536 more fit. The
    // inner min keeps the unsigned subtraction from wrapping.
    out.append(s.substr(0, kOutputLimit - std::min(out.size(), kOutputLimit)));
  };
  Command c;
  c.program = path;
  c.args = {"--version"};
  c.env = ProgramEnvironment();
  c.stdoutSink = sink;
  c.stderrSink = sink;
  c.grace = 1s;
  auto p = Process::start(limited, std::move(c));
  if (!p) return fail(p.error());
  Error err = (*p)->wait();
  // An expired limit counts as failure even if wait() reports none, so a cut-off answer is not
  // taken for a whole one.
  if (!err && limited.done()) err = limited.err();
  cancel();
  if (err) return fail(err);
  return out;
}

}  // namespace

// The preferred program of an engine, or an empty string for an unknown engine. front() relies on
// no list in the table being empty.
std::string firstCandidate(const std::string& engine) {
  for (const auto& [key, list] : candidates())
    if (key == engine) return list.front().name;
  return "";
}

std::string fileName(const std::string& program) {
  return std::string_view(kBuildSystem) == "windows" ? program + ".exe" : program;
}

// Returns paths in the order Detect tries them: the configured folder, the search path, then
// versioned installs, newest first. Each function member that is set replaces the matching system
// call.
std::vector<std::string> Detector::places(const std::string& program) const {
  const bool windows = (System.empty() ? std::string(kBuildSystem) : System) == "windows";
  const std::string file = windows ? program + ".exe" : program;
  std::vector<std::string> out;
  auto add = [&out](const std::string& p) {
    // An empty path means nothing was found. Duplicates are recognised by exact text, and the
    // earlier place is kept.
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  if (!Dir.empty()) {
    std::string dir(trimRight(Dir, windows ? "/\\" : "/"));
    std::string path = dir + (windows ? "\\" : "/") + file;
    // Existence comes first, so that a tool that simply isn't there is not reported through
    // Refused. A refused one is left out and the search goes on.
    if (Exists ? Exists(path) : regularFile(path)) {
      Error why = Check ? Check(dir, path) : CheckTool(dir, path);
      if (!why)
        add(path);
      else if (Refused)
        Refused(path, why);
    }
  }
  std::string onPath = LookPath ? LookPath(file) : lookPath(file);
  // The lookup may give a relative path; it is made absolute where possible, else kept as found.
  if (windows && !onPath.empty()) {
    std::error_code ec;
    auto abs = fs::absolute(fsPath(onPath), ec);
    if (!ec) onPath = utf8(abs);
  }
  add(onPath);

  std::vector<std::string> patterns;
  if (windows) {
    std::vector<std::string> roots = ProgramFiles;
    // The environment is read only when no roots were given; both variables may name the same
    // folder, which is then searched once.
    if (roots.empty())
      for (const char* var : {"ProgramFiles", "ProgramFiles(x86)"})
        if (std::string v = processEnv(var); !v.empty() && std::find(roots.begin(), roots.end(), v) == roots.end())
          roots.push_back(std::move(v));
    for (const auto& root : roots)
      for (const auto& p : kProgramFilesPatterns) patterns.push_back(root + "\\" + p + "\\" + file);
  } else {
    for (const auto& p : kVersionedFolders) patterns.push_back(p + "/" + file);
  }
  std::vector<std::string> versioned;
  for (const auto& pattern : patterns) {
    auto matches = Glob ? Glob(pattern) : globFiles(pattern);
    versioned.insert(versioned.end(), matches.begin(), matches.end());
  }
  // Descending, and stable so that equal versions keep the order of roots and patterns. A
  // mysqldump under "MariaDB 10.11" comes before one under "MySQL Server 8.0"; for mysql, Detect
  // then rejects the first by its output and moves on to the second.
  std::stable_sort(versioned.begin(), versioned.end(), [](const std::string& a, const std::string& b) {
    return compareVersions(pathVersion(a), pathVersion(b)) > 0;
  });
  for (const auto& p : versioned) add(p);
  return out;
}

std::vector<DumpTool> Detector::Detect(const Context& ctx) const {
  const bool windows = (System.empty() ? std::string(kBuildSystem) : System) == "windows";
  std::vector<DumpTool> tools;
  // Yields at most one tool per engine: the first place of the first candidate that runs, is
  // accepted and shows a version.
  for (const auto& [engine, list] : candidates()) {
    std::optional<DumpTool> found;
    for (const auto& c : list) {
      for (const auto& path : places(c.name)) {
        // When the context ends, the engines found so far are returned, with nothing to tell the
        // caller that the list is partial.
        if (ctx.done()) return tools;
        auto out = Output ? Output(ctx, path) : versionOutput(ctx, path, VersionLimit);
        if (!out || !c.accepts(*out)) continue;
        std::string version = ParseVersion(*out);
        if (version.empty()) continue;
        found = DumpTool{engine, windows ? c.name + ".exe" : c.name, version, path};
        break;
      }
      // The inner break leaves only the loop over places; this one keeps a later candidate from
      // replacing the find.
      if (found) break;
    }
    if (found) tools.push_back(*found);
  }
  return tools;
}

}  // namespace velmora::dbtools
