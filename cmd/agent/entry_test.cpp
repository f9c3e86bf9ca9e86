/*
 * Drives agentMain as a process would be driven, but with string streams, a map for the
 * environment and a log sink in memory. Fake commands record what they were called with and return
 * chosen errors, so exit codes and log lines can be checked without an api. Tests that keep the
 * default commands use arguments that end before one is dispatched. The last test calls the
 * process helpers directly.
 */
#include "cmd/agent/entry.h"

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/errors.h"
#include "api/errors.h"
#include "base/format.h"
#include "buildinfo.h"

namespace velmora::cmd {
namespace {

struct Outcome {
  int code;
  std::string out, err, log;
};

// The default environment holds just the api URL, the one setting parseConfig requires and has no
// default for. Tests pass an empty map to show that a path doesn't need configuration.
Outcome runMain(std::vector<std::string> args, const Commands& commands = {},
                std::map<std::string, std::string> env = {{"VELMORA_API_URL", "https://api.example"}}) {
  std::ostringstream out, err;
  auto sink = std::make_shared<MemorySink>();
  Io io{out, err, [&](const std::string& k) { return env.count(k) ? env[k] : ""; }, sink};
  int code = agentMain(args, io, commands);
  return {code, out.str(), err.str(), sink->text()};
}

TEST(EntryTest, NoCommandPrintsTheHeaderAlone) {
  auto o = runMain({});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err, kUsageHeader);
  EXPECT_EQ(o.out, "");
}

TEST(EntryTest, VersionNeedsNoConfiguration) {
  for (const char* word : {"version", "--version"}) {
    // The unknown flag and the missing api URL would each make parseConfig fail with code 2, so a
    // 0 shows that it wasn't reached.
    auto o = runMain({word, "-bogus"}, {}, {});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "velmora-agent v1.1.0\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(EntryTest, BadWordsAndConfigurations) {
  struct Case {
    std::vector<std::string> args;
    bool withURL;
    int code;
    std::string errStart;
  } cases[] = {
      {{"foo"}, true, 2, std::string("agent: comando desconocido \"foo\"\n\n") + kUsageHeader},
      {{"-version"}, true, 2, std::string("agent: comando desconocido \"-version\"\n\n") + kUsageHeader},
      // The configuration is parsed first: its error wins.
      {{"foo"}, false, 2, "agent: falta -api-url (o VELMORA_API_URL)\n"},
      {{"run", "extra"}, true, 2, "agent: argumento inesperado \"extra\"\n"},
      // The flag parser's message appears twice: its own, then the entry's.
      {{"run", "-nope"}, true, 2, "flag provided but not defined: -nope\nUso: agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errStart);
    std::map<std::string, std::string> env;
    if (c.withURL) env["VELMORA_API_URL"] = "https://api.example";
    auto o = runMain(c.args, {}, env);
    EXPECT_EQ(o.code, c.code);
    EXPECT_TRUE(o.err.starts_with(c.errStart)) << o.err;
    // Messages that begin with the entry's own prefix are compared whole, which proves that no
    // usage or other text follows. The flag parser's error is checked by its start only, because
    // the flag list comes after it.
    if (c.errStart.starts_with("agent: ")) {
      EXPECT_EQ(o.err, c.errStart);
    }
  }
  // Checks the other end of the same output: after the usage, the entry repeats the parser's
  // message with its prefix.
  auto twice = runMain({"run", "-nope"});
  EXPECT_TRUE(twice.err.ends_with("\nagent: flag provided but not defined: -nope\n"));
}

// Finding a flag's line as well as the header shows that the flag list is printed too. The empty
// log shows that help isn't treated as a failure.
TEST(EntryTest, HelpExitsZeroWithTheFullUsage) {
  auto o = runMain({"run", "-h"});
  EXPECT_EQ(o.code, 0);
  EXPECT_TRUE(o.err.starts_with(kUsageHeader));
  EXPECT_NE(o.err.find("  -update-confirm-timeout duration\n"), std::string::npos);
  EXPECT_EQ(o.log, "");
}

// Wraps the sentinel errors in further text, so the cases also prove that exitCode and logExit
// search the whole chain rather than compare the outermost error.
TEST(EntryTest, CommandErrorsBecomeExitCodesAndALastLogLine) {
  const Error plain("algo salió mal");
  struct Case {
    std::string command;
    Error err;
    int code;
    std::string logPart;
  } cases[] = {
      {"run", Error(), 0, ""},
      {"selfcheck", errorf("conectándose con la api: %w", plain), 1,
       "\"level\":\"ERROR\",\"msg\":\"el agente terminó con error\",\"error\":\"conectándose con la api: algo salió "
       "mal\"}"},
      {"register", errorf("el token de registro no sirve: %w", api::ErrRejected), 78,
       "\"msg\":\"el agente terminó con error\",\"error\":\"el token de registro no sirve: la api rechazó el token del "
       "agente\"}"},
      {"run", errorf("x: %w", agent::ErrRestart), 75,
       "\"level\":\"INFO\",\"msg\":\"el agente termina para volver a arrancar con el binario que quedó instalado\"}"},
      // A refused token decides the code over a restart; the line stays the restart's.
      {"run", Join(agent::ErrRestart, api::ErrRejected), 78, "\"msg\":\"el agente termina para volver"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.err.text());
    // startedByServiceManager isn't replaced, so the "run" cases rely on it answering false in the
    // test process; otherwise they would go to runService.
    Commands cmds;
    std::string called;
    cmds.run = [&](const Context& ctx, const config& cfg, const Logger&) {
      // A context already cancelled would add " done" and break the exact comparison below.
      called = "run " + cfg.apiURL + (ctx.done() ? " done" : "");
      return c.err;
    };
    cmds.selfcheck = [&](const Context&, const config&) {
      called = "selfcheck";
      return c.err;
    };
    // A state can't carry an error, so this fake fails through the Result, and agentMain has to
    // take the error out of it.
    cmds.registerAgent = [&](const Context&, const config&, const Logger&) -> Result<state::State> {
      called = "register";
      if (c.err) return fail(c.err);
      return state::State{};
    };
    auto o = runMain({c.command}, cmds);
    EXPECT_EQ(o.code, c.code);
    EXPECT_TRUE(called.starts_with(c.command));
    if (c.command == "run") {
      EXPECT_EQ(called, "run https://api.example");
    }
    // A command that succeeds must leave the log empty, not just free of errors.
    if (c.logPart.empty()) {
      EXPECT_EQ(o.log, "");
    } else {
      EXPECT_NE(o.log.find(c.logPart), std::string::npos) << o.log;
    }
  }
}

TEST(EntryTest, UninstallHelperAndServiceModeBypassTheConsole) {
  Commands cmds;
  std::vector<std::string> got;
  cmds.uninstallHelper = [&](const std::vector<std::string>& args) {
    got = args;
    return 7;
  };
  // Neither the arguments nor the empty environment would pass parseConfig. Code 7 and the
  // untouched arguments show that the helper gets them raw.
  auto o = runMain({"uninstall-helper", "-not-a-flag", "x"}, cmds, {});
  EXPECT_EQ(o.code, 7);
  EXPECT_EQ(got, (std::vector<std::string>{"-not-a-flag", "x"}));

  bool service = false;
  cmds.startedByServiceManager = [] { return true; };
  cmds.runService = [&](const config& c) {
    service = c.apiURL == "https://api.example";
    return 0;
  };
  // If the console path were taken, this error would turn the exit code into 1.
  cmds.run = [](const Context&, const config&, const Logger&) { return Error("console"); };
  EXPECT_EQ(runMain({"run"}, cmds).code, 0);
  EXPECT_TRUE(service);
  // Only "run" goes to service mode.
  cmds.selfcheck = [](const Context&, const config&) { return Error(); };
  // startedByServiceManager still answers true here, so only the command word keeps selfcheck out
  // of service mode.
  service = false;
  EXPECT_EQ(runMain({"selfcheck"}, cmds).code, 0);
  EXPECT_FALSE(service);
}

TEST(EntryTest, ProcessHelpers) {
  EXPECT_FALSE(hostname().empty());
  auto exe = executablePath();
  ASSERT_TRUE(exe);
  // Goes through u8string so that the bytes are read as UTF-8; a path built from a plain string on
  // Windows would use the ANSI code page.
  EXPECT_TRUE(std::filesystem::path(std::u8string(exe->begin(), exe->end())).is_absolute()) << *exe;
  EXPECT_FALSE(exe->starts_with("\\\\?\\")) << *exe;  // Windows: the path people write
  // Ties the test to the name of its executable: renaming the test binary breaks this line.
  EXPECT_NE(exe->find("velmora_cmd_test"), std::string::npos);
  EXPECT_EQ(exitCode(Error()), 0);
}

}  // namespace
}  // namespace velmora::cmd
