// agent.exe, the Windows build, under 64-bit Wine against the lab's fake API
// over HTTPS: its commands, its registration and state folder, the trust it
// puts in the system's certificate store, and a run with its heartbeats,
// claims and stop.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/types.h"
#include "base/files.h"
#include "tests/integration/windows/fixture.h"
#include "tests/support/requirelab.h"
#include "tests/support/secretscan.h"

namespace velmora::itest {
namespace {

using namespace std::chrono_literals;
using lab::Reply;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The capabilities of the edition, without self-update (the build has no
// release key) nor removal (the prefix has no agent's service): the legacy
// one (the Windows default) says so instead of backing databases up.
std::vector<std::string> capabilitiesOf(const std::string& edition) {
  auto caps = api::Capabilities();
  if (edition == "legacy") {
    std::erase(caps, "database");
    caps.push_back("legacy");
  }
  for (const char* c : {"fs-browse", "user-folders"}) caps.push_back(c);
  return caps;
}

// Standard output and error are the program's bytes: no line end grows a
// carriage return on the way.
TEST_F(WindowsAgentTest, CommandsWriteTheSameBytesAsOnLinux) {
  auto version = run({"version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "velmora-agent v1.1.0\n");

  auto bare = run({});
  EXPECT_EQ(bare.code, 2);
  EXPECT_TRUE(bare.err.starts_with("Uso: agent <comando> [flags]\n\nComandos:\n")) << bare.err;
  EXPECT_EQ(bare.err.size(), 702u);  // the header alone, byte for byte
  EXPECT_EQ(bare.err.find('\r'), std::string::npos);

  auto noApi = run({"run"}, {"VELMORA_API_URL="});
  EXPECT_EQ(noApi.code, 2);
  EXPECT_EQ(noApi.err, "agent: falta -api-url (o VELMORA_API_URL)\n");
  auto unknown = run({"limpiar"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_TRUE(unknown.err.starts_with("agent: comando desconocido \"limpiar\"\n\nUso: agent")) << unknown.err;

  auto helper = run({"uninstall-helper"});
  EXPECT_EQ(helper.code, 2);
  EXPECT_EQ(helper.err, "agent: uninstall-helper necesita -dir\n");
}

TEST_F(WindowsAgentTest, RegistersOnceAndKeepsItsStateInThePrefix) {
  auto first = run({"register"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  auto registered = testing::logged(testing::logLinesOfText(first.out), "agente registrado");
  ASSERT_EQ(registered.size(), 1u) << first.out;
  EXPECT_EQ(registered[0]["agentId"], "agt_1");
  EXPECT_EQ(registered[0]["name"], "servidor-1");
  auto redeemed = api_->requests("POST", "/agent/register");
  ASSERT_EQ(redeemed.size(), 1u);
  Json body = Json::parse(redeemed[0].body);
  EXPECT_EQ(body["os"], "windows");
  EXPECT_EQ(body["version"], "v1.1.0");
  EXPECT_FALSE(body["hostname"].get<std::string>().empty());

  auto text = readFile(folder_->unixFile("estado/agent.json"));
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text,
            "{\n  \"agentId\": \"agt_1\",\n  \"name\": \"servidor-1\",\n  \"token\": \"vla_fake0123\",\n"
            "  \"registration\": \"" +
                sha256Hex(kRegistration) + "\"\n}");

  // The same token again: the stored state serves, the API is not asked.
  auto again = run({"register"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(api_->requests("POST", "/agent/register").size(), 1u);
  auto check = run({"selfcheck"});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_EQ(check.out, "");
  EXPECT_EQ(api_->requests("GET", "/agent/me").size(), 1u);

  // A token the API refuses ends with 78 and leaves the state as it was.
  auto refused = run({"register"}, {"VELMORA_REGISTRATION_TOKEN=vle_usado"});
  EXPECT_EQ(refused.code, 78);
  EXPECT_THAT(refused.out, HasSubstr("el token de registro no sirve (ya se usó, venció o se generó otro)"));
  EXPECT_EQ(readFile(folder_->unixFile("estado/agent.json")).value_or(""), *text);
  auto elsewhere = run({"selfcheck"}, {"VELMORA_STATE_DIR=" + folder_->windowsFile("vacío")});
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_THAT(elsewhere.out, HasSubstr("\"error\":\"el agente no está registrado\""));
}

TEST_F(WindowsAgentTest, WithoutAStateFolderItUsesProgramDataVelmora) {
  const std::string unixDir = wine_.unixPath("C:\\ProgramData\\Velmora");
  std::filesystem::remove_all(unixDir);
  auto r = run({"register"}, {"VELMORA_STATE_DIR="});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(unixDir + "/agent.json"));
  std::filesystem::remove_all(unixDir);
}

// The control case of the trust: an authority in no store is refused with
// the certificate error; through SSL_CERT_FILE, or once in the machine's
// trusted roots (the fixture's own API), the same agent connects.
TEST_F(WindowsAgentTest, TrustsTheSystemStoreOrSSL_CERT_FILE) {
  lab::FakeAPI stranger(dir_.dir("stranger"));
  std::vector<std::string> env = {"VELMORA_API_URL=" + stranger.url()};
  auto refused = run({"register"}, env);
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.out, HasSubstr("certificado no válido"));
  EXPECT_TRUE(stranger.requests().empty());

  env.push_back("SSL_CERT_FILE=" + wine_.windowsPath(stranger.caFile()));
  auto named = run({"register"}, env);
  EXPECT_EQ(named.code, 0) << named.out;
  EXPECT_EQ(stranger.requests("POST", "/agent/register").size(), 1u);

  // The fixture's API, whose authority is in the store (both know the token).
  auto stored = run({"selfcheck"});
  EXPECT_EQ(stored.code, 0) << stored.out;
  EXPECT_EQ(api_->requests("GET", "/agent/me").size(), 1u);
}

TEST_F(WindowsAgentTest, RunsHeartbeatsClaimsAndStopsOnCtrlC) {
  // No service "velmora-agent" while it runs: its agent would offer removal.
  ServiceNameLock noService;
  REQUIRE_LAB(resticExe().empty() ? "no restic.exe in the lab (scripts/install-deps --windows)" : "");
  api_->script("POST", "/agent/heartbeat", Reply{503, {}, "mantenimiento"}, 2);
  api_->addJob({{"kind", "update"}, {"runId", "r-update"}, {"jobId", "j1"}, {"version", "v9.0.0"}});
  api_->addJob({{"kind", "uninstall"}, {"runId", "r-uninstall"}, {"jobId", "j2"}});
  // An API that names a Linux folder as a restore's target.
  api_->addJob({{"kind", "restore"},
                {"runId", "r-restore"},
                {"jobId", "j3"},
                {"repository", "agents/agt_1"},
                {"resticSnapshotId", "abc123"},
                {"target", {{"mode", "directory"}, {"path", "/var/lib/restaurado"}}}});
  auto agent = startRun();

  auto started = agent->log().waitFor("agente iniciado", 30s);
  ASSERT_TRUE(started) << agent->log().text();
  EXPECT_EQ((*started)["remoteUpdate"], false);
  EXPECT_EQ((*started)["remoteUninstall"], false);
  EXPECT_EQ((*started)["mode"], "manual");
  EXPECT_EQ((*started)["toolsDir"], folder_->windowsFile("herramientas"));
  EXPECT_FALSE((*started)["user"].get<std::string>().empty());
  EXPECT_TRUE(std::filesystem::is_directory(folder_->unixFile("herramientas")));

  auto update = result("r-update");
  ASSERT_TRUE(update) << agent->log().text();
  EXPECT_EQ(*update, Json::parse(R"({"status":"failed","errors":["este agente no sabe actualizarse solo"]})"));
  auto uninstall = result("r-uninstall");
  ASSERT_TRUE(uninstall);
  EXPECT_EQ(*uninstall, Json::parse(R"({"status":"failed","errors":["este agente no sabe desinstalarse solo"]})"));
  auto restore = result("r-restore");
  ASSERT_TRUE(restore);
  EXPECT_EQ((*restore)["status"], "failed");
  EXPECT_EQ((*restore)["errors"],
            Json::array({"la carpeta destino \"/var/lib/restaurado\" no es una ruta absoluta de este servidor"}));
  ASSERT_TRUE(api_->waitForCount("POST", "/agent/heartbeat", 4, 20s));

  auto beats = api_->requests("POST", "/agent/heartbeat");
  // Nothing is claimed before the first heartbeat that worked (the third).
  auto claims = api_->requests("POST", "/agent/jobs/claim");
  ASSERT_FALSE(claims.empty());
  EXPECT_GT(claims[0].at, beats[2].at);
  Json hb = Json::parse(beats.back().body);
  EXPECT_EQ(hb["version"], "v1.1.0");
  EXPECT_EQ(hb["os"], "windows");
  EXPECT_TRUE(std::regex_match(hb["osVersion"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)"))) << hb["osVersion"];
  EXPECT_FALSE(hb["runAsUser"].get<std::string>().empty());
  EXPECT_TRUE(hb["runAsId"].get<std::string>().starts_with("S-1-")) << hb["runAsId"];
  EXPECT_TRUE(hb.contains("elevated"));
  EXPECT_EQ(hb["runMode"], "manual");
  ASSERT_NE(edition(), "") << "no VELMORA_EDITION in " << arch_.build << "/CMakeCache.txt";
  EXPECT_EQ(hb["capabilities"].get<std::vector<std::string>>(), capabilitiesOf(edition()));
  // Drives are the volumes: C: (the prefix) among them, with its sizes.
  bool driveC = false;
  for (const auto& v : hb["volumes"]) {
    const std::string path = v["path"];
    EXPECT_TRUE(std::regex_match(path, std::regex(R"([A-Z]:\\)"))) << path;
    if (path == "C:\\") driveC = v["totalBytes"].get<uint64_t>() >= v["freeBytes"].get<uint64_t>();
  }
  EXPECT_TRUE(driveC) << hb["volumes"];
  EXPECT_EQ(hb["resticVersion"], "0.18.0");

  // Wine turns SIGINT into the console's Ctrl+C event.
  agent->signal(SIGINT);
  EXPECT_TRUE(agent->log().waitFor("agente detenido", 20s)) << agent->log().text();
  EXPECT_EQ(agent->wait(20s), 0);
  for (const auto& r : api_->requests()) {
    if (r.path == "/agent/register") continue;
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kAgentToken) << r.path;
  }
  testing::expectNoSecrets({kRegistration, kAgentToken},
                           {{"the agent's output", agent->log().text()}, testing::sentToAPI(*api_)});
}

}  // namespace
}  // namespace velmora::itest
