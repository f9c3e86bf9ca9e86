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
  c.grace = r.InterruptGrace > Duration::zero() ? r.InterruptGrace : kDefaultGrace;
  return c;
}

Error commandFailure(const Args& args, const Error& failure, std::string_view tail) {
  return errorf("restic %s: %w: %s", args.empty() ? std::string() : args[0], failure, tail);
}

Error runStream(const Runner& r, const Context& ctx, const Env& env, const Args& args, OutputSink out) {
  Command c = command(r, args);
  c.env = env;
  c.stdoutSink = std::move(out);
  tailBuffer tail(2000);
  c.stderrSink = [&tail](std::string_view s) { tail.Write(s); };
  auto p = Process::start(ctx, std::move(c));
  Error err = p ? (*p)->wait() : p.error();
  if (!err) return {};
  if (exitCode(err) == 10) return errNoRepository;
  return commandFailure(args, err, tail.String());
}

Result<std::string> run(const Runner& r, const Context& ctx, const Env& env, const Args& args) {
  std::string out;
  if (Error e = runStream(r, ctx, env, args, [&out](std::string_view s) { out.append(s); })) return fail(e);
  return out;
}

Error ensureRepository(const Runner& r, const Context& ctx, const Env& env) {
  auto res = run(r, ctx, env, {"cat", "config", "--quiet"});
  if (!res && Is(res.error(), errNoRepository)) res = run(r, ctx, env, {"init", "--quiet"});
  if (!res) return errorf("no se pudo abrir el repositorio restic: %w", res.error());
  return {};
}

Result<std::string> Runner::Version(const Context& ctx) const {
  Command c = command(*this, {"version"});
  c.env = passedEnvironment();
  auto out = runOutput(ctx, std::move(c));
  if (!out) return out;
  std::vector<std::string> fields;
  size_t i = 0;
  const std::string& s = *out;
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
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
