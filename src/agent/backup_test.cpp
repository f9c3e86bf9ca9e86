#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/fakes_test.h"
#include "base/files.h"

namespace velmora::agent {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Holds a job over two one-byte files, a.pdf and b.txt, with the state directory beside the data
// directory, so the files an agent writes there stay out of the selection.
class Backup : public ::testing::Test {
 protected:
  Backup() {
    fx.a.Restic = restic;
    fx.a.ID = "agt_1";
    fx.a.StateDir = dir + "/state";
    fx.a.Heartbeat.Hostname = "srv1";
    fs::create_directories(dir + "/data");
    std::ofstream(dir + "/data/a.pdf") << "a";
    std::ofstream(dir + "/data/b.txt") << "b";
    job.Kind = "backup";
    job.RunID = "run1";
    job.PolicyID = "pol1";
    job.Policy.Type = "incremental";
    job.Policy.Paths = std::vector<std::string>{dir + "/data"};
    job.Policy.Recursive = true;
  }
  JobResult run() { return backup(fx.a, Context(), job, fx.a.Log); }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& c : fx.api->calls("event")) out.push_back(c.body["step"]);
    return out;
  }

  // Declared first because dir is initialized from it, and so destroyed last, after the fixture
  // whose state directory lies inside it.
  TempDir tmp{"velmora-backup"};
  std::string dir = tmp.path();
  AgentFixture<Agent> fx;
  std::shared_ptr<FakeRunner> restic = std::make_shared<FakeRunner>();
  api::Job job;
};

TEST_F(Backup, FiltersThatMatchNothingSucceedWithoutRestic) {
  job.Policy.Extensions = std::vector<std::string>{"docx"};
  auto out = run();
  EXPECT_FALSE(out.Err);
  // The zero counts must appear in the JSON rather than be left out. The status stays "succeeded"
  // although errors has an entry.
  EXPECT_EQ(api::toJSON(out.Result), R"({"status":"succeeded","bytesProcessed":0,"bytesAdded":0,"filesProcessed":0,)"
                                     R"("errors":["ningún archivo coincide con los filtros de la policy"]})");
  // No calls at all: the empty selection returns before the repository is opened.
  EXPECT_TRUE(restic->calls().empty());
  EXPECT_TRUE(fx.api->calls("credentials").empty());
  EXPECT_TRUE(fx.api->calls("event").empty());
}

TEST_F(Backup, PathsWithANulByteAreRefusedBeforeAnythingRuns) {
  // Run with and without an extension filter, since checkPaths() has to refuse the path before
  // either kind of selection is built.
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    if (filtered) job.Policy.Extensions = std::vector<std::string>{"pdf"};
    // The NUL is added as a one-character string because a literal containing it would be cut
    // there when converted to std::string.
    job.Policy.Paths = std::vector<std::string>{dir + "/data", dir + "/data" + std::string(1, '\0') + "/b.txt"};
    auto out = run();
    ASSERT_TRUE(out.Err);
    EXPECT_NE(out.Err.text().find("contiene un byte nulo"), std::string::npos) << out.Err.text();
    EXPECT_TRUE(restic->calls().empty());
    EXPECT_TRUE(fx.api->calls("credentials").empty());
  }
}

TEST_F(Backup, SucceedsWithSnapshotChangesAndRetention) {
  job.Policy.Retention = api::Retention{3, 0, 0, 0};
  job.UploadLimitKiBps = 500;
  restic->onForget = [](const restic::ForgetRequest& req) {
    EXPECT_EQ(req.PolicyID, "pol1");
    EXPECT_EQ(req.Retention.KeepLast, 3);
    return Result<std::vector<std::string>>(std::vector<std::string>{"old1", "old2"});
  };
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  // The counts come from the fake runner's default answer, not from the two small files on disk.
  // Comparing the whole JSON also pins the order of the fields and the absence of extra ones.
  EXPECT_EQ(api::toJSON(out.Result),
            R"({"status":"succeeded","bytesProcessed":300,"bytesAdded":100,"filesProcessed":3,)"
            R"("changes":{"filesNew":1,"filesChanged":2,"filesUnmodified":0,"dirsNew":1,"dirsChanged":0,)"
            R"("dirsUnmodified":0,"dataAdded":150},"errors":[],"snapshot":{"resticSnapshotId":"snap1",)"
            R"("repository":"agents/agt_1","paths":[")" +
                dir +
                R"(/data"],"sizeBytes":300,"fileCount":3},)"
                R"("forgottenSnapshotIds":["old1","old2"]})");
  // Opening the repository reports the first step; the forget step appears because this job has a
  // retention.
  EXPECT_EQ(steps(), (std::vector<std::string>{"credentials", "backup", "forget"}));
  auto req = restic->lastBackup();
  EXPECT_EQ(req.Repository.URL, "s3:https://s3.example:9000/bucket/agents/agt_1");
  EXPECT_EQ(req.Repository.Password, "pw");
  EXPECT_EQ(req.Repository.Region, "us-east-1");
  EXPECT_FALSE(req.Repository.CredentialsToken.empty());
  EXPECT_FALSE(req.Repository.ProxyURL.empty());  // the upload is measured through a local proxy
  EXPECT_EQ(req.Options.UploadLimitKiBps, 500);   // no schedule: restic's own rate option
  EXPECT_EQ(req.Options.PolicyID, "pol1");
  EXPECT_EQ(req.Hostname, "srv1");
  EXPECT_FALSE(req.Selection.Filtered);
  // The repository was held and released.
  EXPECT_FALSE(fs::exists(dir + "/state/restic-locks.json"));
}

