#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/fakes_test.h"
#include "base/files.h"

namespace velmora::agent {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A machine whose PATH holds these programs with these --version answers.
std::shared_ptr<ToolRegistry> toolsAnswering(std::map<std::string, std::string> outputs) {
  dbtools::Detector d;
  // With no existing files and no glob matches, a tool can be found only through LookPath, which
  // makes the map the full list of installed programs.
  d.Exists = [](const std::string&) { return false; };
  d.Glob = [](const std::string&) { return std::vector<std::string>{}; };
  d.LookPath = [outputs](const std::string& name) { return outputs.count(name) ? "/tools/" + name : std::string(); };
  d.Output = [outputs](const Context&, const std::string& path) -> Result<std::string> {
    // The map is keyed by program name, so the folder is cut off first: /tools/pg_dump looks up
    // pg_dump. at() throws for a name outside the map, but LookPath hands out no path for such a
    // name.
    return outputs.at(fs::path(path).filename().string());
  };
  return dumpToolRegistry(d);
}

// Half of the bytes count as added, so the two figures cannot be mixed up unnoticed: 700 bytes
// give 350 added.
restic::BackupResult dumped(const std::string& db, int64_t bytes) {
  restic::BackupResult r;
  r.SnapshotID = "snap-" + db;
  r.FilesProcessed = 1;
  r.BytesProcessed = bytes;
  r.BytesAdded = bytes / 2;
  return r;
}

// The agent, its fakes and a job; a fixture of its own per table case.
struct DbJob {
  DbJob() {
    fx.a.Restic = restic;
    fx.a.DB = dbs;
    fx.a.ID = "agt_1";
    fx.a.StateDir = tmp.dir("state");
    fx.a.TempDir = tmp.dir("tmp");
    fx.a.Heartbeat.Hostname = "srv1";
    fx.a.Tools = toolsAnswering({{"mysqldump", "mysqldump  Ver 8.0.36 for Linux"},
                                 {"mariadb-dump", "mariadb-dump from 10.11.6-MariaDB"},
                                 {"pg_dump", "pg_dump (PostgreSQL) 16.2"}});
    job.Kind = "backup";
    job.RunID = "run1";
    job.PolicyID = "pol1";
    job.Policy.Source = "database";
    job.Policy.Connection = {"mysql", "db.example", 3306, "backup", "s3cr3t", "", ""};
    job.Policy.Databases = api::DatabaseSelection{"single", "ventas"};
  }
  JobResult run(const Context& ctx = {}) { return backupDatabase(fx.a, ctx, job, fx.a.Log); }
  // Waits until the API has seen a progress event with these bytes.
  bool sawBytes(int64_t bytes) const {
    for (int i = 0; i < 5000; ++i) {
      for (const auto& e : fx.api->calls("event"))
        if (e.body.value("bytesProcessed", int64_t(-1)) == bytes) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& c : fx.api->calls("event"))
      if (out.empty() || out.back() != c.body["step"].get<std::string>()) out.push_back(c.body["step"]);
    return out;
  }
  bool workspaceGone() const { return fs::is_empty(fx.a.TempDir); }
  void serverWith(std::vector<std::string> names) {
    job.Policy.Databases = api::DatabaseSelection{"all", ""};
    dbs->onInspect = [names](const api::Connection&, const std::string&) {
      return Result<dbdump::Server>(dbdump::Server{"10.11.6-MariaDB", 0, names});
    };
  }

