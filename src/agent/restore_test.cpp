/*
 * Exercises the agent's restore() against a fake restic runner, a fake API, a captured log and
 * real folders in a temporary directory. Tests adjust the valid directory job built by the Restore
 * fixture, install callbacks that answer in restic's place, run the job and then compare the
 * returned error or result with the recorded calls, the log and what is on disk. Recorded calls
 * and log entries pile up during a test, so repeated runs either compare with a count taken
 * earlier or expect the running total. RestoreAgainstALocalUser adds a folder tree another user
 * can rearrange and plays that user while a restore is under way, to show that writes stay in the
 * folder that was checked.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/fakes_test.h"
#include "agent/restoretargets.h"
#include "base/files.h"
#include "restrict/restrict.h"
#include "tests/support/localuser.h"
#include "tests/support/requirelab.h"

namespace velmora::agent {
namespace {

using namespace testing;
using velmora::testing::asLocalUser;
using velmora::testing::kNobody;
using velmora::testing::LocalUserLoop;
using velmora::testing::localUserUnavailable;
namespace fs = std::filesystem;

// stat follows links, so a link yields the mode of what it leads to. The mask keeps the setuid,
// setgid and sticky bits along with the permissions, so an unexpected special bit fails a
// comparison too. The struct starts zeroed, so a path that cannot be read does not pass for 0700
// or 0755.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Holds a job that succeeds as it stands, so a test changes just the part it is about. The members
// below are initialised before the constructor body runs, which is why the body can already use
// the temporary directory and the runner.
class Restore : public ::testing::Test {
 protected:
  Restore() {
    fx.a.Restic = restic;
    fx.a.ID = "agt_1";
    // Sits one level down so that a case can aim at the folder above the state folder without
    // aiming at the whole temporary directory.
    fx.a.StateDir = tmp.dir("agente/state");
    job.Kind = "restore";
    job.RunID = "run1";
    // Differs from the ID above: the snapshot may live in another agent's repository, and the URL
    // handed to restic must come from the job.
    job.Repository = "agents/agt_viejo";
    job.ResticSnapshotID = "abc123";
    job.Target = api::RestoreTarget{"directory", tmp.file("destino"), "if-changed"};
  }
  // Calls restore() directly rather than through execute(), so the closing "report" event and the
  // result call do not appear in these tests. It reads the job as it is now, so a test can edit it
  // between runs.
  JobResult run() { return restore(fx.a, Context(), job, fx.a.Log); }
  // Gathers the steps of all runs so far in the test, in the order the events were sent; an event
  // without a step shows up as an empty string.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& c : fx.api->calls("event")) out.push_back(c.body.value("step", ""));
    return out;
  }
  // A total since the test began, not since the last run().
  size_t restores() const { return restic->calls("restore").size(); }

  // Declared first and therefore destroyed last, after the members that work with folders inside
  // it.
  TempDir tmp{"velmora-restore"};
  AgentFixture<Agent> fx;
  std::shared_ptr<FakeRunner> restic = std::make_shared<FakeRunner>();
  api::Job job;
};

// Neither nuevo nor destino exists at first, so the restore has to make a parent as well as the
// target.
TEST_F(Restore, RestoresIntoANewPrivateFolder) {
  job.Include = {"/srv/datos/informes"};
  job.DownloadLimitKiBps = 512;
  job.Target->Path = tmp.file("nuevo/destino");
  bool reached = false;  // restic's target led to the folder while it ran
  restic->onRestore = [&](const Context&, const restic::RestoreRequest& req) {
    // Compares the folders themselves, not their names, because restic may be given a held name
    // instead of the job's path. This has to happen inside the callback: the folder is held open
    // just until the restore ends.
    reached = fs::equivalent(req.Target.Path, job.Target->Path);
    return Result<restic::RestoreResult>(restic::RestoreResult{4, 400, false, {}});
  };
  auto out = run();
  ASSERT_FALSE(out.Err) << out.Err.text();
  EXPECT_EQ(api::toJSON(out.Result), R"({"status":"succeeded","bytesProcessed":400,"filesProcessed":4,"errors":[]})");
  EXPECT_EQ(steps(), (std::vector<std::string>{"credentials", "restore"}));
  EXPECT_TRUE(fs::is_directory(tmp.file("nuevo/destino")));
  // A folder made by the restore is closed to other users, whatever the restored files allow.
  EXPECT_EQ(modeOf(tmp.file("nuevo/destino")), 0700u);
  auto req = restic->lastRestore();
  EXPECT_EQ(req.Repository.URL, "s3:https://s3.example:9000/bucket/agents/agt_viejo");
  EXPECT_TRUE(req.Repository.ProxyURL.empty());
  EXPECT_EQ(req.SnapshotID, "abc123");
  EXPECT_EQ(req.Include, job.Include);
  EXPECT_EQ(req.Target.Mode, "directory");
  EXPECT_EQ(req.Target.Overwrite, "if-changed");
  EXPECT_TRUE(reached) << req.Target.Path;
  // An empty Folder means the run takes the whole snapshot, with Include narrowing it by snapshot
  // paths.
  EXPECT_TRUE(req.Folder.empty());
  EXPECT_FALSE(req.Sparse);
  EXPECT_EQ(req.DownloadLimitKiBps, 512);
  EXPECT_FALSE(fs::exists(fx.a.StateDir + "/restic-locks.json"));

  // A folder that exists keeps its permissions.
  fs::create_directories(tmp.file("existente"));
  ::chmod(tmp.file("existente").c_str(), 0755);
  job.Target->Path = tmp.file("existente");
  ASSERT_FALSE(run().Err);
  EXPECT_EQ(modeOf(tmp.file("existente")), 0755u);
}

TEST_F(Restore, BadRequestsEndBeforeAnythingHappens) {
  // The expected texts quote the folder with escapes, so the single backslash of C:\Restaurado
  // appears doubled in the message.
  struct Case {
    std::string name;
    std::function<void(api::Job&)> change;
    std::string text;
  } cases[] = {
      {"no repository", [](api::Job& j) { j.Repository.clear(); }, "la api no indicó qué snapshot restaurar ni dónde"},
      {"no snapshot", [](api::Job& j) { j.ResticSnapshotID.clear(); },
       "la api no indicó qué snapshot restaurar ni dónde"},
      {"no target", [](api::Job& j) { j.Target.reset(); }, "la api no indicó qué snapshot restaurar ni dónde"},
      {"relative folder", [](api::Job& j) { j.Target->Path = "restaurado"; },
       "la carpeta destino \"restaurado\" no es una ruta absoluta de este servidor"},
      {"a Windows folder", [](api::Job& j) { j.Target->Path = "C:\\Restaurado"; },
       "la carpeta destino \"C:\\\\Restaurado\" no es una ruta absoluta de este servidor"},
      {"unknown mode", [](api::Job& j) { j.Target->Mode = "Original"; },
       "el agente no sabe restaurar con destino \"Original\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api::Job saved = job;
    c.change(job);
    auto out = run();
    // Put back before the expectations, so the next case starts from the valid job and differs
    // from it by a single change.
    job = saved;
    EXPECT_EQ(out.Err.text(), c.text);
  }
  // The recorded calls cover the whole loop, so one look here proves that no case got as far as
  // asking for credentials, sending an event or starting restic.
  EXPECT_TRUE(fx.api->calls("credentials").empty());
  EXPECT_TRUE(fx.api->calls("event").empty());
  EXPECT_TRUE(restic->calls().empty());
}

// The state folder is refused although the job never lists it; its restore subfolder is the
// exception. The job itself restricts just secreto.
TEST_F(Restore, RestrictedFoldersAreCheckedBeforeAnythingIsWritten) {
  const std::string state = fx.a.StateDir;
  const std::string secret = tmp.dir("secreto");
  fs::create_directory_symlink(secret, tmp.file("atajo"));
  // Builds the expected text from the same Conflict type the code reports, so a case pins down the
  // path, the folder and the direction rather than the wording. The flag is false when the path
  // lies in the restricted folder and true when the path contains it.
  auto conflictIn = [](const std::string& path, const std::string& folder, bool contains) {
    return restrict ::Conflict{path, folder, contains}.text();
  };
  struct Case {
    std::string name;
    std::string mode;
    std::string target;
    std::vector<std::string> include;
    std::string text;  // empty: allowed
  } cases[] = {
      {"into the state folder", "directory", state + "/x", {}, conflictIn(state + "/x", state, false)},
      {"into its restore subfolder", "directory", state + "/restore/x", {}, ""},
      {"the state folder's parent", "directory", tmp.file("agente"), {}, conflictIn(tmp.file("agente"), state, true)},
      {"a folder holding restricted ones", "directory", tmp.path(), {}, conflictIn(tmp.path(), secret, true)},
      {"into a restricted folder", "directory", secret + "/x", {}, conflictIn(secret + "/x", secret, false)},
      {"through a link into one",
       "directory",
       tmp.file("atajo/nuevo"),
       {},
       conflictIn(tmp.file("atajo/nuevo"), secret, false)},
      {"original, an include inside",
       "original",
       "",
       {"/srv/otros", secret + "/a"},
       conflictIn(secret + "/a", secret, false)},
      {"original, the snapshot's own paths", "original", "", {}, conflictIn(secret, secret, false)},
      // restic reads includes as patterns: a wildcard reaches everything below the part before it.
      {"original, a pattern over a restricted folder", "original", "", {tmp.path() + "/s*/a"},
       conflictIn(tmp.path() + "/", secret, true)},
      {"original, a pattern elsewhere", "original", "", {"/srv/datos/*.txt", "/srv/[ab]"}, ""},
      // restic reads a backslash as an escape: secre\to matches secreto.
      {"original, an escape into a restricted folder", "original", "", {tmp.path() + "/secre\\to/a"},
       conflictIn(tmp.path() + "/", secret, true)},
      {"original, with dot-dot",
       "original",
       "",
       {"/srv/../etc"},
       "la ruta \"/srv/../etc\" tiene `..`: indicá la ruta sin ellos"},
  };
  // Answers for an original-mode job without includes, where the snapshot's own paths are what
  // would be written. The second path is the restricted folder itself, which counts as lying
  // inside it.
  restic->onSnapshotPaths = [&](const std::string& id) {
    EXPECT_EQ(id, "abc123");
    return Result<std::vector<std::string>>(std::vector<std::string>{"/srv/datos", secret});
  };
  job.RestrictedPaths = {secret};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    job.Target = api::RestoreTarget{c.mode, c.target, ""};
    job.Include = c.include;
    // Earlier cases leave their restores and warnings behind, so this case is judged by the
    // difference.
    size_t before = restores(), warnings = logged(*fx.sink,
                                                  "restauración rechazada: escribiría en una carpeta "
                                                  "restringida")
                                               .size();
    // Notes whether the target was there before the run, since some refused targets, such as the
    // temporary directory, exist already. Original mode has no target folder to look for and
    // counts as existing.
    bool existed = c.mode != "directory" || fs::exists(c.target);
    auto out = run();
    if (c.text.empty()) {
      EXPECT_FALSE(out.Err) << out.Err.text();
      EXPECT_EQ(restores(), before + 1);
      continue;
    }
    EXPECT_EQ(out.Err.text(), c.text);
    EXPECT_EQ(restores(), before);
    if (!existed) {
      EXPECT_FALSE(fs::exists(c.target));
    }
    auto warned = logged(*fx.sink, "restauración rechazada: escribiría en una carpeta restringida");
    // The path with dot-dot is refused with another type of error, and then no restricted-folder
    // warning is expected.
    bool conflict = As<restrict ::Conflict>(out.Err) != nullptr;
    // An ASSERT, because back() below needs at least one entry.
    ASSERT_EQ(warned.size(), warnings + (conflict ? 1 : 0));
    if (conflict) {
      EXPECT_EQ(warned.back()["error"], c.text);
    }
  }
  // Only the mode without includes asked restic for the snapshot's paths.
  EXPECT_EQ(restic->calls("snapshot-paths").size(), 1u);
}

