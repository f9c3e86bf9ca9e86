/*
 * Runs parseConfig and parseBool against a made-up environment and compares the resulting config,
 * the error text and whatever was written to the error stream. The tests go through `parse`, which
 * keeps all three together, except those that call parseBool or read the header directly. The
 * usage is checked as exact text, so a changed flag, description or default shows up here. The
 * rest cover which source wins, the replaced download address and the wording of each error.
 */
#include "cmd/agent/config.h"

#include <chrono>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "buildinfo.h"
#include "cmd/agent/flags.h"

namespace velmora::cmd {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// One call's outcome: the config or its error, and all the text it printed.
struct Parsed {
  Result<config> cfg;
  std::string err;
};

// The default environment holds just the API address, which parseConfig requires. A test that
// passes its own replaces it whole and must supply the address again if it expects success.
Parsed parse(std::vector<std::string> args, Env env = {{"VELMORA_API_URL", "https://api.example"}}) {
  std::ostringstream err;
  // A missing name reads as empty, which parseConfig treats as unset. The count check keeps
  // lookups from adding entries to the map.
  auto cfg = parseConfig(
      args, [&](const std::string& k) { return env.count(k) ? env[k] : ""; }, err);
  return {std::move(cfg), err.str()};
}

// The expected flag list for parse's default environment, in alphabetical order. Flags whose
// default is empty, such as -token, show no default; the API address shows one because the
// environment supplies it.
const std::string kFlagList =
    "  -api-url string\n"
    "    \tURL de la api (VELMORA_API_URL) (default \"https://api.example\")\n"
    "  -download-url string\n"
    "    \tde dónde baja el agente sus actualizaciones (VELMORA_DOWNLOAD_URL) (default \"" +
    std::string(buildinfo::kDownloadURL) + "\")\n" +
    "  -fs-browse\n"
    "    \tpermite explorar las carpetas del servidor desde la web de Velmora (VELMORA_FS_BROWSE) (default true)\n"
    "  -heartbeat-interval duration\n"
    "    \tintervalo entre heartbeats (default 30s)\n"
    "  -poll-interval duration\n"
    "    \tintervalo del polling de jobs (default 15s)\n"
    "  -progress-interval duration\n"
    "    \tcada cuánto se reporta, como mucho, el avance de un backup en curso (default 10s)\n"
    "  -registration-token string\n"
    "    \ttoken de registro de un solo uso (vle_...), el del comando de instalación (VELMORA_REGISTRATION_TOKEN)\n"
    "  -remote-update\n"
    "    \tpermite actualizar y desinstalar el agente desde la web de Velmora (VELMORA_REMOTE_UPDATE) (default true)\n"
    "  -restic string\n"
    "    \tbinario de restic (VELMORA_RESTIC_BIN) (default \"restic\")\n"
    "  -state-dir string\n"
    "    \tdirectorio donde se guarda el token del agente (VELMORA_STATE_DIR) (default \"/var/lib/velmora\")\n"
    "  -token string\n"
    "    \ttoken permanente del agente (vla_...); solo para desarrollo: lo normal es -registration-token "
    "(VELMORA_AGENT_TOKEN)\n"
    "  -tools-dir string\n"
    "    \tcarpeta donde el agente busca las herramientas de dump de las bases de datos, antes que en el PATH "
    "(VELMORA_TOOLS_DIR) (default \"/opt/velmora/tools\")\n"
    "  -update-confirm-timeout duration\n"
    "    \tcuánto tiene una versión recién instalada para conectarse con la api antes de restaurar la anterior "
    "(default 5m0s)\n";

TEST(ConfigTest, UsageHeaderIsVerbatim) {
  std::string h = kUsageHeader;
  // size() counts bytes, so each accented letter adds two in UTF-8.
  EXPECT_EQ(h.size(), 702u);
  // The hash catches edits that keep the length; a mismatch prints the text.
  EXPECT_EQ(sha256Hex(h), "e5d35a3aac7edc2aef5a94bbcbc665133b6a44a724f9dac586efbbbb6e5552b2") << h;
}

TEST(ConfigTest, HelpPrintsTheFullUsage) {
  for (const char* flag : {"-h", "--help", "-help"}) {
    SCOPED_TRACE(flag);
    auto p = parse({flag});
    ASSERT_FALSE(p.cfg);
    // Help comes back as an error that callers can tell from a real failure by ErrHelp.
    EXPECT_TRUE(Is(p.cfg.error(), ErrHelp));
    EXPECT_EQ(p.err, std::string(kUsageHeader) + kFlagList);
  }
}

TEST(ConfigTest, UsageShowsDefaultsTakenFromTheEnvironment) {
  // "0s" and "false" look like the zero values of duration and on/off flags, but here they are set
  // on text flags.
  auto p = parse({"-h"}, {{"VELMORA_API_URL", "https://api.example"},
                          {"VELMORA_REMOTE_UPDATE", "false"},
                          {"VELMORA_RESTIC_BIN", "0s"},
                          {"VELMORA_STATE_DIR", "false"}});
  // The line break straight after the description proves that nothing follows it.
  EXPECT_NE(p.err.find("(VELMORA_REMOTE_UPDATE)\n"), std::string::npos);  // false: no default shown
  // A text default that spells a zero of another kind is still a default.
  EXPECT_NE(p.err.find("(VELMORA_RESTIC_BIN) (default \"0s\")\n"), std::string::npos);
  EXPECT_NE(p.err.find("(VELMORA_STATE_DIR) (default \"false\")\n"), std::string::npos);
}

TEST(ConfigTest, UsageNeverShowsTheTokens) {
  // One run asks for help and the other fails on an unknown flag; both print the usage. They also
  // end before the check that refuses two tokens together.
  for (std::string args : {"-h", "-nope"}) {
    SCOPED_TRACE(args);
    auto p = parse({args}, {{"VELMORA_AGENT_TOKEN", "vla_secreto"}, {"VELMORA_REGISTRATION_TOKEN", "vle_secreto"}});
    // Both values contain this word, so a single search covers the two tokens.
    EXPECT_EQ(p.err.find("secreto"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("(VELMORA_AGENT_TOKEN) (default: definido, oculto)\n"), std::string::npos);
    EXPECT_NE(p.err.find("(VELMORA_REGISTRATION_TOKEN) (default: definido, oculto)\n"), std::string::npos);
  }
}

TEST(ConfigTest, Defaults) {
  auto p = parse({});
  ASSERT_TRUE(p.cfg) << p.cfg.error().text();
  const config& c = *p.cfg;
  EXPECT_EQ(c.apiURL, "https://api.example");
  EXPECT_EQ(c.stateDir, "/var/lib/velmora");
  EXPECT_EQ(c.toolsDir, "/opt/velmora/tools");
  EXPECT_EQ(c.resticBin, "restic");
  EXPECT_EQ(c.heartbeatInterval, 30s);
  EXPECT_EQ(c.pollInterval, 15s);
  EXPECT_EQ(c.progressInterval, 10s);
  EXPECT_EQ(c.updateConfirmTimeout, 5min);
  EXPECT_EQ(c.downloadURL, buildinfo::kDownloadURL);
  EXPECT_FALSE(c.legacyDownloadURL);
  EXPECT_TRUE(c.remoteUpdate);
  EXPECT_TRUE(c.fsBrowse);
  // With neither token set there is no error: parseConfig does not ask for one.
  EXPECT_TRUE(c.token.empty() && c.registrationToken.empty());
  // A successful parse prints nothing.
  EXPECT_TRUE(p.err.empty());
}

TEST(ConfigTest, FlagsOverrideTheEnvironment) {
  // Sets a variable for each setting checked below, so the second parse shows flags winning over
  // values that are really there, not just over defaults.
  Env env = {{"VELMORA_API_URL", "https://env"},
             {"VELMORA_STATE_DIR", "/env/state"},
             {"VELMORA_RESTIC_BIN", "/env/restic"},
             {"VELMORA_TOOLS_DIR", "/env/tools"},
             {"VELMORA_FS_BROWSE", "0"},
             {"VELMORA_REMOTE_UPDATE", "F"},
             {"VELMORA_DOWNLOAD_URL", "https://dl/x//"}};
  auto fromEnv = parse({}, env);
  ASSERT_TRUE(fromEnv.cfg);
  EXPECT_EQ(fromEnv.cfg->stateDir, "/env/state");
  EXPECT_EQ(fromEnv.cfg->resticBin, "/env/restic");
  EXPECT_EQ(fromEnv.cfg->toolsDir, "/env/tools");
  // Both trailing slashes are cut from a value that came from the environment too.
  EXPECT_EQ(fromEnv.cfg->downloadURL, "https://dl/x");
  // "0" and "F" are accepted spellings of false, and each turns off a setting that is on by
  // default.
  EXPECT_FALSE(fromEnv.cfg->fsBrowse);
  EXPECT_FALSE(fromEnv.cfg->remoteUpdate);

  // Mixes the accepted forms: one dash or two, the value after "=" or as the next word, an on/off
  // flag alone or with a value. The closing "--" ends the flags and leaves no argument behind to
  // be refused.
  auto p = parse({"--api-url=https://flag", "-state-dir", "/flag/state", "-fs-browse", "--remote-update=true",
                  "-heartbeat-interval", "1m30s", "-poll-interval=500ms", "--progress-interval", "2s",
                  "-update-confirm-timeout=1h", "-restic", "", "--"},
                 env);
  ASSERT_TRUE(p.cfg) << p.cfg.error().text();
  EXPECT_EQ(p.cfg->apiURL, "https://flag");
  EXPECT_EQ(p.cfg->stateDir, "/flag/state");
  // An empty value given by flag wins over the variable; only an empty variable falls back to the
  // default.
  EXPECT_EQ(p.cfg->resticBin, "");
  // The flag alone means true and overrides the "0" in the environment.
  EXPECT_TRUE(p.cfg->fsBrowse);
  EXPECT_TRUE(p.cfg->remoteUpdate);
  EXPECT_EQ(p.cfg->heartbeatInterval, 90s);
  EXPECT_EQ(p.cfg->pollInterval, 500ms);
  EXPECT_EQ(p.cfg->progressInterval, 2s);
  EXPECT_EQ(p.cfg->updateConfirmTimeout, 1h);
}

TEST(ConfigTest, LegacyDownloadAddressIsReplaced) {
  std::string legacy = buildinfo::kLegacyDownloadURL;
  // Upper case plus three slashes shows that the match ignores case and comes after the trimming.
  auto p = parse({"-download-url", upper(legacy) + "///"});
  ASSERT_TRUE(p.cfg);
  EXPECT_EQ(p.cfg->downloadURL, buildinfo::kDownloadURL);
  EXPECT_TRUE(p.cfg->legacyDownloadURL);

  // A longer path under the old address is not a match: it loses its last slash and is otherwise
  // kept.
  auto other = parse({"-download-url", legacy + "/v2/"});
  ASSERT_TRUE(other.cfg);
  EXPECT_EQ(other.cfg->downloadURL, legacy + "/v2");
  EXPECT_FALSE(other.cfg->legacyDownloadURL);
}

TEST(ConfigTest, Errors) {
  // One failing call. `env` is the whole environment, so an empty one also lacks the API address.
  // `printsUsage` separates the errors found while parsing the flags, which print the usage, from
  // parseConfig's own checks, which print nothing.
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string want;
    bool printsUsage;
  } cases[] = {
      {{"extra"}, {{"VELMORA_API_URL", "u"}}, "argumento inesperado \"extra\"", false},
      {{"-fs-browse", "extra", "-token", "x"}, {{"VELMORA_API_URL", "u"}}, "argumento inesperado \"extra\"", false},
      {{}, {}, "falta -api-url (o VELMORA_API_URL)", false},
      {{"-api-url", ""}, {{"VELMORA_API_URL", "u"}}, "falta -api-url (o VELMORA_API_URL)", false},
      {{"-token", "vla_x"},
       {{"VELMORA_API_URL", "u"}, {"VELMORA_REGISTRATION_TOKEN", "vle_y"}},
       "-token y -registration-token no van juntos",
       false},
      {{"-heartbeat-interval", "0s"}, {{"VELMORA_API_URL", "u"}}, "los intervalos deben ser positivos", false},
      {{"-update-confirm-timeout", "-1s"}, {{"VELMORA_API_URL", "u"}}, "los intervalos deben ser positivos", false},
      {{"-api-url", "u"},
       {{"VELMORA_REMOTE_UPDATE", "yes"}},
       "VELMORA_REMOTE_UPDATE: \"yes\" no es true ni false",
       false},
      {{"-nope"}, {{"VELMORA_FS_BROWSE", "nah"}}, "VELMORA_FS_BROWSE: \"nah\" no es true ni false", false},
      {{"-nope"}, {{"VELMORA_API_URL", "u"}}, "flag provided but not defined: -nope", true},
      {{"-poll-interval", "5"},
       {{"VELMORA_API_URL", "u"}},
       "invalid value \"5\" for flag -poll-interval: parse error",
       true},
      {{"-fs-browse=yes"},
       {{"VELMORA_API_URL", "u"}},
       "invalid boolean value \"yes\" for -fs-browse: parse error",
       true},
      {{"-token"}, {{"VELMORA_API_URL", "u"}}, "flag needs an argument: -token", true},
      {{"---token"}, {{"VELMORA_API_URL", "u"}}, "bad flag syntax: ---token", true},
      {{"-=x"}, {{"VELMORA_API_URL", "u"}}, "bad flag syntax: -=x", true},
  };
  for (const auto& c : cases) {
    // The cases share the same assertions, so the trace tells which one failed.
    SCOPED_TRACE(c.want);
    auto p = parse(c.args, c.env);
    ASSERT_FALSE(p.cfg);
    EXPECT_EQ(p.cfg.error().text(), c.want);
    if (c.printsUsage) {
      // The message, then the full usage.
      EXPECT_EQ(p.err.substr(0, c.want.size() + 1 + 702), c.want + "\n" + kUsageHeader);
      // The comparison above stops at the end of the header; this one reaches the last flag's
      // line, so the list was printed to its end.
      EXPECT_TRUE(p.err.ends_with("restaurar la anterior (default 5m0s)\n"));
    } else {
      // Errors from parseConfig's own checks are only returned, and printing them is left to the
      // caller.
      EXPECT_EQ(p.err, "");
    }
  }
}

TEST(ConfigTest, ParseBool) {
  // The fallback is the opposite of the expected value, so a spelling that was ignored could not
  // pass by returning it. The next line does the same for false.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*parseBool(t, false)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*parseBool(f, true)) << f;
  EXPECT_TRUE(*parseBool("", true));
  EXPECT_FALSE(*parseBool("", false));
  // Mixed case, a leading space and other numbers are refused: only the listed spellings count.
  // The fallback is for empty text and does not hide a bad value.
  for (const char* bad : {"yes", "tRUE", " true", "2"}) {
    auto r = parseBool(bad, true);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), std::string("\"") + bad + "\" no es true ni false");
  }
}

}  // namespace
}  // namespace velmora::cmd