  // Declared before the agent and so destroyed after it: the folders outlive whatever the agent
  // still holds in them.
  TempDir tmp{"velmora-dbjob"};
  AgentFixture<Agent> fx;
  std::shared_ptr<FakeRunner> restic = std::make_shared<FakeRunner>();
  std::shared_ptr<FakeDatabases> dbs = std::make_shared<FakeDatabases>();
  api::Job job;
};

// The job is a base class so that tests reach its members directly. A test that needs a fresh
// agent per table case makes further DbJob objects of its own.
class Database : public ::testing::Test, public DbJob {};

TEST_F(Database, ASingleMySQLDatabaseIsDumpedWithoutConnectingFirst) {
  job.UploadLimitKiBps = 300;
  job.Compression = "max";
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  EXPECT_EQ(api::toJSON(out.Result),
            R"({"status":"succeeded","bytesProcessed":1000,"bytesAdded":400,"filesProcessed":1,"errors":[],)"
            R"("snapshots":[{"resticSnapshotId":"snap-ventas","repository":"agents/agt_1","paths":["/ventas.sql"],)"
            R"("sizeBytes":1000,"fileCount":1,"database":"ventas"}]})");
  EXPECT_TRUE(dbs->asked().empty());
  EXPECT_EQ(steps(), (std::vector<std::string>{"credentials", "backup"}));

  auto reqs = restic->commandBackups();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.Database, "ventas");
  EXPECT_EQ(req.Filename, "ventas.sql");
  EXPECT_EQ(req.Hostname, "srv1");
  EXPECT_EQ(req.Options.PolicyID, "pol1");
  EXPECT_EQ(req.Options.UploadLimitKiBps, 300);
  EXPECT_EQ(req.Options.Compression, "max");
  EXPECT_FALSE(req.Options.Full);
  EXPECT_EQ(req.Repository.URL, "s3:https://s3.example:9000/bucket/agents/agt_1");
  ASSERT_GE(req.Command.size(), 3u);
  EXPECT_EQ(req.Command[0], "/tools/mysqldump");
  EXPECT_THAT(req.Command[1], StartsWith("--defaults-extra-file=" + fx.a.TempDir + "/velmora-db-"));
  EXPECT_EQ(req.Command.back(), "ventas");
  for (const auto& arg : req.Command) EXPECT_EQ(arg.find("s3cr3t"), std::string::npos) << arg;
  EXPECT_EQ(req.Env, dbtools::ProgramEnvironment());  // the path and locale, nothing of the agent's own

  auto done = logged(*fx.sink, "base respaldada");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["tool"], "/tools/mysqldump");
  EXPECT_EQ(done[0]["toolVersion"], "8.0.36");
  EXPECT_EQ(done[0]["database"], "ventas");
  EXPECT_EQ(done[0]["snapshotId"], "snap-ventas");
  EXPECT_EQ(done[0]["bytes"], 1000);
  EXPECT_EQ(done[0]["added"], 400);
  EXPECT_TRUE(workspaceGone());
  EXPECT_FALSE(fs::exists(fx.a.StateDir + "/restic-locks.json"));
}

TEST_F(Database, PostgresIsInspectedThroughItsDatabaseAndNeedsAPgDumpAsNewAsTheServer) {
  job.Policy.Connection = {"postgres", "pg.example", 5432, "backup", "pw", "require", ""};
  dbs->onInspect = [](const api::Connection&, const std::string&) {
    return Result<dbdump::Server>(dbdump::Server{"17.1", 17, {"ventas", "otra"}});
  };
  auto old = run();
  ASSERT_TRUE(old.Err);
  EXPECT_EQ(old.Err.text(),
            "pg_dump 16.2 no puede respaldar un servidor PostgreSQL 17.1: instalá en este servidor un pg_dump de la "
            "versión 17 o posterior");
  EXPECT_THAT(dbs->asked(), ElementsAre("ventas"));
  EXPECT_TRUE(restic->calls().empty());
  EXPECT_TRUE(fx.api->calls("credentials").empty());

  dbs->onInspect = [](const api::Connection&, const std::string&) {
    return Result<dbdump::Server>(dbdump::Server{"16.4", 16, {"ventas", "otra"}});
  };
  auto ok = run();
  ASSERT_FALSE(ok.Err) << ok.Err.text();
  auto req = restic->commandBackups().back();
  EXPECT_EQ(req.Command.back(), "--dbname=ventas");  // the selected one only
  EXPECT_THAT(req.Env, Contains(StartsWith("PGPASSFILE=" + fx.a.TempDir + "/velmora-db-")));
  EXPECT_TRUE(workspaceGone());
}

