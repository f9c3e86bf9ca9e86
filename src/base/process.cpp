/*
 * Turns the typed error that waiting for a child yields into numbers, and runs a command while
 * gathering its output through a sink.
 */
#include "base/process.h"

namespace velmora {

const Error ErrOutputClosed("la salida del proceso se cerró al vencer el plazo de espera");

int exitCode(const Error& err) {
  const ExitError* e = As<ExitError>(err);
  return e ? e->code : -1;
}

int exitStatus(const Error& waitErr) {
  const ExitError* e = As<ExitError>(waitErr);
  if (!e) return 0;
  // A child ended by SIGKILL (9) gives 128 + 9 = 137.
  return e->signal ? 128 + e->signal : e->code;
}

Result<std::string> runOutput(const Context& ctx, Command cmd) {
  auto out = std::make_shared<std::string>();
  cmd.pipeStdout = false;
  cmd.stdoutSink = [out](std::string_view s) { out->append(s); };
  auto p = Process::start(ctx, std::move(cmd));
  if (!p) return fail(p.error());
  if (Error e = (*p)->wait()) return fail(e);
  return std::move(*out);
}

}  // namespace velmora
