// The dump program restic starts: through env -i, with its own environment.
#include <algorithm>

#include <gtest/gtest.h>

#include "restic/internal.h"
#include "restic/testing/fake_restic.h"
#include "restic/testing/samples.h"

namespace velmora::restic {
namespace {

using testing::FakeReply;
using testing::FakeRestic;
using testing::kSummary;
using testing::repo;

// Each case scripts one reply to the backup command and runs BackupCommand against it; an empty
// err means that success is expected.
TEST(BackupCommandTest, Outcomes) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string err;
  };
  // In the failing dump case the JSON lines are left out and the launcher's path becomes pg_dump,
  // the first word of the request's command. With JSON alone no plain line remains, so the whole
  // text is kept. With exit code 3 the error stream is empty, which leaves nothing between the two
  // colons.
  std::vector<Case> cases{
      {"success", {kSummary, "", 0}, ""},
      {"dump program fails",
       {"",
        R"({"message_type":"error","error":{"message":"x"}})"
        "\nsubprocess /usr/bin/env: FATAL:  password authentication failed\n"
        R"({"message_type":"exit_error","code":1,"message":"Fatal: unable to save snapshot"})"
        "\n",
        1},
       "el dump falló: subprocess pg_dump: FATAL:  password authentication failed: exit status 1"},
      {"only JSON on the error stream",
       {"",
        R"({"message_type":"exit_error","code":1})"
        "\n",
        1},
       R"(el dump falló: {"message_type":"exit_error","code":1}: exit status 1)"},
      {"exit 3 is a failure too", {kSummary, "", 3}, "el dump falló: : exit status 3"},
      {"no summary", {"", "", 0}, "restic backup terminó sin informar un snapshot"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeRestic fake;
    // This reply makes the repository count as existing, so nothing is created: two calls are
    // recorded, and the backup is at index 1.
    fake.on("cat", {{}});
    fake.on("backup", {tc.reply});
    CommandBackupRequest req;
    req.Options.PolicyID = "p1";
    req.Repository = repo();
    req.Hostname = "h1";
    req.Database = "ventas";
    req.Filename = "ventas.sql";
    req.Command = {"pg_dump", "ventas"};
    req.Env = {"PATH=/usr/bin", "PGPASSFILE=/run/x/pgpass"};
    auto res = fake.runner().BackupCommand({}, req);
    if (tc.err.empty()) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->SnapshotID, "d7a025b9");
      EXPECT_FALSE(res->Partial);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().text(), tc.err);
    }
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The dump program's entries are its own, restic's environment is the
    // runner's; restic starts the program through env -i with exactly them.
    for (const auto& c : calls) {
      EXPECT_EQ(std::count(c.env.begin(), c.env.end(), "RESTIC_PASSWORD=pw"), 1);
      EXPECT_EQ(std::count(c.env.begin(), c.env.end(), "PGPASSFILE=/run/x/pgpass"), 0);
    }
    const auto& args = calls[1].args;
    auto dash = std::find(args.begin(), args.end(), "--");
    ASSERT_NE(dash, args.end());
    // Everything after the marker is compared, order included, because env takes the variables
    // first and the next word as the program.
    EXPECT_EQ(std::vector<std::string>(dash + 1, args.end()),
              (std::vector<std::string>{"/usr/bin/env", "-i", "PATH=/usr/bin", "PGPASSFILE=/run/x/pgpass", "pg_dump",
                                        "ventas"}));
  }
}

// Runs the built command for real, with restic's variables in the outer environment. env -i drops
// them before the shell expands the two names, so the password comes out as empty brackets.
TEST(DumpProgramTest, TheProgramSeesOnlyItsOwnEnvironment) {
  auto program =
      dumpProgram({"PGPASSFILE=/run/x/pgpass"}, {"/bin/sh", "-c", "echo \"[$PGPASSFILE][$RESTIC_PASSWORD]\""});
  ASSERT_TRUE(program) << program.error().text();
  Command c;
  c.program = program->front();
  c.args.assign(program->begin() + 1, program->end());
  c.env = Env{"PATH=/usr/bin:/bin", "RESTIC_PASSWORD=pw", "AWS_CONTAINER_AUTHORIZATION_TOKEN=tok"};
  auto out = runOutput({}, std::move(c));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, "[/run/x/pgpass][]\n");
}

// env would take "/opt/a=b/pg_dump" as a variable, "-u" as an option and "PATH", which has no
// equals sign, as the program to run. An empty command is refused as well, since env alone would
// just print its environment.
TEST(DumpProgramTest, RefusesWhatEnvWouldMisread) {
  struct Case {
    Env env;
    Args command;
    std::string err;
  } cases[] = {
      {{}, {"/opt/a=b/pg_dump"}, "el programa de dump \"/opt/a=b/pg_dump\" no se puede ejecutar con un entorno propio"},
      {{}, {"-u"}, "el programa de dump \"-u\" no se puede ejecutar con un entorno propio"},
      {{"PATH"}, {"/bin/pg_dump"}, "la variable \"PATH\" del programa de dump no es válida"},
      {{}, {}, "no hay programa de dump"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = dumpProgram(c.env, c.command);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.err);
  }
}

}  // namespace
}  // namespace velmora::restic
