/*
 * Turns the agent's identity into JSON text and back, and keeps it in agent.json. Save prepares
 * the folder and then hands encode's text to writeFileAtomic. Load reads it back and keeps a
 * missing file (an empty optional) apart from one it cannot read or parse (an error).
 */
#include "state/state.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/oserror.h"
#include "fsperm/fsperm.h"

namespace velmora::state {

namespace {
const char kFile[] = "agent.json";
}

std::string encode(const State& st) {
  nlohmann::ordered_json j;
  j["agentId"] = st.AgentID;
  j["name"] = st.Name;
  j["token"] = st.Token;
  // Left out when empty; Load leaves the field of a missing key empty, so the state comes back
  // equal.
  if (!st.Registration.empty()) j["registration"] = st.Registration;
  // With the replace handler, invalid UTF-8 becomes U+FFFD; the default one would throw.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::optional<State>> Load(const std::string& dir) {
  auto text = readFile(joinPath(dir, kFile), 1 << 20);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return std::optional<State>();
    return fail(text.error());
  }
  auto parsed = parseJson(*text);
  if (!parsed) return fail(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return fail(Error("agent.json: se esperaba un objeto JSON"));
  State st;
  auto field = [&](const char* key, std::string& out) -> Error {
    auto it = j.find(key);
    // A missing key and a null both leave the field empty; another type is an error.
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Error(std::string("agent.json: \"") + key + "\" no es un texto");
    out = it->get<std::string>();
    return {};
  };
  for (auto [key, out] : {std::pair{"agentId", &st.AgentID},
                          {"name", &st.Name},
                          {"token", &st.Token},
                          {"registration", &st.Registration}})
    if (Error e = field(key, *out)) return fail(e);
  return std::optional<State>(st);
}

Error Save(const std::string& dir, const State& st, const SaveSteps& steps) {
  // The order matters: the folder is restricted before the token is written into it.
  if (Error e = steps.fs->makeDirs(dir, 0700)) return e;
  if (Error e = steps.restrictDir ? steps.restrictDir(dir) : fsperm::RestrictDir(dir)) return e;
  return writeFileAtomic(dir, kFile, encode(st), *steps.fs);
}

}  // namespace velmora::state