TEST_F(Database, AllDatabasesMakeOneSnapshotEachInTheServersOrder) {
  serverWith({"a", "b", "c"});
  job.Policy.Connection.Engine = "mariadb";
  job.Policy.Retention = api::Retention{2, 0, 0, 0};
  restic->onForget = [](const restic::ForgetRequest& r) {
    EXPECT_EQ(r.PolicyID, "pol1");
    return Result<std::vector<std::string>>(std::vector<std::string>{"viejo"});
  };
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  // One question to the server covers the three databases; the empty name is what the job passes
  // when it wants them all.
  EXPECT_THAT(dbs->asked(), ElementsAre(""));
  EXPECT_EQ(out.Result.Status, "succeeded");
  EXPECT_EQ(out.Result.FilesProcessed, 3);
  // The fake runner's default answer is 1000 bytes read and 400 added for each dump, so three
  // dumps add up to 3000 and 1200.
  EXPECT_EQ(out.Result.BytesProcessed, 3000);
  EXPECT_EQ(out.Result.BytesAdded, 1200);
  ASSERT_EQ(out.Result.Snapshots.size(), 3u);
  EXPECT_EQ(out.Result.Snapshots[2].Database, "c");
  EXPECT_EQ(out.Result.ForgottenSnapshotIDs, std::vector<std::string>{"viejo"});
  // The forget step comes once, after the last dump, not once per database.
  EXPECT_EQ(steps(), (std::vector<std::string>{"credentials", "backup", "forget"}));
  std::vector<std::string> files;
  for (const auto& r : restic->commandBackups()) files.push_back(r.Command[1]);
  // One workspace, files numbered across the databases.
  EXPECT_THAT(files[2], HasSubstr("/3-client.cnf"));
  EXPECT_TRUE(workspaceGone());
}

TEST_F(Database, AServerWithOnlySystemDatabasesSucceedsWithANote) {
  serverWith({});
  auto out = run();
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(api::toJSON(out.Result),
            R"({"status":"succeeded","bytesProcessed":0,"bytesAdded":0,"filesProcessed":0,)"
            R"("errors":["el servidor de base de datos no tiene ninguna base para respaldar"]})");
  // The job returns before it opens the repository, which is why there are no credentials calls
  // and no events either.
  EXPECT_TRUE(restic->calls().empty());
  EXPECT_TRUE(fx.api->calls("credentials").empty());
  EXPECT_TRUE(fx.api->calls("event").empty());
}

TEST_F(Database, FailedDatabasesAreNotedAndTheOthersStillRun) {
  struct Case {
    std::string what;
    int databases;
    std::function<bool(int)> fails;
    std::string status;
    // Entries expected in Result.Errors. With 61 databases 60 fail: 47 are listed and one line
    // counts the other 13, which makes 48.
    size_t entries;
    std::string last;
  } cases[] = {
      {"the second of three", 3, [](int i) { return i == 1; }, "partial", 1, "d01: el dump falló: boom"},
      {"sixty of sixty-one", 61, [](int i) { return i > 0; }, "partial", 48, "y 13 bases más no se pudieron respaldar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    // Two digits for each name, so that the callback can read the index back: "d07" without its
    // first letter is 7.
    for (int i = 0; i < c.databases; ++i) names.push_back((i < 10 ? "d0" : "d") + std::to_string(i));
    serverWith(names);
    // Captures the table case by reference, which holds because the callback is replaced before
    // each run.
    restic->onBackupCommand = [&](const Context&,
                                  const restic::CommandBackupRequest& req) -> Result<restic::BackupResult> {
      int i = std::stoi(req.Database.substr(1));
      if (c.fails(i)) return fail(Error("el dump falló: boom"));
      return dumped(req.Database, 10);
    };
    auto out = run();
    ASSERT_FALSE(out.Err) << out.Err.text();
    EXPECT_EQ(out.Result.Status, c.status);
    ASSERT_EQ(out.Result.Errors->size(), c.entries);
    EXPECT_EQ(out.Result.Errors->back(), c.last);
    // d00 succeeds in both cases, so the first failure listed is d01.
    EXPECT_EQ(out.Result.Errors->front(), "d01: el dump falló: boom");
    EXPECT_EQ(out.Result.FilesProcessed, static_cast<int64_t>(out.Result.Snapshots.size()));
    EXPECT_TRUE(workspaceGone());
  }
  // The log gathers lines from both cases; the first line comes from the first case.
  auto failed = logged(*fx.sink, "no se pudo respaldar la base");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0]["level"], "ERROR");
  EXPECT_EQ(failed[0]["database"], "d01");
}

