// The records exchanged with the management API. Each encodes to a JSON object
// with its keys in a fixed order and follows three rules: "omit" keys are left
// out when empty, optional values (std::optional) are left out when absent,
// and lists that are neither are written as null when absent.
// On reading, unknown keys are ignored and missing keys leave zero values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace velmora::api {

template <typename T>
using List = std::optional<std::vector<T>>;  // null when absent

struct RegisterRequest {
  std::string RegistrationToken;
  std::string Version;
  std::string Hostname;  // omit
  std::string OS;        // omit
};

struct RegisterResponse {
  std::string AgentID;
  std::string Name;
  std::string Token;
};

struct Agent {
  std::string ID;
  std::string CustomerID;
  std::string Name;
};

struct DumpTool {
  std::string Engine;
  std::string Bin;
  std::string Version;
  std::string Path;
};

struct Volume {
  std::string Path;
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
};

struct RemovedLocks {
  std::string Repository;
  int Locks = 0;
  std::string Reason;
};

struct Heartbeat {
  std::string Version;
  std::string Hostname;                         // omit
  std::string OS;                               // omit
  std::string OSVersion;                        // omit
  std::string ResticVersion;                    // omit
  std::vector<std::string> Capabilities;        // omit
  std::string DownloadHost;                     // omit
  std::string RunAsUser;                        // omit
  std::string RunAsID;                          // omit
  std::optional<bool> Elevated;                 // opt
  std::string NetworkAccount;                   // omit
  std::string RunMode;                          // omit
  std::vector<DumpTool> DumpTools;              // omit
  std::optional<Time> ToolsCheckedAt;           // opt
  std::vector<Volume> Volumes;                  // omit
  std::vector<api::RemovedLocks> RemovedLocks;  // omit
};

struct HeartbeatResponse {
  std::vector<std::string> CancelRunIDs;
  bool CheckTools = false;
};

// Embedded in Job and Policy: its keys stand in the enclosing object. All omit.
struct Connection {
  std::string Engine;
  std::string Host;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string SSL;
  std::string CACert;
};

struct DatabaseSelection {
  std::string Mode;
  std::string Name;  // omit
};

struct AgeFilter {
  std::string Mode;
  int Days = 0;
};

struct Retention {
  int KeepLast = 0;
  int KeepDaily = 0;
  int KeepWeekly = 0;
  int KeepMonthly = 0;
};

struct PolicyRetention {
  std::string PolicyID;
  api::Retention Retention;
};

struct UploadLimitWindow {
  List<int> Days;
  std::string From;
  std::string To;
  int LimitKiBps = 0;
};

struct UploadLimitSchedule {
  std::string Timezone;
  int DefaultKiBps = 0;
  List<UploadLimitWindow> Windows;
};

struct RestoreTarget {
  std::string Mode;
  std::string Path;       // omit
  std::string Overwrite;  // omit
};

struct SpaceNeed {
  std::string Path;
  int64_t Bytes = 0;
};

struct RestoreTestPoint {
  std::string PolicyID;
  std::string ResticSnapshotID;
};

struct RestoreTest {
  int Files = 0;
  int64_t MaxFileBytes = 0;
  List<RestoreTestPoint> Snapshots;
};

struct Policy {
  std::string Source;  // omit
  api::Connection Connection;
  std::optional<DatabaseSelection> Databases;  // opt, omit
  std::string Type;
  List<std::string> Paths;
  bool Recursive = false;
  List<std::string> Extensions;
  std::optional<api::AgeFilter> AgeFilter;  // null when absent
  std::optional<api::Retention> Retention;  // null when absent
};

struct Job {
  std::string Kind;
  std::string RunID;
  std::string JobID;
  std::string PolicyID;
  api::Policy Policy;
  int UploadLimitKiBps = 0;                                     // omit
  std::string UploadLimitSource;                                // omit
  std::optional<api::UploadLimitSchedule> UploadLimitSchedule;  // opt
  std::string Compression;                                      // omit
  std::string Repository;                                       // omit
  std::string ResticSnapshotID;                                 // omit
  std::vector<std::string> Include;                             // omit
  std::optional<RestoreTarget> Target;                          // opt
  int DownloadLimitKiBps = 0;                                   // omit
  std::vector<SpaceNeed> RequiredSpace;                         // omit
  bool AcceptInsufficientSpace = false;                         // omit
  std::vector<std::string> RestrictedPaths;                     // omit
  std::string Operation;                                        // omit
  std::optional<Time> Deadline;                                 // opt
  std::string ReadDataSubset;                                   // omit
  std::optional<api::RestoreTest> RestoreTest;                  // opt
  std::vector<PolicyRetention> Retention;                       // omit
  std::string Version;                                          // omit
  bool Purge = false;                                           // omit
  std::string TestID;                                           // omit
  api::Connection Connection;                                   // embedded
};

struct ClaimJobResponse {
  std::optional<api::Job> Job;
};

struct Credentials {
  std::string Bucket;
  std::string Region;
  std::string Endpoint;  // omit
  std::string RepositoryPassword;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  Time ExpiresAt{};
};

