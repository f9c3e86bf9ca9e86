/*
 * Exercises registration and the self-check against a fake API and a temporary state folder. Each
 * test seeds the saved state or the configuration, calls the code, and then compares three things:
 * the returned state or error, what was saved, and which requests reached the fake. The request
 * counts matter as much as the results, because the code must not redeem or validate a token again
 * without need. Failures are also turned into exit codes, to show that wrapping an error keeps its
 * meaning.
 */
#include <gtest/gtest.h>

#include "api/errors.h"
#include "base/files.h"
#include "cmd/agent/commands.h"
#include "cmd/agent/entry.h"
#include "cmd/agent/platform.h"
#include "state/state.h"
#include "tests/lab/fakeapi.h"
#include "tests/support/envcompat.h"
#include "tests/support/tempdir.h"

namespace velmora::cmd {
namespace {

using lab::Reply;

// Holds one isolated agent setup per test. The certificate variable is process-wide, so the
// destructor removes it again.
class RegisterTest : public ::testing::Test {
 protected:
  RegisterTest() : dir_("velmora-register"), fake_(dir_.path()) {
    // The client trusts the fake's throw-away CA like any system program would.
    setenv("SSL_CERT_FILE", fake_.caFile().c_str(), 1);
    cfg_.apiURL = fake_.url();
    cfg_.stateDir = dir_.file("state");
  }
  ~RegisterTest() override { unsetenv("SSL_CERT_FILE"); }

  // Runs a registration with the current cfg_, so a test can change the settings between calls to
  // imitate restarts.
  Result<state::State> reg() { return registerAgent(Context(), cfg_, Logger(sink_)); }
  // Reads the file afresh, to compare what was saved with what was returned. The file has to be
  // loadable, as the outer result is dereferenced directly.
  std::optional<state::State> stored() { return *state::Load(cfg_.stateDir); }
  size_t calls(const char* method, const char* path) { return fake_.requests(method, path).size(); }

  // Declared before fake_, which is built from its path; members are also destroyed in reverse, so
  // the folder outlives the fake.
  testing::TempDir dir_;
  lab::FakeAPI fake_;
  config cfg_;
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

TEST_F(RegisterTest, TheSameRegistrationTokenIsRedeemedOnce) {
  cfg_.registrationToken = "vle_fake0123";
  auto first = reg();
  ASSERT_TRUE(first) << first.error().text();
  // The fourth field is the digest of the redeemed token, not the token itself.
  EXPECT_EQ(*first, (state::State{"agt_1", "servidor-1", "vla_fake0123", sha256Hex("vle_fake0123")}));
  EXPECT_EQ(stored(), *first);
  auto body = nlohmann::json::parse(fake_.requests("POST", "/agent/register").at(0).body);
  EXPECT_EQ(body["registrationToken"], "vle_fake0123");
  EXPECT_EQ(body["version"], "v1.1.0");
  EXPECT_EQ(body["hostname"], hostname());
  EXPECT_EQ(body["os"], systemName());
  // Registering happens before the agent has a permanent token, so the client is built with an
  // empty one and sends no header.
  EXPECT_FALSE(fake_.requests("POST", "/agent/register").at(0).header("Authorization"));

  auto second = reg();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // Still one request after two runs: the digest saved by the first run matched in the second.
  EXPECT_EQ(calls("POST", "/agent/register"), 1u);

  // The log says who registered, never with which token.
  EXPECT_NE(sink_->text().find("\"msg\":\"agente registrado\",\"agentId\":\"agt_1\",\"name\":\"servidor-1\"}"),
            std::string::npos)
      << sink_->text();
  EXPECT_EQ(sink_->text().find("vle_"), std::string::npos);
  EXPECT_EQ(sink_->text().find("vla_"), std::string::npos);
}

TEST_F(RegisterTest, ANewRegistrationTokenReplacesTheState) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means the save
  // succeeded.
  ASSERT_FALSE(state::Save(cfg_.stateDir, {"old", "viejo", "vla_old", sha256Hex("vle_old")}));
  // Its digest differs from the saved one of vle_old, so the stored state does not short-circuit
  // the redemption.
  cfg_.registrationToken = "vle_fake0123";
  auto st = reg();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->AgentID, "agt_1");
  EXPECT_EQ(stored()->Token, "vla_fake0123");
  EXPECT_EQ(calls("POST", "/agent/register"), 1u);
}

TEST_F(RegisterTest, ARefusedRegistrationEndsWith78AndKeepsTheOldState) {
  state::State old{"old", "viejo", "vla_old", sha256Hex("vle_old")};
  ASSERT_FALSE(state::Save(cfg_.stateDir, old));
  cfg_.registrationToken = "vle_usado";
  auto st = reg();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "el token de registro no sirve (ya se usó, venció o se generó otro): POST /agent/register: HTTP 401: "
            "token de registro inválido");
  // The code comes from the wrapped 401, which the Spanish prefix does not hide.
  EXPECT_EQ(exitCode(st.error()), 78);
  // Nothing is saved until the API has accepted the token, so the earlier registration survives a
  // refusal.
  EXPECT_EQ(stored(), old);