// An organisation that names a folder this server has no such path for
// believes it protected: the job says it is not.
TEST_F(Restore, RestrictedFoldersThatAreNoPathsHereAreNamed) {
  // Of the four entries one is an absolute path here and stays enforced. The other three, the
  // empty string among them, are reported in the order the job lists them, and the restore still
  // goes ahead.
  job.RestrictedPaths = {"C:\\Datos", tmp.dir("protegida"), "relativa", ""};
  // Skips run() to pass a logger that carries runId, which shows that the warning is written
  // through the caller's logger.
  ASSERT_FALSE(restore(fx.a, Context(), job, fx.a.Log.with({{"runId", "run1"}})).Err);
  std::vector<std::string> named;
  for (const auto& l : logged(*fx.sink, "carpeta restringida ignorada: no es una ruta absoluta de este servidor")) {
    EXPECT_EQ(l["runId"], "run1");
    named.push_back(l["folder"]);
  }
  EXPECT_EQ(named, (std::vector<std::string>{"C:\\Datos", "relativa", ""}));
  EXPECT_EQ(restores(), 1u);
}

// Without the snapshot's paths there is no telling whether the restore would enter a restricted
// folder, so it must not start. This holds even with no RestrictedPaths in the job.
TEST_F(Restore, SnapshotPathsThatCannotBeReadStopTheRestore) {
  job.Target = api::RestoreTarget{"original", "", ""};
  restic->onSnapshotPaths = [](const std::string&) {
    return Result<std::vector<std::string>>(fail(Error("restic ls: exit status 1: boom")));
  };
  EXPECT_EQ(run().Err.text(),
            "no se pudieron leer las rutas del snapshot para verificar las carpetas restringidas: restic ls: exit "
            "status 1: boom");
  // A repository that is gone stays recognisable through the wrapping.
  restic->onSnapshotPaths = [](const std::string&) {
    return Result<std::vector<std::string>>(fail(restic::errNoRepository));
  };
  Error gone = run().Err;
  EXPECT_EQ(gone.text(),
            "no se pudieron leer las rutas del snapshot para verificar las carpetas restringidas: el repositorio "
            "restic no existe");
  // Callers tell a missing repository apart by the error's identity, so adding context to the text
  // must not lose it.
  EXPECT_TRUE(Is(gone, restic::errNoRepository));
  EXPECT_EQ(restores(), 0u);
}

