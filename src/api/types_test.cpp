/*
 * Pins the JSON form of the API records by comparing whole strings, so key order, left-out keys,
 * nulls and error wording are all fixed by the expected text. The first tests build or read a few
 * records by hand. After them, roundTrip takes a filled literal through decode and encode for
 * every record, and zeroValue checks the default record's text before handing the same text to
 * roundTrip. The last tests go through decoding failures, the handling of null and the capability
 * list. Each test builds its own records, so they can run in any order.
 */
#include "api/types.h"

#include <chrono>

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmora::api {
namespace {

using namespace std::chrono;

// Builds a UTC instant: sys_days counts days from the 1970 epoch and the smaller units are added
// to it. The ns argument is the fraction of a second in nanoseconds, so half a second is
// 500000000. Fractions below one second fit in a long even where it has 32 bits.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(RecordsTest, HeartbeatEncodesInOrderAndLeavesEmptyKeysOut) {
  Heartbeat hb;
  hb.Version = "v1.1.0";
  // Version has no omit rule, so it is the one key left when nothing else is set.
  EXPECT_EQ(toJSON(hb), R"({"version":"v1.1.0"})");

  hb.Hostname = "srv";
  hb.OS = "linux";
  hb.OSVersion = "Debian 12";
  hb.ResticVersion = "0.18.0";
  hb.Capabilities = {"cancel", "legacy"};
  hb.DownloadHost = "dl.example:8443";
  hb.RunAsUser = "root";
  hb.RunAsID = "0";
  // A present false must still be written. Elevated is optional, so what decides is whether it
  // holds a value, not whether that value is false.
  hb.Elevated = false;
  hb.RunMode = "manual";
  // The values are matched to fields by position. All four DumpTool fields are strings, so
  // reordering them in the struct would still compile but would put these values under the wrong
  // keys.
  hb.DumpTools = {{"postgresql", "pg_dump", "16.2", "/usr/bin/pg_dump"}};
  // The 500000000 ns come out as ".5" in the expected text: trailing zeros of the fraction are
  // dropped.
  hb.ToolsCheckedAt = at(2026, 12, 15, 10, 0, 0, 500000000);
  hb.Volumes = {{"/", 100, 40}};
  hb.RemovedLocks = {{"agents/a1", 2, "interrupted"}};
  // NetworkAccount was left unset, so elevated is followed directly by runMode here.
  EXPECT_EQ(
      toJSON(hb),
      R"({"version":"v1.1.0","hostname":"srv","os":"linux","osVersion":"Debian 12","resticVersion":"0.18.0",)"
      R"("capabilities":["cancel","legacy"],"downloadHost":"dl.example:8443","runAsUser":"root","runAsId":"0",)"
      R"("elevated":false,"runMode":"manual","dumpTools":[{"engine":"postgresql","bin":"pg_dump","version":"16.2",)"
      R"("path":"/usr/bin/pg_dump"}],"toolsCheckedAt":"2026-12-15T10:00:00.5Z","volumes":[{"path":"/",)"
      R"("totalBytes":100,"freeBytes":40}],"removedLocks":[{"repository":"agents/a1","locks":2,"reason":"interrupted"}]})");
}

TEST(RecordsTest, JobDecodesFromALiteralAndIgnoresUnknownKeys) {
  // The keys are deliberately not in encoding order, for example engine comes after port, because
  // decoding must find keys by name. The nested "unknown" object has to be skipped whole. Both
  // host and port appear twice, once inside policy and once at the top level.
  auto job = fromJSON<Job>(R"({
    "kind": "backup", "runId": "r/1", "jobId": "j1", "policyId": "p1", "unknown": {"x": [1, 2]},
    "policy": {"type": "files", "paths": ["/srv", "/etc"], "recursive": true, "extensions": [" .PDF"],
               "ageFilter": {"mode": "older_than", "days": 30}, "retention": null,
               "host": "policy-db", "port": 5432, "databases": {"mode": "all"}},
    "uploadLimitKiBps": 512, "uploadLimitSchedule": {"timezone": "Europe/Madrid", "defaultKiBps": 100,
      "windows": [{"days": [1, 2], "from": "08:00", "to": "18:00", "limitKiBps": 50}]},
    "target": {"mode": "folder", "path": "/tmp/r"}, "requiredSpace": [{"path": "/", "bytes": 5000000000}],
    "deadline": "2026-12-15T05:00:00-03:00", "retention": [{"policyId": "p1", "retention": {"keepLast": 3}}],
    "restoreTest": {"files": 5, "maxFileBytes": 1048576, "snapshots": [{"policyId": "p1", "resticSnapshotId": "ab"}]},
    "host": "job-db", "port": 3306, "engine": "mysql", "password": "secreto", "testId": "t1"
  })");
  // This must be an ASSERT: the checks below dereference job, which holds no record if decoding
  // failed. The message prints the decoder's own error.
  ASSERT_TRUE(job) << job.error().text();
  EXPECT_EQ(job->Kind, "backup");
  EXPECT_EQ(job->RunID, "r/1");
  EXPECT_EQ(job->Policy.Type, "files");
  EXPECT_EQ(job->Policy.Paths, (std::vector<std::string>{"/srv", "/etc"}));
  EXPECT_TRUE(job->Policy.Recursive);
  ASSERT_TRUE(job->Policy.AgeFilter);
  EXPECT_EQ(job->Policy.AgeFilter->Days, 30);
  // The literal holds an explicit null here, which reads as absent.
  EXPECT_FALSE(job->Policy.Retention);
  // The embedded connection: top-level keys fill the job's, policy keys the policy's.
  EXPECT_EQ(job->Connection.Host, "job-db");
  EXPECT_EQ(job->Connection.Port, 3306);
  EXPECT_EQ(job->Connection.Engine, "mysql");
  // The same key name ends up in two different records. The nesting level alone decides which one,
  // so neither connection may overwrite the other.
  EXPECT_EQ(job->Policy.Connection.Host, "policy-db");
  EXPECT_EQ(job->Policy.Connection.Port, 5432);
  ASSERT_TRUE(job->Policy.Databases);
  EXPECT_EQ(job->Policy.Databases->Mode, "all");
  EXPECT_EQ(job->UploadLimitKiBps, 512);
  ASSERT_TRUE(job->UploadLimitSchedule && job->UploadLimitSchedule->Windows);
  EXPECT_EQ((*job->UploadLimitSchedule->Windows)[0].Days, (std::vector<int>{1, 2}));
  EXPECT_EQ(job->Target->Path, "/tmp/r");
  // 5000000000 is above 4294967295, the largest 32-bit unsigned value, so this fails if Bytes is
  // ever narrowed to 32 bits.
  EXPECT_EQ(job->RequiredSpace[0].Bytes, 5000000000);
  // The offset is applied when reading: 05:00 at -03:00 is 08:00 UTC.
  EXPECT_EQ(job->Deadline, at(2026, 12, 15, 8, 0, 0));
  EXPECT_EQ(job->Retention[0].Retention.KeepLast, 3);
  EXPECT_EQ(job->RestoreTest->Snapshots->at(0).ResticSnapshotID, "ab");
  EXPECT_EQ(job->TestID, "t1");

  // What the job encodes to reads back the same.
  auto again = fromJSON<Job>(toJSON(*job));
  // The comparison that follows is on text because the records declare no equality operator.
  ASSERT_TRUE(again);
  EXPECT_EQ(toJSON(*again), toJSON(*job));
}