TEST_F(Database, WhenEveryDatabaseFailsTheJobFailsWithEveryLine) {
  serverWith({"a", "b"});
  restic->onBackupCommand = [](const Context&,
                               const restic::CommandBackupRequest& req) -> Result<restic::BackupResult> {
    return fail(Error("sin acceso a " + req.Database));
  };
  auto out = run();
  ASSERT_TRUE(out.Err);
  // The job's error has one line per database, in the order they were tried, each starting with
  // the database's name.
  EXPECT_EQ(out.Err.text(), "a: sin acceso a a\nb: sin acceso a b");
  EXPECT_TRUE(workspaceGone());
}

TEST_F(Database, CancellingDuringADumpEndsAtOnceWithTheCountsSoFar) {
  serverWith({"a", "b", "c"});
  auto [ctx, cancel] = withCancel({});
  restic->onBackupCommand =
      [&, cancel = cancel](const Context& c, const restic::CommandBackupRequest& req) -> Result<restic::BackupResult> {
    if (req.Database == "a") return dumped("a", 700);
    req.OnProgress(restic::Progress{50, 0, 0, 0, false});
    cancel();
    return fail(errorf("el dump falló: %w", c.err()));
  };
  auto out = run(ctx);
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(Is(out.Err, ErrCanceled));
  EXPECT_EQ(out.Result.BytesProcessed, 750);
  EXPECT_EQ(out.Result.FilesProcessed, 1);
  // What was saved stays in the result: the repository holds it.
  ASSERT_EQ(out.Result.Snapshots.size(), 1u);
  EXPECT_EQ(out.Result.Snapshots[0].ResticSnapshotID, "snap-a");
  EXPECT_EQ(restic->commandBackups().size(), 2u);  // c never started
  EXPECT_TRUE(workspaceGone());
}

TEST_F(Database, ProgressNeverFallsBackAcrossDatabases) {
  // Events have to be frequent here, because each dump waits until its own figure has reached the
  // API.
  fx.a.ProgressInterval = 1ms;
  serverWith({"a", "b", "c"});
  // Each dump reports some reading and waits until the API has seen it.
  restic->onBackupCommand = [&](const Context&,
                                const restic::CommandBackupRequest& req) -> Result<restic::BackupResult> {
    if (req.Database == "a") {
      req.OnProgress(restic::Progress{1000, 0, 0, 0, false});
      EXPECT_TRUE(sawBytes(1000));
      return dumped("a", 1000);
    }
    if (req.Database == "b") {
      req.OnProgress(restic::Progress{500, 0, 0, 0, false});
      // 1000 saved by a plus the 500 that b has read so far.
      EXPECT_TRUE(sawBytes(1500));
      return fail(Error("cortado"));
    }
    req.OnProgress(restic::Progress{200, 0, 0, 0, false});
    // The 500 bytes of the failed dump stay in the figure: 1000 + 500 + 200. Without them it would
    // fall to 1200.
    EXPECT_TRUE(sawBytes(1700));
    return dumped("c", 200);
  };
  auto out = run();
  ASSERT_FALSE(out.Err);
  int64_t last = 0;
  for (const auto& e : fx.api->calls("event")) {
    // Events such as the change to the credentials step carry no figures and are passed over.
    if (!e.body.contains("bytesProcessed")) continue;
    int64_t b = e.body["bytesProcessed"];
    EXPECT_GE(b, last);
    // The size of a dump is not known in advance, so no total may be announced.
    EXPECT_FALSE(e.body.contains("totalBytes"));
    last = b;
  }
  // The 1000 bytes of a and the 200 of c; what b read counts for the progress but not for the
  // result.
  EXPECT_EQ(out.Result.BytesProcessed, 1200);  // what was saved
}