TEST_F(Restore, FreeSpaceIsCheckedAndShortVolumesStopUnlessAccepted) {
  // The first and third needs share a volume in the fake's answer: 3000 + 10 gives the 3010 bytes
  // required on /srv. 5 << 20 is 5 MB.
  job.RequiredSpace = {{"/srv/a", 3000}, {"/mnt/b", 5 << 20}, {"/srv/c", 10}};
  auto usage = [](std::string path, uint64_t free, int64_t required) {
    diskspace::Usage u;
    u.Path = std::move(path);
    u.TotalBytes = 1 << 30;
    u.FreeBytes = free;
    u.RequiredBytes = required;
    return u;
  };
  std::vector<diskspace::Need> seen;
  // Keeps the needs as they were passed, to show below that all three arrive separately; adding
  // them up per volume is left to the check.
  fx.disk->onCheck = [&](const std::vector<diskspace::Need>& needs) {
    seen = needs;
    return Result<std::vector<diskspace::Usage>>(
        std::vector<diskspace::Usage>{usage("/srv", 1536, 3010), usage("/mnt", 1 << 20, 5 << 20)});
  };
  // Sizes are divided by 1024 and shown with a decimal comma: 3010 / 1024 is 2,9 KB and 1536 /
  // 1024 is 1,5 KB. Both short volumes are named in one message, so the user learns of them
  // together.
  const std::string shortText =
      "Espacio insuficiente en /srv: hacen falta 2,9 KB, hay 1,5 KB libres; "
      "Espacio insuficiente en /mnt: hacen falta 5 MB, hay 1 MB libres";
  auto out = run();
  EXPECT_EQ(out.Err.text(), shortText);
  EXPECT_EQ(restores(), 0u);
  // The refusal comes before the target is made, so a restore that does not fit leaves no empty
  // folder behind.
  EXPECT_FALSE(fs::exists(job.Target->Path));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].Path, "/mnt/b");
  EXPECT_EQ(seen[1].Bytes, 5 << 20);
  auto volumes = logged(*fx.sink, "espacio libre del volumen de destino");
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0]["volume"], "/srv");
  EXPECT_EQ(volumes[0]["required"], 3010);
  EXPECT_EQ(volumes[0]["free"], 1536);
  EXPECT_EQ(volumes[0]["total"], 1 << 30);
  // The restore step is already announced when the space check refuses. This is read before the
  // next run adds its own steps.
  EXPECT_EQ(steps(), (std::vector<std::string>{"credentials", "restore"}));

  // The fake still reports both volumes as short; just the job's consent lets the restore through,
  // and the log records what was accepted.
  job.AcceptInsufficientSpace = true;
  ASSERT_FALSE(run().Err);
  EXPECT_EQ(restores(), 1u);
  auto accepted = logged(*fx.sink, "no alcanza el espacio libre, pero quien pidió la restauración aceptó el riesgo");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["volumes"][1], "Espacio insuficiente en /mnt: hacen falta 5 MB, hay 1 MB libres");

  // A check that cannot run does not stop the restore.
  job.AcceptInsufficientSpace = false;
  fx.disk->onCheck = [](const std::vector<diskspace::Need>&) {
    return Result<std::vector<diskspace::Usage>>(fail(Error("ningún ancestro de / existe")));
  };
  ASSERT_FALSE(run().Err);
  // One restore from the accepted run and one from this run; the refused one added none.
  EXPECT_EQ(restores(), 2u);
  auto unchecked = logged(*fx.sink, "no se pudo verificar el espacio libre: se restaura igual");
  ASSERT_EQ(unchecked.size(), 1u);
  EXPECT_EQ(unchecked[0]["error"], "ningún ancestro de / existe");
}

