/*
 * Takes the agent's service off the machine by running systemctl and dpkg as child processes.
 * Commands go through call, which puts a time limit of their own on the caller's context, and
 * property builds on it to read one systemd property. Remove asks for the stop, polls ActiveState
 * until the service has settled, then either hands over to dpkg or disables the unit and deletes
 * its file. If that last step fails, the service is started again.
 */
#include <filesystem>

#include "base/format.h"
#include "base/process.h"
#include "uninstall/systemd.h"

namespace velmora::uninstall {

using namespace std::chrono_literals;

namespace {

// Strips only trailing newlines and spaces, so that "loaded\n" can be compared with "loaded"
// exactly.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

Runner realRunner() {
  return [](const Context& ctx, const std::vector<std::string>& argv) {
    Command cmd;
    // at() throws on an empty argv, before begin() + 1 below could step past its end.
    cmd.program = argv.at(0);
    cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.pipeStdout = true;
    cmd.grace = 5s;  // after a time limit too
    return runOutput(ctx, cmd);
  };
}

Result<std::string> Systemd::call(const Context& ctx, const std::vector<std::string>& argv, Duration limit) {
  auto [limited, cancel] = withTimeout(ctx, limit);
  auto out = run_(limited, argv);
  cancel();
  return out;
}

Result<std::string> Systemd::property(const Context& ctx, const std::string& name) {
  auto out = call(ctx, {"systemctl", "show", "--property=" + name, "--value", kUnit}, kSystemctlLimit);
  if (!out) return fail(out.error());
  return trimmed(*out);
}

Result<bool> Systemd::Installed(const Context& ctx) {
  auto state = property(ctx, "LoadState");
  if (!state) return fail(state.error());
  if (*state == "not-found") return false;
  if (*state == "loaded") return true;
  // A state such as "masked" proves neither presence nor absence, so it becomes an error.
  return fail(Error(format("systemd da el estado %q para %s", *state, kUnit)));
}

bool Systemd::fromPackage(const Context& ctx) {
  auto status = call(ctx, {"dpkg-query", "-W", "-f=${Status}", kPackage}, kSystemctlLimit);
  // A failed query (no dpkg on this machine, say) counts as not packaged. So does a removed
  // package whose configuration stayed, which dpkg reports as "deinstall ok config-files".
  return status && trimmed(*status) == "install ok installed";
}

Error Systemd::Remove(const Context& ctx) {
  auto state = property(ctx, "LoadState");
  if (state && *state == "not-found") return {};
  // With --no-block systemctl returns once the stop is queued, so its 30 s bound only the request;
  // the loop below does the waiting.
  if (auto out = call(ctx, {"systemctl", "stop", "--no-block", kUnit}, kSystemctlLimit); !out)
    return errorf("frenando el servicio: %w", out.error());
  const Duration limit = StopTimeout != Duration::zero() ? StopTimeout : kStopTimeout;
  const Duration every = PollEvery != Duration::zero() ? PollEvery : Duration(500ms);
  for (Duration waited{};; waited += every) {
    auto active = property(ctx, "ActiveState");
    if (!active) return errorf("consultando el servicio: %w", active.error());
    if (*active == "inactive" || *active == "failed") break;
    // Checked after reading the state, so there is one last look at the full limit: 5 min in steps
    // of 500 ms make 600 pauses and 601 reads. Only pauses count, not the time the commands take.
    if (waited >= limit) return errStopTimeout;
    if (!(sleeper ? sleeper(ctx, every) : sleep(ctx, every))) return ctx.err();
  }
  Error err;
  if (fromPackage(ctx)) {
    // The package database owns the files: dpkg removes them and runs the
    // package's own scripts.
    if (auto out = call(ctx, {"dpkg", Purge ? "--purge" : "--remove", kPackage}, kDpkgLimit); !out)
      err = errorf("quitando el paquete %s: %w", kPackage, out.error());
  } else {
    err = removeUnit(ctx);
  }
  if (!err) return {};
  // Still installed (dpkg locked, say): an agent that runs beats one that is
  // stopped until the next boot.
  if (auto out = call(ctx, {"systemctl", "start", "--no-block", kUnit}, kSystemctlLimit); !out)
    return Join(err, errorf("arrancando el servicio otra vez: %w", out.error()));
  // A successful restart does not hide that the removal failed.
  return err;
}

Error Systemd::removeUnit(const Context& ctx) {
  // Asked before the disable and the deletion, while systemd still has the unit loaded.
  auto path = property(ctx, "FragmentPath");
  if (auto out = call(ctx, {"systemctl", "disable", kUnit}, kSystemctlLimit); !out)
    return errorf("borrando el servicio: %w", out.error());
  if (path && !path->empty()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    // A file that is already gone does not set ec, so it is no error.
    if (ec) return Error(format("borrando el servicio: %s: %s", *path, ec.message()));
  }
  // Has to follow the deletion: systemd keeps the old unit definition until it reloads.
  if (auto out = call(ctx, {"systemctl", "daemon-reload"}, kSystemctlLimit); !out)
    return errorf("borrando el servicio: %w", out.error());
  return {};
}

}  // namespace velmora::uninstall