TEST_F(Backup, FullBackupsRereadEverythingAndReportNoChanges) {
  struct Case {
    const char* type;
    bool full;  // compared exactly: "Full" is not "full"
  } cases[] = {{"full", true}, {"Full", false}, {"incremental", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    job.Policy.Type = tc.type;
    auto out = run();
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(restic->lastBackup().Options.Full, tc.full);
    // A full backup leaves Changes unset, so its presence is the exact opposite of the option
    // handed to restic. The snapshot is expected for all three types.
    EXPECT_EQ(out.Result.Changes.has_value(), !tc.full);
    EXPECT_TRUE(out.Result.Snapshot);
  }
}

TEST_F(Backup, PartialBackupsCarryTheirWarnings) {
  struct Case {
    std::vector<std::string> warnings;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"restic no pudo leer algunos archivos"}},
      {{"uno", std::string(3000, 'x')}, {"uno", std::string(2000, 'x')}},
  };
  for (const auto& c : cases) {
    // Captures the loop variable by reference, which holds because run() calls the hook within the
    // same iteration and the next one replaces it.
    restic->onBackup = [&](const Context&, const restic::BackupRequest&) {
      restic::BackupResult r;
      r.SnapshotID = "s";
      r.Partial = true;
      r.Warnings = c.warnings;
      return Result<restic::BackupResult>(r);
    };
    auto out = run();
    ASSERT_FALSE(out.Err);
    EXPECT_EQ(out.Result.Status, "partial");
    EXPECT_EQ(*out.Result.Errors, c.want);
  }
}

// Once the snapshot is made, neither a failing forget nor an oversized list of ids may turn the
// run into a failure; both only add one text to Errors.
TEST_F(Backup, RetentionProblemsKeepTheStatus) {
  job.Policy.Retention = api::Retention{1, 0, 0, 0};
  restic->onForget = [](const restic::ForgetRequest&) {
    return Result<std::vector<std::string>>(fail(Error("restic forget: exit status 11: locked")));
  };
  auto out = run();
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Result.Status, "succeeded");
  EXPECT_EQ(*out.Result.Errors,
            std::vector<std::string>{"no se pudo aplicar la retención: restic forget: exit status 11: locked"});
  EXPECT_EQ(logged(*fx.sink, "no se pudo aplicar la retención").size(), 1u);

  restic->onForget = [](const restic::ForgetRequest&) {
    std::vector<std::string> ids;
    // Ids run from id0 to id10004. The first 10000 are kept, so the last one reported is id9999
    // and the text counts the other 5.
    for (int i = 0; i < 10005; i++) ids.push_back("id" + std::to_string(i));
    return Result<std::vector<std::string>>(ids);
  };
  out = run();
  EXPECT_EQ(out.Result.ForgottenSnapshotIDs.size(), 10000u);
  EXPECT_EQ(out.Result.ForgottenSnapshotIDs.back(), "id9999");
  EXPECT_EQ(*out.Result.Errors,
            std::vector<std::string>{"la retención eliminó 5 snapshots más, que la api sigue mostrando"});
}

TEST_F(Backup, FailuresKeepTheProcessedCountsAndFreeEverything) {
  restic->onBackup = [](const Context&, const restic::BackupRequest& req) {
    // Progress is reported before the failure, so 4096 bytes and 7 files can only reach the result
    // through the progress object.
    req.OnProgress(restic::Progress{4096, 7, 10000, 20, false});
    return Result<restic::BackupResult>(fail(Error("restic backup: exit status 1: boom")));
  };
  auto out = run();
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.text(), "restic backup: exit status 1: boom");
  EXPECT_EQ(out.Result.BytesProcessed, 4096);
  EXPECT_EQ(out.Result.FilesProcessed, 7);
  // The repository hold is released on the failure path as well.
  EXPECT_FALSE(fs::exists(dir + "/state/restic-locks.json"));

  // The backup hook still fails with its own text, so getting "api caída" shows that the run ended
  // while opening the repository.
  fx.api->onCredentials = [] { return Result<api::Credentials>(fail(Error("api caída"))); };
  out = run();
  EXPECT_EQ(out.Err.text(), "api caída");
}

TEST_F(Backup, FilteredSelectionGoesToRestic) {
  job.Policy.Extensions = std::vector<std::string>{"pdf"};
  auto out = run();
  ASSERT_FALSE(out.Err);
  auto req = restic->lastBackup();
  EXPECT_TRUE(req.Selection.Filtered);
  // Named the system's way: with backslashes on Windows.
  auto text = (fs::path(std::u8string(dir.begin(), dir.end())) / "data" / "a.pdf").make_preferred().u8string();
  EXPECT_EQ(req.Selection.Files, std::vector<std::string>{std::string(text.begin(), text.end())});
}

}  // namespace
}  // namespace velmora::agent
