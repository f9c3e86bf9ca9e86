// Registration: the one-time registration token is redeemed for the agent's
// permanent token, which is stored in agent.json; and the self-check.
#include "api/client.h"
#include "base/files.h"
#include "base/format.h"
#include "buildinfo.h"
#include "cmd/agent/commands.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/platform.h"

namespace velmora::cmd {

namespace {

// Writes the state before logging or returning it, so a caller that gets a state knows it was
// saved. The log line names the agent but leaves the token out.
Result<state::State> store(const config& cfg, state::State st, const Logger& log) {
  if (Error e = state::Save(cfg.stateDir, st)) return fail(errorf("guardando el token del agente: %w", e));
  log.info("agente registrado", {{"agentId", st.AgentID}, {"name", st.Name}});
  return st;
}

}  // namespace

Result<state::State> registerAgent(const Context& ctx, const config& cfg, const Logger& log) {
  auto loaded = state::Load(cfg.stateDir);
  if (!loaded) return fail(errorf("leyendo el estado del agente: %w", loaded.error()));
  const std::optional<state::State>& old = *loaded;

  if (!cfg.registrationToken.empty()) {
    std::string digest = sha256Hex(cfg.registrationToken);
    // A one-time token may stay in the configuration across restarts. Its digest, kept with the
    // state, recognises it, and the stored state is returned without a second redemption.
    if (old && old->Registration == digest) return *old;
    api::Client client(cfg.apiURL, "");
    auto resp = client.Register(ctx, cfg.registrationToken, buildinfo::kVersion, hostname(), systemName());
    // The refusal is told apart before the general failure to give a more useful message. Both
    // wrap the client's error, which the exit code is later derived from.
    if (!resp && Is(resp.error(), api::ErrRejected))
      return fail(errorf("el token de registro no sirve (ya se usó, venció o se generó otro): %w", resp.error()));
    if (!resp) return fail(errorf("canjeando el token de registro: %w", resp.error()));
    return store(cfg, {resp->AgentID, resp->Name, resp->Token, digest}, log);
  }

  // Reached without a registration token. No direct token, or the one already stored, needs no
  // call; a different one is first checked against the API.
  if (cfg.token.empty() || (old && old->Token == cfg.token)) {
    if (old) return *old;
    return fail(Error("el agente no está registrado: falta -registration-token (o VELMORA_REGISTRATION_TOKEN)"));
  }
  api::Client client(cfg.apiURL, cfg.token);
  auto me = client.Me(ctx);
  if (!me) return fail(errorf("validando el token del agente: %w", me.error()));
  // The empty digest records that no registration token led to this state.
  return store(cfg, {me->ID, me->Name, cfg.token, ""}, log);
}

Error selfcheck(const Context& ctx, const config& cfg) {
  auto loaded = state::Load(cfg.stateDir);
  if (!loaded) return errorf("leyendo el estado del agente: %w", loaded.error());
  if (!*loaded) return Error("el agente no está registrado");
  api::Client client(cfg.apiURL, (*loaded)->Token);
  // Bounds the check to 30 seconds even when ctx has no deadline.
  auto [limited, cancel] = withTimeout(ctx, std::chrono::seconds(30));
  auto me = client.Me(limited);
  if (!me) return errorf("conectándose con la api: %w", me.error());
  return {};
}

}  // namespace velmora::cmd