TEST_F(Restore, ATargetThatIsAFileIsRefused) {
  std::ofstream(tmp.file("archivo")) << "x";
  job.Target->Path = tmp.file("archivo");
  EXPECT_EQ(run().Err.text(),
            "no se pudo crear la carpeta destino: " + tmp.file("archivo") + " existe y no es una carpeta");
  // Here a file stands where a parent folder is needed. Just the start of the message is compared,
  // and the run() after << is evaluated only if the expectation fails.
  job.Target->Path = tmp.file("archivo/sub");
  EXPECT_TRUE(run().Err.text().starts_with("no se pudo crear la carpeta destino: ")) << run().Err.text();
  EXPECT_EQ(restores(), 0u);
}

// A warning is cut to 2000 characters, so 5000 x's come back as 2000. A partial result without
// warnings gets a general one, so the user is told why it is partial. A missing repository is
// reported by its name instead of restic's text, while other errors pass through unchanged.
TEST_F(Restore, ResultsOfTheRestoreCommand) {
  struct Case {
    std::string name;
    Result<restic::RestoreResult> answer;
    std::string result;  // the RunResult, or the error's text
  } cases[] = {
      {"partial with warnings", restic::RestoreResult{3, 30, true, {"uno", std::string(5000, 'x')}},
       R"({"status":"partial","bytesProcessed":30,"filesProcessed":3,"errors":["uno",")" + std::string(2000, 'x') +
           R"("]})"},
      {"partial without warnings", restic::RestoreResult{0, 0, true, {}},
       R"({"status":"partial","bytesProcessed":0,"filesProcessed":0,"errors":["restic no pudo restaurar algunos )"
       R"(archivos"]})"},
      {"repository gone", fail(restic::errNoRepository),
       "el repositorio agents/agt_viejo del snapshot ya no existe en el bucket"},
      {"other failure", fail(Error("restic restore: exit status 1: boom")), "restic restore: exit status 1: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restic->onRestore = [&](const Context&, const restic::RestoreRequest& req) {
      // Progress arrives before the answer and differs from it on purpose. A successful answer's
      // own totals win, as in 3 files and 30 bytes; after a failure these 5 files and 2048 bytes
      // are all that is known.
      req.OnProgress(restic::Progress{2048, 5, 9000, 9, false});
      return c.answer;
    };
    auto out = run();
    if (c.answer) {
      ASSERT_FALSE(out.Err);
      EXPECT_EQ(api::toJSON(out.Result), c.result);
      continue;
    }
    EXPECT_EQ(out.Err.text(), c.result);
    if (!Is(c.answer.error(), restic::errNoRepository)) {
      EXPECT_EQ(out.Result.BytesProcessed, 2048);  // the last progress seen
      EXPECT_EQ(out.Result.FilesProcessed, 5);
    }
    EXPECT_FALSE(fs::exists(fx.a.StateDir + "/restic-locks.json"));
  }
}