TEST(RecordsTest, PolicyWritesNullsForAbsentValues) {
  // Shows the two treatments of an absent optional side by side: ageFilter and retention are
  // written as null, while databases disappears. The connection keys disappear too, since each of
  // them is omitted when empty.
  EXPECT_EQ(toJSON(Policy{}),
            R"({"type":"","paths":null,"recursive":false,"extensions":null,"ageFilter":null,"retention":null})");
}

TEST(RecordsTest, RunResultErrorsNullOrEmpty) {
  RunResult r;
  r.Status = "succeeded";
  // Errors is a list without an omit rule, so absent becomes null, whereas the absent counters and
  // the absent snapshot lose their keys.
  EXPECT_EQ(toJSON(r), R"({"status":"succeeded","errors":null})");
  // An empty list that is present differs from an absent one, so the output changes from null to
  // [].
  r.Errors = std::vector<std::string>{};
  EXPECT_EQ(toJSON(r), R"({"status":"succeeded","errors":[]})");
  r.BytesAdded = 0;
  // Seven different values, so two keys swapped in the encoder would show up in the text.
  r.Changes = RunChanges{1, 2, 3, 4, 5, 6, 7};
  // The final empty string is Database, which is omitted when empty and so is missing from the
  // expected snapshot.
  r.Snapshot = Snapshot{"abc", "agents/a1", std::vector<std::string>{"/srv"}, 10, 2, ""};
  r.ForgottenSnapshotIDs = {"old"};
  // Present but empty, so it must be written as []. ForgottenSnapshotIDs is a plain vector with
  // the omit rule and would lose its key when empty.
  r.RepositorySnapshotIDs = std::vector<std::string>{};
  r.WindowClosed = true;
  EXPECT_EQ(
      toJSON(r),
      R"({"status":"succeeded","bytesAdded":0,"changes":{"filesNew":1,"filesChanged":2,"filesUnmodified":3,)"
      R"("dirsNew":4,"dirsChanged":5,"dirsUnmodified":6,"dataAdded":7},"errors":[],)"
      R"("snapshot":{"resticSnapshotId":"abc","repository":"agents/a1","paths":["/srv"],"sizeBytes":10,"fileCount":2},)"
      R"("forgottenSnapshotIds":["old"],"repositorySnapshotIds":[],"windowClosed":true})");
}