struct RunEvent {
  std::string Step;
  std::optional<int64_t> BytesProcessed;
  std::optional<int64_t> FilesProcessed;
  std::optional<int64_t> TotalBytes;
  std::optional<int64_t> TotalFiles;
  std::optional<int64_t> BytesPerSecond;
  std::optional<int64_t> SecondsRemaining;
  std::optional<int> UploadLimitKiBps;
  std::optional<Time> UploadLimitUntil;
  std::optional<int64_t> BytesUploaded;
  std::optional<int64_t> UploadBytesPerSecond;
};

struct EventResponse {
  bool CancelRequested = false;
};

struct RunChanges {
  int64_t FilesNew = 0;
  int64_t FilesChanged = 0;
  int64_t FilesUnmodified = 0;
  int64_t DirsNew = 0;
  int64_t DirsChanged = 0;
  int64_t DirsUnmodified = 0;
  int64_t DataAdded = 0;  // before compression
};

struct Snapshot {
  std::string ResticSnapshotID;
  std::string Repository;  // omit
  List<std::string> Paths;
  int64_t SizeBytes = 0;
  int64_t FileCount = 0;
  std::string Database;  // omit
};

struct RunResult {
  std::string Status;
  std::optional<int64_t> BytesProcessed;
  std::optional<int64_t> BytesAdded;
  std::optional<int64_t> FilesProcessed;
  std::optional<RunChanges> Changes;
  std::optional<int64_t> BytesFreed;
  std::optional<int64_t> RepositoryBytes;
  List<std::string> Errors;
  std::optional<api::Snapshot> Snapshot;
  std::vector<api::Snapshot> Snapshots;           // omit
  std::vector<std::string> ForgottenSnapshotIDs;  // omit
  List<std::string> RepositorySnapshotIDs;        // opt: present (maybe empty) when listed
  bool WindowClosed = false;                      // omit
};

struct ConnectionTestResult {
  bool OK = false;
  std::string ServerVersion;    // omit
  List<std::string> Databases;  // written as [] when absent
  int DatabaseCount = 0;
  std::string Code;     // omit
  std::string Message;  // omit
};

struct BrowseRequest {
  std::string ID;
  std::string Kind;  // omit
  std::string Path;
  bool Files = false;  // omit
};

struct BrowsePollResponse {
  std::optional<BrowseRequest> Request;
};

struct BrowseEntry {
  std::string Name;
  std::string Path;
  std::string Type;
  int64_t Size = 0;                 // omit
  std::optional<Time> ModTime;      // opt
  std::string Target;               // omit
  std::vector<std::string> Flags;   // omit
  std::optional<bool> HasChildren;  // opt
};

struct BrowseError {
  std::string Code;
  std::string Message;
};

struct UserFolder {
  std::string User;
  std::string Kind;
  std::string Path;
};

struct BrowseListing {
  std::string Path;
  List<BrowseEntry> Entries;  // written as [] when absent
  bool Truncated = false;
  std::optional<BrowseError> Error;     // opt
  std::vector<UserFolder> UserFolders;  // omit
};

// Maintenance operations, in the order the agent declares them.
extern const std::vector<std::string> MaintenanceOperations;
// The fixed capability list: job kinds and features, then "maintenance:<op>".
std::vector<std::string> Capabilities();

// encode(record) -> JSON object; decode(json, record) fills the record.
#define VELMORA_API_RECORD(T) \
  Json encode(const T& v);    \
  Error decode(const Json& j, T& v);
VELMORA_API_RECORD(RegisterRequest)
VELMORA_API_RECORD(RegisterResponse)
VELMORA_API_RECORD(Agent)
VELMORA_API_RECORD(DumpTool)
VELMORA_API_RECORD(Volume)
VELMORA_API_RECORD(RemovedLocks)
VELMORA_API_RECORD(Heartbeat)
VELMORA_API_RECORD(HeartbeatResponse)
VELMORA_API_RECORD(Connection)
VELMORA_API_RECORD(DatabaseSelection)
VELMORA_API_RECORD(AgeFilter)
VELMORA_API_RECORD(Retention)
VELMORA_API_RECORD(PolicyRetention)
VELMORA_API_RECORD(UploadLimitWindow)
VELMORA_API_RECORD(UploadLimitSchedule)
VELMORA_API_RECORD(RestoreTarget)
VELMORA_API_RECORD(SpaceNeed)
VELMORA_API_RECORD(RestoreTestPoint)
VELMORA_API_RECORD(RestoreTest)
VELMORA_API_RECORD(Policy)
VELMORA_API_RECORD(Job)
VELMORA_API_RECORD(ClaimJobResponse)
VELMORA_API_RECORD(Credentials)
VELMORA_API_RECORD(RunEvent)
VELMORA_API_RECORD(EventResponse)
VELMORA_API_RECORD(RunChanges)
VELMORA_API_RECORD(Snapshot)
VELMORA_API_RECORD(RunResult)
VELMORA_API_RECORD(ConnectionTestResult)
VELMORA_API_RECORD(BrowseRequest)
VELMORA_API_RECORD(BrowsePollResponse)
VELMORA_API_RECORD(BrowseEntry)
VELMORA_API_RECORD(BrowseError)
VELMORA_API_RECORD(UserFolder)
VELMORA_API_RECORD(BrowseListing)
#undef VELMORA_API_RECORD

// The record's JSON text (compact, as sent).
template <typename T>
std::string toJSON(const T& v) {
  return encode(v).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Decodes the first JSON value of the text into a record.
template <typename T>
Result<T> fromJSON(std::string_view text);

}  // namespace velmora::api