// Goes through execute(), so the test also covers choosing the handler by the job's Kind, the
// final report and the single result sent to the API.
TEST_F(Restore, RunsAsAJobKindAndReportsProgress) {
  VirtualClock clock;
  fx.useClock(clock);
  restic->onRestore = [&](const Context&, const restic::RestoreRequest& req) {
    req.OnProgress(restic::Progress{100, 1, 400, 4, false});
    clock.settle(1);  // the reporter waits for its interval
    // Comes after settle(1) so that the reporter is already waiting when time moves; the interval
    // then passes without a real delay.
    clock.advance(fx.a.ProgressInterval);
    // Keeps restic running until the third event is in: credentials, restore, then the progress.
    // Returning earlier could end the restore before the reporter had sent anything.
    EXPECT_TRUE(fx.api->waitFor("event", 3));
    return Result<restic::RestoreResult>(restic::RestoreResult{4, 400, false, {}});
  };
  fx.a.execute(Context(), job);
  auto results = fx.api->calls("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body["status"], "succeeded");
  auto evs = fx.api->calls("event");
  // At least four, since more progress events may follow; just the first two and the last have a
  // fixed place.
  ASSERT_GE(evs.size(), 4u);
  EXPECT_EQ(evs.front().body["step"], "credentials");
  EXPECT_EQ(evs[1].body["step"], "restore");
  EXPECT_EQ(evs.back().body["step"], "report");
  // Progress events carry the same step as the event that opens the restore, so the byte count is
  // what tells them apart.
  bool progress = false;
  for (const auto& e : evs)
    if (e.body.value("step", "") == "restore" && e.body.value("bytesProcessed", 0) == 100) progress = true;
  EXPECT_TRUE(progress);
  auto taken = logged(*fx.sink, "job de restauración tomado");
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0]["snapshotId"], "abc123");
  auto done = logged(*fx.sink, "restauración terminada");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["files"], 4);
}

TEST(RestorePlan, HeldNamesInResticsTextsBecomeTheNamesPeopleKnow) {
  restorePlan plan;
  // The first held name is a prefix of the second. Replacing it blindly would turn /proc/1/fd/70/x
  // into /srv/a0/x, so a name must match up to a slash or the end of the text, as in the last
  // mention below.
  plan.names = {{"/proc/1/fd/7", "/srv/a"}, {"/proc/1/fd/70", "/home/b"}};
  EXPECT_EQ(plan.known("open /proc/1/fd/70/x: denied; /proc/1/fd/7/y and /proc/1/fd/7"),
            "open /home/b/x: denied; /srv/a/y and /srv/a");
}