TEST(RecordsTest, RunEventKeepsPresentZeros) {
  RunEvent e;
  e.Step = "backup";
  EXPECT_EQ(toJSON(e), R"({"step":"backup"})");
  // Zero is a real measurement here. The optional tells "nothing processed yet" apart from "not
  // reported", so the key must stay even though the value is 0.
  e.BytesProcessed = 0;
  e.UploadLimitKiBps = 0;
  e.UploadLimitUntil = at(2026, 12, 15, 18, 0, 0);
  EXPECT_EQ(toJSON(e),
            R"({"step":"backup","bytesProcessed":0,"uploadLimitKiBps":0,"uploadLimitUntil":"2026-12-15T18:00:00Z"})");
}

TEST(RecordsTest, ListsThatAreNeverNull) {
  // Databases is an absent List in this default record, yet it is written as [] and not null.
  // Entries in the next check follows the same exception.
  EXPECT_EQ(toJSON(ConnectionTestResult{}), R"({"ok":false,"databases":[],"databaseCount":0})");
  EXPECT_EQ(toJSON(BrowseListing{}), R"({"path":"","entries":[],"truncated":false})");
}

TEST(RecordsTest, SmallRecordsDecode) {
  // An explicit null and a missing key must both mean that there is no job. This line covers the
  // null, and the "{}" check below covers the missing key.
  auto claim = fromJSON<ClaimJobResponse>(R"({"job":null})");
  ASSERT_TRUE(claim);
  EXPECT_FALSE(claim->Job);
  EXPECT_FALSE(fromJSON<ClaimJobResponse>("{}")->Job);

  auto creds = fromJSON<Credentials>(
      R"({"bucket":"b","region":"r","repositoryPassword":"pw","accessKeyId":"AK","secretAccessKey":"SK",)"
      R"("sessionToken":"ST","expiresAt":"2026-12-15T11:00:00.25+01:00"})");
  ASSERT_TRUE(creds);
  // 11:00:00.25 at +01:00 is 10:00:00.25 UTC, and the .25 is 250000000 ns.
  EXPECT_EQ(creds->ExpiresAt, at(2026, 12, 15, 10, 0, 0, 250000000));
  EXPECT_EQ(creds->Endpoint, "");

  auto hb = fromJSON<HeartbeatResponse>(R"({"cancelRunIds":["r1","r2"],"checkTools":true,"extra":1})");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->CancelRunIDs, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(hb->CheckTools);

  auto browse = fromJSON<BrowsePollResponse>(R"({"request":{"id":"b1","path":"C:\\","files":true}})");
  ASSERT_TRUE(browse && browse->Request);
  // In the raw literal the two backslashes are a JSON escape, and here they are a C++ escape. Both
  // stand for the single backslash of a drive root.
  EXPECT_EQ(browse->Request->Path, "C:\\");
  EXPECT_TRUE(browse->Request->Files);
}

