/*
 * Starts restic as a child process and turns its standard output, standard error and exit status
 * into a value or an Error. The run function keeps output whole by going through runStream, which
 * goes through runFed; Version joins at runFed, since it uses another environment and returns the
 * failure without a prefix. Repository creation depends on exit status 10 becoming errNoRepository
 * in runStream.
 */
#include "base/format.h"
#include "restic/internal.h"

namespace velmora::restic {

const Error errNoRepository("el repositorio restic no existe");

namespace {
constexpr Duration kDefaultGrace = std::chrono::seconds(30);
}  // namespace

Command command(const Runner& r, Args args) {
  Command c;
  c.program = r.Bin;
  c.args = std::move(args);
  // Zero or a negative grace selects the 30 s default, so a Runner cannot ask for no grace at all.
  c.grace = r.InterruptGrace > Duration::zero() ? r.InterruptGrace : kDefaultGrace;
  return c;
}

Error commandFailure(const Args& args, const Error& failure, std::string_view tail) {
  // %w keeps the failure in the chain, so exitCode still finds the status in the result. Of the
  // arguments, only the subcommand is named.
  return errorf("restic %s: %w: %s", args.empty() ? std::string() : args[0], failure, tail);
}

namespace {

// What a child run with a fed standard output came to: `refused` when the
// sink stopped it, else the process's own failure, if any.
struct fedRun {
  Error refused, failure;
};

// Starts c with its standard output handed to `out` and waits for it. The
// first error `out` returns stops the child; later output is dropped.
fedRun runFed(const Context& ctx, Command c, const ChunkSink& out) {
  auto [child, stop] = withCancel(ctx);
  fedRun res;
  c.stdoutSink = [&](std::string_view s) {
    // Output may still arrive after the stop. Without this check a later call to out could replace
    // the first refusal.
    if (res.refused) return;
    res.refused = out(s);
    if (res.refused) stop(res.refused);
  };
  auto p = Process::start(child, std::move(c));
  res.failure = p ? (*p)->wait() : p.error();
  return res;
}

// Keeps standard output whole up to max bytes.
ChunkSink keep(std::string& out, size_t max, const std::string& what) {
  return [&out, max, what](std::string_view s) -> Error {
    // Subtracting cannot wrap, because out starts empty and never grows past max. Exactly max
    // bytes are accepted.
    if (s.size() > max - out.size()) return errorf("%s: la salida pasa de %d MiB", what, max >> 20);
    out.append(s);
    return {};
  };
}

}  // namespace

Error runStream(const Runner& r, const Context& ctx, const Env& env, const Args& args, const ChunkSink& out) {
  Command c = command(r, args);
  c.env = env;
  tailBuffer tail(2000);
  c.stderrSink = [&tail](std::string_view s) { tail.Write(s); };
  fedRun res = runFed(ctx, std::move(c), out);
  // The refusal goes first: a stopped child usually fails too, and its exit status would hide the
  // reason.
  if (res.refused) return res.refused;
  if (!res.failure) return {};
  if (exitCode(res.failure) == 10) return errNoRepository;
  return commandFailure(args, res.failure, tail.String());
}

Result<std::string> run(const Runner& r, const Context& ctx, const Env& env, const Args& args, size_t max) {
  std::string out;
  if (Error e = runStream(r, ctx, env, args, keep(out, max, "restic " + (args.empty() ? "" : args[0])))) return fail(e);
  return out;
}

Error ensureRepository(const Runner& r, const Context& ctx, const Env& env) {
  auto res = run(r, ctx, env, {"cat", "config", "--quiet"});
  // Other failures, such as exit 12, must not lead to init. Reusing res makes a failed init the
  // error reported below.
  if (!res && Is(res.error(), errNoRepository)) res = run(r, ctx, env, {"init", "--quiet"});
  if (!res) return errorf("no se pudo abrir el repositorio restic: %w", res.error());
  return {};
}

Result<std::string> Runner::Version(const Context& ctx) const {
  Command c = command(*this, {"version"});
  c.env = passedEnvironment();
  std::string kept;
  fedRun res = runFed(ctx, std::move(c), keep(kept, kMaxOutput, "restic version"));
  if (Error e = res.refused ? res.refused : res.failure) return fail(e);
  const std::string* out = &kept;
  std::vector<std::string> fields;
  size_t i = 0;
  const std::string& s = *out;
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  // Two fields are enough: "restic 0.18.0 compiled with" gives "restic" and "0.18.0".
  while (i < s.size() && fields.size() < 2) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) fields.emplace_back(s.substr(i, j - i));
    i = j;
  }
  if (fields.size() >= 2 && fields[0] == "restic") return fields[1];
  return fail(errorf("salida inesperada de `restic version`: %q", s));
}

}  // namespace velmora::restic