// Someone else's file, which no restore may change.
class Victim {
 public:
  explicit Victim(std::string path) : path_(std::move(path)) {
    // The stream is a temporary and closes at the end of the statement, so the file exists, with
    // its content, before it is handed to the other user.
    std::ofstream(path_) << "de otro usuario";
    ::chown(path_.c_str(), kNobody, kNobody);
    ::chmod(path_.c_str(), 0644);
  }
  // Looks at owner and mode because those are what would change if the 0700 meant for a new target
  // folder reached this file through a link. A file that has been removed is not intact either.
  bool intact() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && st.st_uid == kNobody && (st.st_mode & 07777) == 0644;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST_F(Restore, ALinkAtTheTargetIsRefusedAndWhatItLeadsToKeptAsItWas) {
  REQUIRE_LAB(localUserUnavailable());
  Victim victim(tmp.file("ajeno"));
  // Given 0755 below so that tightening the folder to 0700 through the link would show.
  const std::string other = tmp.dir("otra");
  ::chmod(other.c_str(), 0755);
  fs::create_symlink(victim.path(), tmp.file("a-un-archivo"));
  fs::create_symlink(tmp.file("no-existe"), tmp.file("colgante"));
  fs::create_directory_symlink(other, tmp.file("a-una-carpeta"));
  // The trailing slash makes the system follow the link at the end of the path, the second link
  // leads nowhere, and the third leads to a real folder. All are refused alike, with the target
  // named as the job wrote it.
  for (std::string target : {tmp.file("a-un-archivo/"), tmp.file("colgante"), tmp.file("a-una-carpeta")}) {
    SCOPED_TRACE(target);
    job.Target->Path = target;
    EXPECT_EQ(run().Err.text(), "no se pudo crear la carpeta destino: " + target + " existe y no es una carpeta");
  }
  EXPECT_TRUE(victim.intact());
  EXPECT_EQ(modeOf(other), 0755u);
  EXPECT_FALSE(fs::exists(tmp.file("no-existe")));
  EXPECT_EQ(restores(), 0u);
}

// A local user who may write where the target is to be made keeps putting a
// link to their own file there and taking it away: the agent never changes
// that file, however the attempts fall.
TEST_F(Restore, ALinkRacedInAtTheTargetNeverChangesWhatItLeadsTo) {
  REQUIRE_LAB(localUserUnavailable());
  ::chmod(tmp.path().c_str(), 0755);
  // The other user owns this folder, so creating and removing names in it works for them; the 0755
  // on the temporary directory lets them get this far.
  const std::string open = tmp.dir("abierta");
  ::chown(open.c_str(), kNobody, kNobody);
  Victim victim(tmp.file("ajeno"));
  const std::string target = open + "/destino";
  const char* to = victim.path().c_str();
  const char* at = target.c_str();
  // Declared after the strings it points into, so it is destroyed before them.
  LocalUserLoop racer([to, at] {
    ::symlink(to, at);
    ::unlink(at);
  });
  // Without a racing user the loop below would pass and prove nothing.
  ASSERT_TRUE(racer.running());
  constexpr int kAttempts = 250;
  int made = 0;
  for (int i = 0; i < kAttempts; ++i) {
    job.Target->Path = target;
    // Success leaves a real folder at the target. It is removed so the next attempt has to make it
    // again, which is the moment the race is about.
    if (!run().Err) {
      ++made;
      ::rmdir(at);
    }
    ASSERT_TRUE(victim.intact()) << "attempt " << i << " changed " << victim.path();
  }
  RecordProperty("attempts", kAttempts);
  // How many attempts succeed depends on timing, so the number is recorded for the reader and not
  // asserted.
  RecordProperty("made", made);
}

// A local user owns the folder u above the folder a that a restore writes
// below, so they may rename a and put a link to a restricted folder in its
// place; restic (here the fake, writing by the path it is given, as restic
// does) must still write only into the folder that was checked.
class RestoreAgainstALocalUser : public Restore {
 protected:
  // Ownership is what makes the scene work. The test creates u/a/docs first and then gives away
  // just u, so the other user can rename entries of u, such as a and atajo, but cannot write
  // inside a or in the restricted folder. REQUIRE_LAB comes first because chown and acting as that
  // user depend on the environment.
  void SetUp() override {
    REQUIRE_LAB(localUserUnavailable());
    ::chmod(tmp.path().c_str(), 0755);
    fs::create_directories(u + "/a/docs");
    std::ofstream(u + "/a/docs/informe.txt") << "original";
    ::chown(u.c_str(), kNobody, kNobody);
    fs::create_directories(secret);
    ::chmod(secret.c_str(), 0755);
    fs::create_directory_symlink(secret, u + "/atajo");
    job.RestrictedPaths = {secret};
    restic->onSnapshotPaths = [this](const std::string&) {
      return Result<std::vector<std::string>>(std::vector<std::string>{u + "/a/docs"});
    };
  }