TEST(RecordsTest, BadAnswersAreErrorsNotCrashes) {
  // Each row is read as a Job. 4294967296 is 2^32, which would turn into 0 if it were cut down to
  // 32 bits, so it has to be refused. A wrong type deep inside is reported under the innermost
  // key: the bad list in policy is named "paths", without its parent.
  struct Case {
    const char* json;
    // A null pointer means that only the failure matters and its wording is left open.
    const char* want;
  } cases[] = {
      {R"({"runId":5})", "json: cannot unmarshal number into field \"runId\" of type string"},
      {R"({"uploadLimitKiBps":4294967296})",
       "json: cannot unmarshal number into field \"uploadLimitKiBps\" of type int"},
      {R"({"uploadLimitKiBps":1.5})", "json: cannot unmarshal number into field \"uploadLimitKiBps\" of type int"},
      {R"({"policy":[]})", "json: cannot unmarshal array into field \"policy\" of type object"},
      {R"({"policy":{"paths":"x"}})", "json: cannot unmarshal string into field \"paths\" of type list"},
      {R"({"deadline":"mañana"})", nullptr},
      {R"([])", "json: cannot unmarshal array into an object"},
      {"", nullptr},
      {"{", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto job = fromJSON<Job>(c.json);
    // A failed ASSERT returns from the whole test, so the remaining rows would not run. It is
    // needed because job.error() is read next.
    ASSERT_FALSE(job);
    if (c.want) {
      EXPECT_EQ(job.error().text(), c.want);
    }
  }
}

// Decodes the literal with an unknown key added (nested, to be skipped whole)
// and encodes it back: the same text proves both directions and the key order.
template <typename T>
void roundTrip(const std::string& literal) {
  // The checks below have the same line numbers for every record type, so the trace is what tells
  // which literal failed.
  SCOPED_TRACE(literal);
  auto j = parseOrderedJson(literal);
  // ASSERT returns from this helper only. The calling test goes on with its next record.
  ASSERT_TRUE(j) << j.error().text();
  Json withUnknown = Json::object();
  // Added before the real keys, so the decoder meets it first and must carry on past it. The
  // braces follow the JSON library's rule that a list of pairs starting with a string is an
  // object, which gives {"nested":[1,"x",null]}.
  withUnknown["zzUnknown"] = Json{{"nested", {1, "x", nullptr}}};
  for (auto it = j->begin(); it != j->end(); ++it) withUnknown[it.key()] = it.value();
  T v{};
  Error err = decode(withUnknown, v);
  ASSERT_FALSE(err) << err.text();
  // The literal must be written exactly as toJSON prints it, compact and in encoding order. Stray
  // spaces or a moved key fail here even when the data is right.
  EXPECT_EQ(toJSON(v), literal);
}

TEST(RecordsTest, EveryRecordRoundTripsThroughALiteral) {
  roundTrip<RegisterRequest>(R"({"registrationToken":"vle_x","version":"v1.1.0","hostname":"srv","os":"linux"})");
  roundTrip<RegisterResponse>(R"({"agentId":"a1","name":"srv","token":"vla_x"})");
  roundTrip<Agent>(R"({"id":"a1","customerId":"c1","name":"srv"})");
  roundTrip<DumpTool>(R"({"engine":"mysql","bin":"mysqldump","version":"8.0.36","path":"/usr/bin/mysqldump"})");
  // 18446744073709551615 is 2^64 - 1, the largest uint64_t. It would not survive a detour through
  // a signed 64-bit integer or a double.
  roundTrip<Volume>(R"({"path":"/","totalBytes":18446744073709551615,"freeBytes":1})");
  roundTrip<RemovedLocks>(R"({"repository":"agents/a1","locks":3,"reason":"cancelled"})");
  // The nine-digit fraction checks that times keep full nanosecond precision in both directions.
  roundTrip<Heartbeat>(
      R"({"version":"v1.1.0","hostname":"h","os":"linux","osVersion":"Debian 12","resticVersion":"0.18.0",)"
      R"("capabilities":["cancel"],"downloadHost":"dl:8443","runAsUser":"root","runAsId":"0","elevated":true,)"
      R"("networkAccount":"D\\H$","runMode":"service","dumpTools":[{"engine":"e","bin":"b","version":"v","path":"p"}],)"
      R"("toolsCheckedAt":"2026-12-15T10:00:00.123456789Z","volumes":[{"path":"/","totalBytes":2,"freeBytes":1}],)"
      R"("removedLocks":[{"repository":"r","locks":1,"reason":"interrupted"}]})");
  roundTrip<HeartbeatResponse>(R"({"cancelRunIds":["r1","r2"],"checkTools":true})");
  roundTrip<Connection>(
      R"({"engine":"postgresql","host":"db","port":5432,"username":"u","password":"p","ssl":"require","caCert":"PEM"})");
  roundTrip<DatabaseSelection>(R"({"mode":"one","name":"ventas"})");
  roundTrip<AgeFilter>(R"({"mode":"newer_than","days":7})");
  roundTrip<Retention>(R"({"keepLast":1,"keepDaily":2,"keepWeekly":3,"keepMonthly":4})");
  roundTrip<PolicyRetention>(
      R"({"policyId":"p1","retention":{"keepLast":1,"keepDaily":0,"keepWeekly":0,"keepMonthly":0}})");
  roundTrip<UploadLimitWindow>(R"({"days":[0,6],"from":"08:00","to":"18:30","limitKiBps":256})");
  // The window inside is a default one, so its days are null while the list around it is present.
  roundTrip<UploadLimitSchedule>(
      R"({"timezone":"America/Montevideo","defaultKiBps":0,"windows":[{"days":null,"from":"","to":"","limitKiBps":0}]})");
  roundTrip<RestoreTarget>(R"({"mode":"folder","path":"/tmp/r","overwrite":"if-newer"})");
  // A negative value shows that Bytes is read and written as signed.
  roundTrip<SpaceNeed>(R"({"path":"/srv","bytes":-1})");
  roundTrip<RestoreTestPoint>(R"({"policyId":"p1","resticSnapshotId":"abc"})");
  roundTrip<RestoreTest>(R"({"files":5,"maxFileBytes":1048576,"snapshots":[{"policyId":"p","resticSnapshotId":"s"}]})");
  // The connection keys stand between source and databases, not in an object of their own. Only
  // the three that are set appear.
  roundTrip<Policy>(
      R"({"source":"database","engine":"mysql","host":"db","port":3306,"databases":{"mode":"all"},"type":"full",)"
      R"("paths":["/srv"],"recursive":true,"extensions":[".pdf"],"ageFilter":{"mode":"older_than","days":30},)"
      R"("retention":{"keepLast":7,"keepDaily":0,"keepWeekly":0,"keepMonthly":0}})");
  // In a Job the connection keys come last, after testId. The nested policy is empty but still
  // written, with its nulls in place.
  roundTrip<Job>(
      R"({"kind":"restore","runId":"r1","jobId":"j1","policyId":"p1","policy":{"type":"","paths":null,"recursive":false,)"
      R"("extensions":null,"ageFilter":null,"retention":null},"uploadLimitKiBps":100,"uploadLimitSource":"policy",)"
      R"("uploadLimitSchedule":{"timezone":"UTC","defaultKiBps":5,"windows":null},"compression":"max",)"
      R"("repository":"agents/a1","resticSnapshotId":"s1","include":["/srv/a"],"target":{"mode":"original"},)"
      R"("downloadLimitKiBps":200,"requiredSpace":[{"path":"/srv","bytes":10}],"acceptInsufficientSpace":true,)"
      R"("restrictedPaths":["/etc"],"operation":"prune","deadline":"2026-12-15T05:00:00Z","readDataSubset":"10%",)"
      R"("restoreTest":{"files":1,"maxFileBytes":2,"snapshots":null},"retention":[{"policyId":"p1","retention":)"
      R"({"keepLast":1,"keepDaily":0,"keepWeekly":0,"keepMonthly":0}}],"version":"v1.2.0","purge":true,"testId":"t1",)"
      R"("engine":"mariadb","host":"db","port":3306,"username":"root","password":"pw","ssl":"disable","caCert":"PEM"})");
  // The job is present although all its values are empty. Presence alone decides whether the key
  // is written, not the content.
  roundTrip<ClaimJobResponse>(
      R"({"job":{"kind":"","runId":"","jobId":"","policyId":"","policy":{"type":"","paths":null,"recursive":false,)"
      R"("extensions":null,"ageFilter":null,"retention":null}}})");
  roundTrip<Credentials>(
      R"({"bucket":"b","region":"r","endpoint":"https://s3","repositoryPassword":"pw","accessKeyId":"AK",)"
      R"("secretAccessKey":"SK","sessionToken":"ST","expiresAt":"2026-12-15T10:00:00Z"})");
  // The counters are numbered 1 to 9 so that a mix-up between two of these similar fields changes
  // the text.
  roundTrip<RunEvent>(
      R"({"step":"backup","bytesProcessed":1,"filesProcessed":2,"totalBytes":3,"totalFiles":4,"bytesPerSecond":5,)"
      R"("secondsRemaining":6,"uploadLimitKiBps":7,"uploadLimitUntil":"2026-12-15T10:00:00.5Z","bytesUploaded":8,)"
      R"("uploadBytesPerSecond":9})");
  roundTrip<EventResponse>(R"({"cancelRequested":true})");
  roundTrip<RunChanges>(
      R"({"filesNew":1,"filesChanged":2,"filesUnmodified":3,"dirsNew":4,"dirsChanged":5,"dirsUnmodified":6,"dataAdded":7})");
  roundTrip<Snapshot>(
      R"({"resticSnapshotId":"s","repository":"agents/a1","paths":["/"],"sizeBytes":1,"fileCount":2,"database":"ventas"})");
  // The single snapshot has null paths and the one in the list has empty paths. Decoding must keep
  // the two states apart, or the encoded text would no longer match.
  roundTrip<RunResult>(
      R"({"status":"partial","bytesProcessed":1,"bytesAdded":2,"filesProcessed":3,"changes":{"filesNew":0,)"
      R"("filesChanged":0,"filesUnmodified":0,"dirsNew":0,"dirsChanged":0,"dirsUnmodified":0,"dataAdded":0},)"
      R"("bytesFreed":4,"repositoryBytes":5,"errors":["e"],"snapshot":{"resticSnapshotId":"s","paths":null,)"
      R"("sizeBytes":0,"fileCount":0},"snapshots":[{"resticSnapshotId":"d","paths":[],"sizeBytes":0,"fileCount":0,)"
      R"("database":"x"}],"forgottenSnapshotIds":["f"],"repositorySnapshotIds":["s","d"],"windowClosed":true})");
  roundTrip<ConnectionTestResult>(
      R"({"ok":true,"serverVersion":"8.0","databases":["a"],"databaseCount":1,"code":"auth","message":"m"})");
  roundTrip<BrowseRequest>(R"({"id":"b1","kind":"user-folders","path":"/home","files":true})");
  roundTrip<BrowsePollResponse>(R"({"request":{"id":"b1","path":"/"}})");
  // ModTime travels as "mtime", so the key does not follow the field name. HasChildren is false
  // yet written, because it is optional and present.
  roundTrip<BrowseEntry>(
      R"({"name":"a","path":"/a","type":"link","size":5,"mtime":"2026-12-15T10:00:00Z","target":"/b",)"
      R"("flags":["hidden"],"hasChildren":false})");
  roundTrip<BrowseError>(R"({"code":"denied","message":"sin permiso"})");
  roundTrip<UserFolder>(R"({"user":"ana","kind":"documents","path":"/home/ana/Documentos"})");
  roundTrip<BrowseListing>(R"({"path":"/","entries":[{"name":"a","path":"/a","type":"dir"}],"truncated":true,)"
                           R"("error":{"code":"c","message":"m"},"userFolders":[{"user":"u","kind":"k","path":"p"}]})");
}

// A default record encodes to the literal (every omit, null and [] rule at
// once) and the literal decodes back to the same record.
template <typename T>
void zeroValue(const std::string& literal) {
  SCOPED_TRACE(literal);
  // EXPECT lets the round trip below run even when the default text is wrong, so both results are
  // reported.
  EXPECT_EQ(toJSON(T{}), literal);
  roundTrip<T>(literal);
}

TEST(RecordsTest, EveryRecordsZeroValueFollowsItsRules) {
  // Shared because a Job contains a default Policy, and both expectations must agree on its text.
  const std::string policy =
      R"({"type":"","paths":null,"recursive":false,"extensions":null,"ageFilter":null,"retention":null})";
  const std::string retention = R"({"keepLast":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0})";
  zeroValue<RegisterRequest>(R"({"registrationToken":"","version":""})");
  zeroValue<RegisterResponse>(R"({"agentId":"","name":"","token":""})");
  zeroValue<Agent>(R"({"id":"","customerId":"","name":""})");
  zeroValue<DumpTool>(R"({"engine":"","bin":"","version":"","path":""})");
  zeroValue<Volume>(R"({"path":"","totalBytes":0,"freeBytes":0})");
  zeroValue<RemovedLocks>(R"({"repository":"","locks":0,"reason":""})");
  zeroValue<Heartbeat>(R"({"version":""})");
  // CancelRunIDs is a plain vector without an omit rule. It has no absent state, so it gives []
  // and not null.
  zeroValue<HeartbeatResponse>(R"({"cancelRunIds":[],"checkTools":false})");
  // Every connection key is omitted when empty, and for Port that means 0. This is why an unset
  // connection leaves no trace in the Job or Policy around it.
  zeroValue<Connection>("{}");
  zeroValue<DatabaseSelection>(R"({"mode":""})");
  zeroValue<AgeFilter>(R"({"mode":"","days":0})");
  zeroValue<Retention>(retention);
  zeroValue<PolicyRetention>(R"({"policyId":"","retention":)" + retention + "}");
  zeroValue<UploadLimitWindow>(R"({"days":null,"from":"","to":"","limitKiBps":0})");
  zeroValue<UploadLimitSchedule>(R"({"timezone":"","defaultKiBps":0,"windows":null})");
  zeroValue<RestoreTarget>(R"({"mode":""})");
  zeroValue<SpaceNeed>(R"({"path":"","bytes":0})");
  zeroValue<RestoreTestPoint>(R"({"policyId":"","resticSnapshotId":""})");
  zeroValue<RestoreTest>(R"({"files":0,"maxFileBytes":0,"snapshots":null})");
  zeroValue<Policy>(policy);
  // Policy is a plain member, not an optional, so its key stays even when everything in it is at
  // its default.
  zeroValue<Job>(R"({"kind":"","runId":"","jobId":"","policyId":"","policy":)" + policy + "}");
  zeroValue<ClaimJobResponse>("{}");
  // ExpiresAt is neither optional nor omitted, so a zero time is written as the 1970 epoch.
  // Endpoint is the one key left out.
  zeroValue<Credentials>(
      R"({"bucket":"","region":"","repositoryPassword":"","accessKeyId":"","secretAccessKey":"","sessionToken":"",)"
      R"("expiresAt":"1970-01-01T00:00:00Z"})");
  zeroValue<RunEvent>(R"({"step":""})");
  zeroValue<EventResponse>(R"({"cancelRequested":false})");
  zeroValue<RunChanges>(
      R"({"filesNew":0,"filesChanged":0,"filesUnmodified":0,"dirsNew":0,"dirsChanged":0,"dirsUnmodified":0,"dataAdded":0})");
  zeroValue<Snapshot>(R"({"resticSnapshotId":"","paths":null,"sizeBytes":0,"fileCount":0})");
  // Errors and RepositorySnapshotIDs have the same type and are both absent here, but only the
  // first is written as null.
  zeroValue<RunResult>(R"({"status":"","errors":null})");
  zeroValue<ConnectionTestResult>(R"({"ok":false,"databases":[],"databaseCount":0})");
  zeroValue<BrowseRequest>(R"({"id":"","path":""})");
  zeroValue<BrowsePollResponse>("{}");
  zeroValue<BrowseEntry>(R"({"name":"","path":"","type":""})");
  zeroValue<BrowseError>(R"({"code":"","message":""})");
  zeroValue<UserFolder>(R"({"user":"","kind":"","path":""})");
  zeroValue<BrowseListing>(R"({"path":"","entries":[],"truncated":false})");
}

// Reduces a decoding attempt to its error text, or to an empty string on success. Every
// instantiation has the same signature whatever the record, so the table below can hold them as
// plain function pointers.
template <typename T>
std::string decodeError(std::string_view text) {
  auto v = fromJSON<T>(text);
  return v ? "" : v.error().text();
}

TEST(RecordsTest, DecodingChecksEveryKindOfValue) {
  // The number rows sit right at the limits. 9223372036854775808 is 2^63, one above the int64
  // maximum, and is refused, while its negative is the minimum and is accepted. -2147483649 is one
  // below the 32-bit minimum.
  struct Case {
    // A document that is just null decodes without error, whereas the earlier test shows that []
    // is refused.
    const char* json;
    std::string (*decode)(std::string_view);
    const char* want;  // "" when it decodes
  } cases[] = {
      {"null", decodeError<Job>, ""},
      {R"({"volumes":[{"path":"/","totalBytes":-1}]})", decodeError<Heartbeat>,
       "json: cannot unmarshal number into field \"totalBytes\" of type uint64"},
      {R"({"bytesAdded":9223372036854775808})", decodeError<RunResult>,
       "json: cannot unmarshal number into field \"bytesAdded\" of type int64"},
      {R"({"bytesAdded":-9223372036854775808})", decodeError<RunResult>, ""},
      {R"({"days":[1,-2147483649]})", decodeError<UploadLimitWindow>,
       "json: cannot unmarshal number into field \"days\" of type int"},
      {R"({"checkTools":"yes"})", decodeError<HeartbeatResponse>,
       "json: cannot unmarshal string into field \"checkTools\" of type bool"},
      {R"({"elevated":1})", decodeError<Heartbeat>,
       "json: cannot unmarshal number into field \"elevated\" of type bool"},
      {R"({"expiresAt":5})", decodeError<Credentials>,
       "json: cannot unmarshal number into field \"expiresAt\" of type time"},
      {R"({"mtime":"ayer"})", decodeError<BrowseEntry>,
       "json: field \"mtime\": parsing time \"ayer\" as RFC 3339: invalid syntax"},
      {R"({"include":["/a",1]})", decodeError<Job>,
       "json: cannot unmarshal number into field \"include\" of type string"},
      {R"({"request":"b1"})", decodeError<BrowsePollResponse>,
       "json: cannot unmarshal string into field \"request\" of type object"},
      {R"({"entries":[{"name":"a"},7]})", decodeError<BrowseListing>,
       "json: cannot unmarshal number into field \"entries\" of type object"},
      {R"({"port":"5432"})", decodeError<Job>, "json: cannot unmarshal string into field \"port\" of type int"},
      {R"({"policy":{"port":true}})", decodeError<Job>, "json: cannot unmarshal bool into field \"port\" of type int"},
      {R"({"policy":{"retention":{"keepLast":"x"}}})", decodeError<Job>,
       "json: cannot unmarshal string into field \"keepLast\" of type int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // For a bad list element the message names the list's key but the element's type: the 1 in
    // include is reported as field "include" of type string.
    EXPECT_EQ(c.decode(c.json), c.want);
  }
  // Values built in code rather than parsed hold positive numbers as signed.
  Job job;
  // This gives 4294967296 again, now stored as signed, so the range check has to work for both
  // number forms. The shift starts from an int64_t because shifting a 32-bit int by 32 is
  // undefined.
  EXPECT_EQ(decode(Json{{"uploadLimitKiBps", int64_t{1} << 32}}, job).text(),
            "json: cannot unmarshal number into field \"uploadLimitKiBps\" of type int");
}

TEST(RecordsTest, NullLeavesPlainValuesAndClearsOptionalOnes) {
  // The record is filled beforehand so that a value left alone can be told from one that was
  // reset.
  Job job;
  job.Kind = "backup";
  job.Deadline = at(2026, 12, 15, 5, 0, 0);
  job.Policy.Paths = std::vector<std::string>{"/srv"};
  job.Policy.Type = "full";
  job.Connection.Port = 5432;
  auto j = parseOrderedJson(
      R"({"kind":null,"deadline":null,"include":["/a",null],"policy":{"paths":null,"recursive":true},"port":null})");
  ASSERT_TRUE(j);
  // Calls decode directly because fromJSON returns a new record and could not show what happens to
  // existing values.
  Error err = decode(*j, job);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(job.Kind, "backup");
  EXPECT_FALSE(job.Deadline);
  // A null element still takes its place in the list. It leaves a new string untouched, hence the
  // empty second entry.
  EXPECT_EQ(job.Include, (std::vector<std::string>{"/a", ""}));
  EXPECT_FALSE(job.Policy.Paths);
  EXPECT_EQ(job.Policy.Type, "full");  // a nested record is filled, not replaced
  EXPECT_TRUE(job.Policy.Recursive);
  // The top-level null port belongs to the job's embedded connection and, like kind, leaves the
  // plain value as it was.
  EXPECT_EQ(job.Connection.Port, 5432);
}

TEST(RecordsTest, Capabilities) {
  auto caps = Capabilities();
  // Stops here on a wrong size, since the indexed checks below need these elements to exist.
  // Together they fix the order at four positions, so adding or moving a capability means updating
  // the count and possibly the indexes.
  ASSERT_EQ(caps.size(), 19u);
  EXPECT_EQ(caps.front(), "maintenance");
  EXPECT_EQ(caps[7], "database");
  EXPECT_EQ(caps[9], "maintenance:prune");
  EXPECT_EQ(caps.back(), "maintenance:repair-index");
}

}  // namespace
}  // namespace velmora::api