TEST_F(Database, FailuresBeforeTheDumps) {
  struct Case {
    std::string what;
    std::function<void(DbJob&)> setup;
    std::string error;
  } cases[] = {
      {"no selection", [](DbJob& t) { t.job.Policy.Databases.reset(); }, "la api no indicó qué bases respaldar"},
      {"no registry (the legacy edition)", [](DbJob& t) { t.fx.a.Tools.reset(); },
       "este servidor no tiene mysqldump, la herramienta con la que se respaldan las bases MySQL: instalala o copiala "
       "en /opt/velmora/tools/"},
      {"no tool for the engine",
       [](DbJob& t) {
         t.fx.a.Tools = toolsAnswering({{"pg_dump", "pg_dump (PostgreSQL) 16.2"}});
       },
       "este servidor no tiene mysqldump, la herramienta con la que se respaldan las bases MySQL: instalala o copiala "
       "en /opt/velmora/tools/"},
      {"no tool in the configured tools folder",
       [](DbJob& t) {
         dbtools::Detector d;
         d.Dir = "/srv/herramientas/";
         d.Exists = [](const std::string&) { return false; };
         d.LookPath = [](const std::string&) { return std::string(); };
         d.Glob = [](const std::string&) { return std::vector<std::string>{}; };
         t.fx.a.Tools = dumpToolRegistry(d);
       },
       "este servidor no tiene mysqldump, la herramienta con la que se respaldan las bases MySQL: instalala o copiala "
       "en /srv/herramientas/"},
      {"server unreachable",
       [](DbJob& t) {
         t.job.Policy.Databases = api::DatabaseSelection{"all", ""};
         t.dbs->onInspect = [](const api::Connection&, const std::string&) {
           return Result<dbdump::Server>(fail(Error("Can't connect to server on 'db.example' (111)")));
         };
       },
       "no se pudo conectar a la base de datos en db.example:3306: Can't connect to server on 'db.example' (111)"},
      {"too many databases", [](DbJob& t) { t.serverWith(std::vector<std::string>(501, "x")); },
       "el servidor tiene 501 bases: una policy respalda hasta 500"},
      {"credentials endpoint",
       [](DbJob& t) {
         t.fx.api->onCredentials = [] { return Result<api::Credentials>(fail(Error("sin credenciales"))); };
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DbJob t;
    c.setup(t);
    auto out = t.run();
    ASSERT_TRUE(out.Err);
    if (!c.error.empty()) {
      EXPECT_EQ(out.Err.text(), c.error);
    }
    EXPECT_TRUE(t.restic->commandBackups().empty());
    EXPECT_TRUE(t.workspaceGone());
  }
}

TEST_F(Database, TheRegistryIsRefreshedBeforeEveryRun) {
  std::string version = "8.0.1";
  dbtools::Detector d;
  d.Exists = [](const std::string&) { return false; };
  d.Glob = [](const std::string&) { return std::vector<std::string>{}; };
  d.LookPath = [](const std::string& name) { return name == "mysqldump" ? "/tools/mysqldump" : ""; };
  // Reads version by reference at each call, so a change between the runs is seen only if the
  // program is asked again.
  d.Output = [&](const Context&, const std::string&) -> Result<std::string> {
    return "mysqldump  Ver " + version + " for Linux";
  };
  fx.a.Tools = dumpToolRegistry(d);
  ASSERT_FALSE(run().Err);
  version = "8.0.2";  // updated between two runs
  ASSERT_FALSE(run().Err);
  // The last line belongs to the second run; a registry that kept its first answer would still say
  // 8.0.1.
  EXPECT_EQ(logged(*fx.sink, "base respaldada").back()["toolVersion"], "8.0.2");
}

}  // namespace
}  // namespace velmora::agent