  // Writes a file of the snapshot where restic would put it for this request.
  static void writeAsRestic(const restic::RestoreRequest& req, const std::string& path) {
    // Original mode writes to the path itself. Otherwise the path goes below the target, without
    // the leading Folder: with Folder u/a, the file u/a/docs/informe.txt lands at docs/informe.txt
    // under the target, while /srv/informe.txt without a Folder lands at srv/informe.txt.
    std::string at = req.Target.Mode == "original"
                         ? path
                         : joinPath(req.Target.Path, req.Folder.empty() ? path : path.substr(req.Folder.size()));
    // Follows whatever links are on the way at this moment, so a target that could be redirected
    // would show up in the restricted folder.
    fs::create_directories(fs::path(at).parent_path());
    std::ofstream(at) << "restaurado";
  }
  // What the restricted folder holds, but for nothing.
  std::vector<std::string> inSecret() const {
    std::vector<std::string> out;
    // Goes through every level, so a folder made on the way to a file counts as much as the file.
    for (const auto& e : fs::recursive_directory_iterator(secret)) out.push_back(e.path());
    return out;
  }
  // The target lies below a, the folder that gets swapped, and does not exist yet after SetUp.
  // Like originalJob(), this sets both Target and Include, so the two can follow each other on the
  // same job.
  void directoryJob() {
    job.Target = api::RestoreTarget{"directory", u + "/a/destino", ""};
    job.Include = {};
  }
  void originalJob() {
    job.Target = api::RestoreTarget{"original", "", ""};
    job.Include = {u + "/a/docs"};
  }

  // Just names at this point; SetUp creates the folders.
  const std::string u = tmp.file("u");
  const std::string secret = tmp.file("secreto");
};

TEST_F(RestoreAgainstALocalUser, AFolderSwappedForALinkOnceResticRunsChangesWhereNothingGoes) {
  const std::string a = u + "/a", moved = u + "/movida", link = u + "/atajo";
  // In the second case restic is expected to write relative to the held folder a, so
  // docs/informe.txt follows it to u/movida after the rename.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string file, lands;  // the snapshot's file and where it must land
  } cases[] = {
      {"into a folder", [&] { directoryJob(); }, "/srv/informe.txt", moved + "/destino/srv/informe.txt"},
      {"to the files' own places", [&] { originalJob(); }, a + "/docs/informe.txt", moved + "/docs/informe.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    restic->onRestore = [&](const Context&, const restic::RestoreRequest& req) {
      // The swap happens after the checks and before the write, the gap that holding the folder
      // has to cover. The result is 0 only if both renames worked; otherwise nothing was swapped
      // in and the case would prove nothing.
      EXPECT_EQ(asLocalUser([&] { return ::rename(a.c_str(), moved.c_str()) || ::rename(link.c_str(), a.c_str()); }),
                0);
      writeAsRestic(req, c.file);
      return Result<restic::RestoreResult>(restic::RestoreResult{1, 10, false, {}});
    };
    auto out = run();
    ASSERT_FALSE(out.Err) << out.Err.text();
    EXPECT_EQ(inSecret(), std::vector<std::string>{});
    // In the second case this file began as "original", so finding "restaurado" shows the write
    // arrived, not merely that a file is there.
    auto landed = readFile(c.lands);
    EXPECT_TRUE(landed && *landed == "restaurado") << c.lands;
    // Back as it was, for the next case.
    ASSERT_EQ(asLocalUser([&] { return ::rename(a.c_str(), link.c_str()) || ::rename(moved.c_str(), a.c_str()); }), 0);
  }
}

// The same user swaps the folder and the link over and over, atomically, so
// the restore meets either of them at every step: each attempt either writes
// into the real folder or is refused, and none writes under the restricted one.
TEST_F(RestoreAgainstALocalUser, AFolderSwappedOverAndOverNeverLetsAByteIntoARestrictedFolder) {
  const std::string a = u + "/a", link = u + "/atajo";
  // Tries the exchange twice: the second call undoes the first, so the probe leaves the tree as
  // SetUp made it.
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0 ||
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0)
    GTEST_SKIP() << "this file system cannot exchange names: " << std::strerror(errno);
  restic->onRestore = [&](const Context&, const restic::RestoreRequest& req) {
    // Picks a snapshot file that fits the run: one under a for the files' own places, or an
    // unrelated path that ends up below the target folder.
    writeAsRestic(req,
                  req.Target.Mode == "original" || !req.Folder.empty() ? a + "/docs/informe.txt" : "/x/informe.txt");
    return Result<restic::RestoreResult>(restic::RestoreResult{1, 10, false, {}});
  };
  const char* from = a.c_str();
  const char* to = link.c_str();
  LocalUserLoop swapper([from, to] { ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); });
  ASSERT_TRUE(swapper.running());
  constexpr int kAttempts = 250;
  struct Mode {
    std::string name;
    std::function<void()> arrange;
  } modes[] = {{"into a folder", [&] { directoryJob(); }}, {"to the files' own places", [&] { originalJob(); }}};
  for (const auto& [name, arrange] : modes) {
    SCOPED_TRACE(name);
    int written = 0, refused = 0;
    for (int i = 0; i < kAttempts; ++i) {
      arrange();
      auto out = run();
      (out.Err ? refused : written)++;
      // Checked after refused attempts too, since a refusal must not leave anything behind there
      // either.
      ASSERT_EQ(inSecret(), std::vector<std::string>{}) << "attempt " << i;
    }
    // The split between the two depends on timing, so it is recorded to show whether the race met
    // both the folder and the link.
    RecordProperty(name + ": written", written);
    RecordProperty(name + ": refused", refused);
  }
}