  // A server error is not a rejection: it takes the general message and exit code 1 instead of 78.
  fake_.script("POST", "/agent/register", Reply{500, {}, "caído"});
  st = reg();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "canjeando el token de registro: POST /agent/register: HTTP 500: caído");
  EXPECT_EQ(exitCode(st.error()), 1);
}

TEST_F(RegisterTest, WithoutTokensTheStoredStateIsUsed) {
  // No token and no state file: the only case here in which there is nothing to fall back on.
  auto none = reg();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "el agente no está registrado: falta -registration-token (o VELMORA_REGISTRATION_TOKEN)");

  state::State old{"a9", "srv", "vla_x", ""};
  ASSERT_FALSE(state::Save(cfg_.stateDir, old));
  auto st = reg();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, old);
  // With a stored state and no configured token, the API is not asked at all.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(RegisterTest, ADirectTokenIsValidatedOnceThenStored) {
  ASSERT_FALSE(state::Save(cfg_.stateDir, {"old", "viejo", "vla_old", sha256Hex("vle_old")}));
  cfg_.token = "vla_fake0123";
  auto st = reg();
  ASSERT_TRUE(st) << st.error().text();
  // The ID and name come from the API's answer, the token from the settings, and the digest is
  // empty, replacing that of the old state.
  EXPECT_EQ(*st, (state::State{"agt_1", "servidor-1", "vla_fake0123", ""}));
  EXPECT_EQ(calls("GET", "/agent/me"), 1u);
  EXPECT_EQ(fake_.requests("GET", "/agent/me").at(0).header("Authorization"), "Bearer vla_fake0123");
  // The same token again: no call.
  ASSERT_TRUE(reg());
  EXPECT_EQ(calls("GET", "/agent/me"), 1u);

  // Differs from the stored token, so it is validated anew and the refusal is reported rather than
  // falling back on the state.
  cfg_.token = "vla_otro";
  st = reg();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "validando el token del agente: GET /agent/me: HTTP 401: no autorizado");
  EXPECT_EQ(exitCode(st.error()), 78);
}

TEST_F(RegisterTest, SelfcheckUsesTheStoredToken) {
  Error err = selfcheck(Context(), cfg_);
  EXPECT_EQ(err.text(), "el agente no está registrado");
  // Not being registered is a local condition with the general code 1, unlike the API's refusal
  // below, which gives 78.
  EXPECT_EQ(exitCode(err), 1);

  ASSERT_FALSE(state::Save(cfg_.stateDir, {"agt_1", "srv", "vla_fake0123", ""}));
  // Set to a value that would be noticed in the header if the self-check read the configured
  // token.
  cfg_.token = "vla_ignorado";
  EXPECT_FALSE(selfcheck(Context(), cfg_));
  EXPECT_EQ(fake_.requests("GET", "/agent/me").at(0).header("Authorization"), "Bearer vla_fake0123");

  fake_.script("GET", "/agent/me", Reply{401, {}, "revocado\n"});
  err = selfcheck(Context(), cfg_);
  // The reply's trailing newline does not appear in the error text.
  EXPECT_EQ(err.text(), "conectándose con la api: GET /agent/me: HTTP 401: revocado");
  EXPECT_EQ(exitCode(err), 78);
}

TEST_F(RegisterTest, ABrokenStateFileStopsEverything) {
  ASSERT_FALSE(FileSystem::real().makeDirs(cfg_.stateDir, 0700));
  // An unfinished JSON object: the file exists but cannot be parsed, which must not pass for an
  // agent without a state.
  ASSERT_FALSE(writeFileAtomic(cfg_.stateDir, "agent.json", "{"));
  cfg_.registrationToken = "vle_fake0123";
  auto st = reg();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("leyendo el estado del agente: ")) << st.error().text();
  EXPECT_TRUE(selfcheck(Context(), cfg_).text().starts_with("leyendo el estado del agente: "));
  // The state is loaded before any client is used, so the one-time token is not spent when the
  // state cannot be read.
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace velmora::cmd
