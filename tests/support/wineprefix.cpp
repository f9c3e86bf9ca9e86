/*
 * Runs Windows programs under Wine from Linux and translates paths between the two sides.
 * prepare() makes the prefix through run() if need be, then starts its server; run() takes what
 * command() builds, adds an environment and collects the output. A WinePrefix holds just a folder
 * and an architecture, so what lasts between calls is on disk and in the Wine server.
 */
#include "tests/support/wineprefix.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace velmora::testing {

namespace fs = std::filesystem;

namespace {

std::string backslashes(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// `drive` must be a capital: the lower-case form is computed from it, 'C' - 'A' + 'a' being 'c'.
bool startsWithDrive(std::string_view path, char drive) {
  return path.size() >= 2 && (path[0] == drive || path[0] == drive - 'A' + 'a') && path[1] == ':';
}

}  // namespace

WinePrefix::WinePrefix(std::string dir, std::string arch) : dir_(std::move(dir)), arch_(std::move(arch)) {}

std::string WinePrefix::missing() const {
  const char* loader = arch_ == "x86_64" ? "/usr/lib/wine/wine64" : "/usr/lib/wine/wine";
  if (::access(loader, X_OK) != 0) return std::string("Wine is not installed (no ") + loader + ")";
  if (lookPath("wineserver").empty()) return "Wine is not installed (no wineserver on PATH)";
  if (::access(VELMORA_WINE_RUN, X_OK) != 0) return std::string("no ") + VELMORA_WINE_RUN;
  return "";
}

std::string WinePrefix::prepare(Duration linger) const {
  // system.reg stands for a finished prefix. Without it, a cmd that exits at once is enough to
  // have one made.
  if (::access((dir_ + "/system.reg").c_str(), F_OK) != 0) {
    WindowsRun made = run("cmd", {"/c", "exit"}, {}, std::chrono::minutes(3));
    if (made.code != 0) return "making the Wine prefix " + dir_ + " failed: " + made.err;
  }
  // The server is started detached from every pipe (a running one stays).
  Command c;
  c.program = "/bin/sh";
  // After -c, sh takes the next arguments as $0 and $1, so the folder and the seconds need no
  // escaping. The closing exit 0 drops wineserver's own status: only a failure to run the shell is
  // reported. Linger is cut to whole seconds, 1500 ms becoming 1.
  c.args = {"-c", "WINEPREFIX=\"$0\" wineserver -p\"$1\" </dev/null >/dev/null 2>&1; exit 0", dir_,
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(linger).count())};
  auto done = runOutput(Context::background(), std::move(c));
  return done ? "" : "starting the Wine server failed: " + done.error().text();
}

std::string WinePrefix::unixPath(std::string_view windowsPath) const {
  // Drops the drive's two characters; the min keeps substr from throwing on a shorter path. C:\a\b
  // leaves /a/b, which becomes <dir>/drive_c/a/b.
  std::string rest = slashes(std::string(windowsPath.substr(std::min<size_t>(2, windowsPath.size()))));
  if (startsWithDrive(windowsPath, 'C')) return dir_ + "/drive_c" + rest;
  if (startsWithDrive(windowsPath, 'Z')) return rest.empty() ? "/" : rest;
  throw std::runtime_error("not a path of the prefix's drives: " + std::string(windowsPath));
}

std::string WinePrefix::windowsPath(std::string_view unixPath) const {
  const std::string driveC = dir_ + "/drive_c";
  // The added slash keeps a sibling such as drive_c2 off C:. The drive's root gets a backslash,
  // since a bare C: means the current folder on that drive.
  if (unixPath == driveC || unixPath.starts_with(driveC + "/"))
    return "C:" + backslashes(std::string(unixPath.substr(driveC.size()))) + (unixPath == driveC ? "\\" : "");
  return "Z:" + backslashes(std::string(unixPath));
}

Command WinePrefix::command(const std::string& program, const std::vector<std::string>& args) const {
  Command c;
  c.program = VELMORA_WINE_RUN;
  c.args = {dir_, arch_, program};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

WindowsRun WinePrefix::run(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, Duration timeout) const {
  Command c = command(program, args);
  const char* path = std::getenv("PATH");
  const char* home = std::getenv("HOME");
  std::vector<std::string> all = {"PATH=" + std::string(path ? path : "/usr/bin:/bin"),
                                  "HOME=" + std::string(home ? home : "/root"), kWineLocale};
  all.insert(all.end(), env.begin(), env.end());
  c.env = std::move(all);
  // The sinks share ownership of these strings, so the buffers live as long as either sink does.
  auto out = std::make_shared<std::string>(), err = std::make_shared<std::string>();
  c.stdoutSink = [out](std::string_view s) { out->append(s); };
  c.stderrSink = [err](std::string_view s) { err->append(s); };
  c.grace = std::chrono::seconds(5);
  auto [ctx, cancel] = withTimeout(Context::background(), timeout);
  WindowsRun r;
  auto p = Process::start(ctx, std::move(c));
  if (!p) {
    r.err = p.error().text();
    return r;
  }
  Error e = (*p)->wait();
  // The context must be read before cancel(), which would end it and make every run look timed
  // out. A timeout gives -1 whatever the exit status.
  r.code = ctx.done() ? -1 : exitStatus(e);
  cancel();
  r.out = *out;
  r.err = *err;
  return r;
}

std::string WinePrefix::trust(const std::string& helper, const std::string& caFile, bool add) const {
  WindowsRun r = run(helper, {add ? "add" : "remove", windowsPath(caFile)});
  if (r.code == 0) return "";
  return "velmora_trustroot " + std::string(add ? "add" : "remove") + " ended with " + std::to_string(r.code) + ": " +
         r.err;
}

PrefixFolder::PrefixFolder(const WinePrefix& wine, const std::string& prefix) {
  const std::string parent = wine.dir() + "/drive_c/velmora-it";
  fs::create_directories(parent);
  std::string tmpl = parent + "/" + prefix + "-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  unix_ = tmpl;
  windows_ = wine.windowsPath(unix_);
}

PrefixFolder::~PrefixFolder() {
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do. The shared parent folder stays.
  std::error_code ec;
  fs::remove_all(unix_, ec);
}

std::string PrefixFolder::windowsFile(const std::string& name) const { return windows_ + "\\" + backslashes(name); }

}  // namespace velmora::testing