// Paths whose way only root can change go back from "/" in one run, as
// they always did; a path below a folder someone else can change comes back
// from the deepest folder above it, held, in a run of its own.
TEST_F(RestoreAgainstALocalUser, ToTheFilesOwnPlacesEachPathComesFromTheFolderHeldAboveIt) {
  const std::string mine = tmp.dir("srv/datos"), a = u + "/a";
  // What a run is compared by. The target path is left out because it is a held name that cannot
  // be known beforehand; it is checked inside the callback instead.
  struct Run {
    std::string mode, folder;
    std::vector<std::string> include;
    bool operator==(const Run&) const = default;
  };
  std::vector<Run> runs;
  restic->onRestore = [&](const Context&, const restic::RestoreRequest& req) {
    runs.push_back({req.Target.Mode, req.Folder, req.Include});
    EXPECT_EQ(req.Target.Overwrite, "always");
    if (req.Folder.empty()) return Result<restic::RestoreResult>(restic::RestoreResult{1, 10, false, {}});
    EXPECT_TRUE(fs::equivalent(req.Target.Path, req.Folder)) << req.Target.Path;
    // No slash is added before docs/x, so the expected a/docs/x relies on the run's target path
    // ending in one.
    return Result<restic::RestoreResult>(
        restic::RestoreResult{2, 20, true, {"no se pudo escribir " + req.Target.Path + "docs/x"}});
  };
  restic->onSnapshotPaths = [&](const std::string&) {
    return Result<std::vector<std::string>>(std::vector<std::string>{mine, a + "/docs"});
  };
  struct Case {
    std::string name;
    std::vector<std::string> include;
    std::vector<Run> want;
  } cases[] = {
      {"only root's folders", {mine + "/x", mine + "/*.txt"}, {{"original", "", {mine + "/x", mine + "/*.txt"}}}},
      {"and a folder of the user",
       {mine + "/x", a + "/docs", a + "/docs/*.txt"},
       {{"original", "", {mine + "/x"}}, {"directory", a, {"/docs", "/docs/*.txt"}}}},
      // All of the snapshot: each run takes what lies below its folder but not in another's.
      {"the snapshot's own paths", {}, {{"original", "", {tmp.file("srv")}}, {"directory", a, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runs.clear();
    originalJob();
    // Set after originalJob(), which replaces the whole target. The callback expects it in both
    // kinds of run.
    job.Target->Overwrite = "always";
    job.Include = c.include;
    auto out = run();
    ASSERT_FALSE(out.Err) << out.Err.text();
    EXPECT_EQ(runs, c.want);
    // With two runs the totals are 1 + 2 files and 10 + 20 bytes, and one partial run makes the
    // whole result partial.
    if (c.want.size() < 2) continue;
    // Totals over the runs; restic's texts name the folder as people know it.
    EXPECT_EQ(api::toJSON(out.Result),
              R"({"status":"partial","bytesProcessed":30,"filesProcessed":3,"errors":["no se pudo escribir )" + a +
                  R"(/docs/x"]})");
  }
}

// restic would make the missing folders above the path itself, in a folder
// where the user may have put a link just before.
TEST_F(RestoreAgainstALocalUser, APathWhoseFoldersAreMissingWhereOthersWriteIsRefused) {
  originalJob();
  // The deepest existing folder on this path is u, which belongs to the other user. The folder
  // nueva would have to be made there, so the message names it and suggests restoring into a
  // folder instead.
  job.Include = {u + "/nueva/docs"};
  EXPECT_EQ(run().Err.text(), "no se puede restaurar " + u + "/nueva/docs en su lugar: habría que crear " + u +
                                  "/nueva en " + u + ", donde pueden escribir otros usuarios; restaurá en una carpeta");
  EXPECT_EQ(restores(), 0u);
}

}  // namespace
}  // namespace velmora::agent
