#include "api/types.h"

#include <limits>
#include <sstream>
#include <type_traits>

#include "base/format.h"
#include "base/json.h"

namespace velmora::api {

const std::vector<std::string> MaintenanceOperations = {"prune",      "check",       "check-read-data", "restore-test",
                                                        "stats",      "snapshots",   "forget",          "unlock",
                                                        "check-full", "repair-index"};

std::vector<std::string> Capabilities() {
  std::vector<std::string> caps = {"maintenance",    "restore",     "upload-limit", "upload-limit-schedule",
                                   "download-limit", "compression", "cancel",       "database",
                                   "disk-space"};
  for (const auto& op : MaintenanceOperations) caps.push_back("maintenance:" + op);
  return caps;
}

namespace {

enum Omit { Always, OmitEmpty };

// Plain values and records as JSON.
Json value(const std::string& s) { return s; }
Json value(int v) { return v; }
Json value(int64_t v) { return v; }
Json value(uint64_t v) { return v; }
Json value(bool v) { return v; }
Json value(Time t) { return formatRFC3339(t); }
template <typename R>
requires requires(const R& r) { encode(r); }
Json value(const R& r) { return encode(r); }

template <typename T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else
    return false;
}

// Builds an object key by key, in the order of the calls.
class Writer {
 public:
  template <typename T>
  Writer& put(const char* key, const T& v, Omit omit = Always) {
    if (omit == OmitEmpty && isEmpty(v)) return *this;
    j_[key] = value(v);
    return *this;
  }
  // An optional value: left out when absent.
  template <typename T>
  Writer& opt(const char* key, const std::optional<T>& v) {
    if (v) j_[key] = value(*v);
    return *this;
  }
  // An optional value that is written as null when absent.
  template <typename T>
  Writer& orNull(const char* key, const std::optional<T>& v) {
    j_[key] = v ? value(*v) : Json(nullptr);
    return *this;
  }
  template <typename T>
  Writer& list(const char* key, const std::vector<T>& v, Omit omit = Always) {
    if (omit == OmitEmpty && v.empty()) return *this;
    Json a = Json::array();
    for (const auto& x : v) a.push_back(value(x));
    j_[key] = std::move(a);
    return *this;
  }
  // A list that is null when absent (or, with emptyWhenAbsent, []).
  template <typename T>
  Writer& list(const char* key, const List<T>& v, bool emptyWhenAbsent = false) {
    if (!v && !emptyWhenAbsent) {
      j_[key] = nullptr;
      return *this;
    }
    return list(key, v ? *v : std::vector<T>{});
  }
  // An optional list: left out when absent, written even when empty.
  template <typename T>
  Writer& optList(const char* key, const List<T>& v) {
    return v ? list(key, *v) : *this;
  }
  Writer& embed(const Json& other) {
    for (auto it = other.begin(); it != other.end(); ++it) j_[it.key()] = it.value();
    return *this;
  }
  Json done() { return std::move(j_); }

 private:
  Json j_ = Json::object();
};

const char* typeName(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Reads keys of one object; the first type error is kept and reported.
class Reader {
 public:
  Reader(const Json& j, Error& err) : j_(j), err_(err) {
    if (!j.is_object() && !j.is_null() && !err_) err_ = errorf("json: cannot unmarshal %s into an object", typeName(j));
  }

  template <typename T>
  Reader& get(const char* key, T& out) {
    if (const Json* v = find(key)) read(key, *v, out);
    return *this;
  }
  // null clears an optional value.
  template <typename T>
  Reader& get(const char* key, std::optional<T>& out) {
    auto it = j_.is_object() ? j_.find(key) : j_.end();
    if (it == j_.end()) return *this;
    if (it->is_null()) {
      out.reset();
      return *this;
    }
    T v{};
    if (read(key, *it, v)) out = std::move(v);
    return *this;
  }
  template <typename T>
  Reader& embedded(T& out) {
    if (!err_) err_ = decode(j_, out);
    return *this;
  }

 private:
  const Json* find(const char* key) {
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  bool mismatch(const char* key, const Json& v, const char* want) {
    if (!err_) err_ = errorf("json: cannot unmarshal %s into field %q of type %s", typeName(v), key, want);
    return false;
  }

  bool read(const char* key, const Json& v, std::string& out) {
    if (!v.is_string()) return mismatch(key, v, "string");
    out = v.get<std::string>();
    return true;
  }
  bool read(const char* key, const Json& v, bool& out) {
    if (!v.is_boolean()) return mismatch(key, v, "bool");
    out = v.get<bool>();
    return true;
  }
  template <typename N>
  requires std::is_integral_v<N>
  bool read(const char* key, const Json& v, N& out) {
    const char* want = std::is_same_v<N, int> ? "int" : std::is_unsigned_v<N> ? "uint64" : "int64";
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<N>::max())) return mismatch(key, v, want);
      out = static_cast<N>(u);
      return true;
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<N>::min()) ||
          (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<N>::max())))
        return mismatch(key, v, want);
      out = static_cast<N>(i);
      return true;
    }
    return mismatch(key, v, want);
  }
  bool read(const char* key, const Json& v, Time& out) {
    if (!v.is_string()) return mismatch(key, v, "time");
    auto t = parseRFC3339(v.get<std::string>());
    if (!t) {
      if (!err_) err_ = errorf("json: field %q: %w", key, t.error());
      return false;
    }
    out = *t;
    return true;
  }
  template <typename T>
  bool read(const char* key, const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return mismatch(key, v, "list");
    out.clear();
    for (const auto& item : v) {
      T x{};
      if (item.is_null()) {
        out.push_back(std::move(x));
        continue;
      }
      if (!read(key, item, x)) return false;
      out.push_back(std::move(x));
    }
    return true;
  }
  template <typename R>
  requires requires(const Json& j, R& r) { decode(j, r); }
  bool read(const char* key, const Json& v, R& out) {
    if (!v.is_object()) return mismatch(key, v, "object");
    Error e = decode(v, out);
    if (e && !err_) err_ = e;
    return !e;
  }

  const Json& j_;
  Error& err_;
};

}  // namespace

#define ENCODE(T) Json encode(const T& v)
#define DECODE(T) Error decode(const Json& j, T& v)

ENCODE(RegisterRequest) {
  return Writer()
      .put("registrationToken", v.RegistrationToken)
      .put("version", v.Version)
      .put("hostname", v.Hostname, OmitEmpty)
      .put("os", v.OS, OmitEmpty)
      .done();
}
DECODE(RegisterRequest) {
  Error err;
  Reader(j, err)
      .get("registrationToken", v.RegistrationToken)
      .get("version", v.Version)
      .get("hostname", v.Hostname)
      .get("os", v.OS);
  return err;
}

ENCODE(RegisterResponse) { return Writer().put("agentId", v.AgentID).put("name", v.Name).put("token", v.Token).done(); }
DECODE(RegisterResponse) {
  Error err;
  Reader(j, err).get("agentId", v.AgentID).get("name", v.Name).get("token", v.Token);
  return err;
}

ENCODE(Agent) { return Writer().put("id", v.ID).put("customerId", v.CustomerID).put("name", v.Name).done(); }
DECODE(Agent) {
  Error err;
  Reader(j, err).get("id", v.ID).get("customerId", v.CustomerID).get("name", v.Name);
  return err;
}

ENCODE(DumpTool) {
  return Writer().put("engine", v.Engine).put("bin", v.Bin).put("version", v.Version).put("path", v.Path).done();
}
DECODE(DumpTool) {
  Error err;
  Reader(j, err).get("engine", v.Engine).get("bin", v.Bin).get("version", v.Version).get("path", v.Path);
  return err;
}

ENCODE(Volume) {
  return Writer().put("path", v.Path).put("totalBytes", v.TotalBytes).put("freeBytes", v.FreeBytes).done();
}
DECODE(Volume) {
  Error err;
  Reader(j, err).get("path", v.Path).get("totalBytes", v.TotalBytes).get("freeBytes", v.FreeBytes);
  return err;
}

ENCODE(RemovedLocks) {
  return Writer().put("repository", v.Repository).put("locks", v.Locks).put("reason", v.Reason).done();
}
DECODE(RemovedLocks) {
  Error err;
  Reader(j, err).get("repository", v.Repository).get("locks", v.Locks).get("reason", v.Reason);
  return err;
}

ENCODE(Heartbeat) {
  return Writer()
      .put("version", v.Version)
      .put("hostname", v.Hostname, OmitEmpty)
      .put("os", v.OS, OmitEmpty)
      .put("osVersion", v.OSVersion, OmitEmpty)
      .put("resticVersion", v.ResticVersion, OmitEmpty)
      .list("capabilities", v.Capabilities, OmitEmpty)
      .put("downloadHost", v.DownloadHost, OmitEmpty)
      .put("runAsUser", v.RunAsUser, OmitEmpty)
      .put("runAsId", v.RunAsID, OmitEmpty)
      .opt("elevated", v.Elevated)
      .put("networkAccount", v.NetworkAccount, OmitEmpty)
      .put("runMode", v.RunMode, OmitEmpty)
      .list("dumpTools", v.DumpTools, OmitEmpty)
      .opt("toolsCheckedAt", v.ToolsCheckedAt)
      .list("volumes", v.Volumes, OmitEmpty)
      .list("removedLocks", v.RemovedLocks, OmitEmpty)
      .done();
}
DECODE(Heartbeat) {
  Error err;
  Reader(j, err)
      .get("version", v.Version)
      .get("hostname", v.Hostname)
      .get("os", v.OS)
      .get("osVersion", v.OSVersion)
      .get("resticVersion", v.ResticVersion)
      .get("capabilities", v.Capabilities)
      .get("downloadHost", v.DownloadHost)
      .get("runAsUser", v.RunAsUser)
      .get("runAsId", v.RunAsID)
      .get("elevated", v.Elevated)
      .get("networkAccount", v.NetworkAccount)
      .get("runMode", v.RunMode)
      .get("dumpTools", v.DumpTools)
      .get("toolsCheckedAt", v.ToolsCheckedAt)
      .get("volumes", v.Volumes)
      .get("removedLocks", v.RemovedLocks);
  return err;
}

ENCODE(HeartbeatResponse) {
  return Writer().list("cancelRunIds", v.CancelRunIDs).put("checkTools", v.CheckTools).done();
}
DECODE(HeartbeatResponse) {
  Error err;
  Reader(j, err).get("cancelRunIds", v.CancelRunIDs).get("checkTools", v.CheckTools);
  return err;
}

ENCODE(Connection) {
  return Writer()
      .put("engine", v.Engine, OmitEmpty)
      .put("host", v.Host, OmitEmpty)
      .put("port", v.Port, OmitEmpty)
      .put("username", v.Username, OmitEmpty)
      .put("password", v.Password, OmitEmpty)
      .put("ssl", v.SSL, OmitEmpty)
      .put("caCert", v.CACert, OmitEmpty)
      .done();
}
DECODE(Connection) {
  Error err;
  Reader(j, err)
      .get("engine", v.Engine)
      .get("host", v.Host)
      .get("port", v.Port)
      .get("username", v.Username)
      .get("password", v.Password)
      .get("ssl", v.SSL)
      .get("caCert", v.CACert);
  return err;
}

ENCODE(DatabaseSelection) { return Writer().put("mode", v.Mode).put("name", v.Name, OmitEmpty).done(); }
DECODE(DatabaseSelection) {
  Error err;
  Reader(j, err).get("mode", v.Mode).get("name", v.Name);
  return err;
}

ENCODE(AgeFilter) { return Writer().put("mode", v.Mode).put("days", v.Days).done(); }
DECODE(AgeFilter) {
  Error err;
  Reader(j, err).get("mode", v.Mode).get("days", v.Days);
  return err;
}

ENCODE(Retention) {
  return Writer()
      .put("keepLast", v.KeepLast)
      .put("keepDaily", v.KeepDaily)
      .put("keepWeekly", v.KeepWeekly)
      .put("keepMonthly", v.KeepMonthly)
      .done();
}
DECODE(Retention) {
  Error err;
  Reader(j, err)
      .get("keepLast", v.KeepLast)
      .get("keepDaily", v.KeepDaily)
      .get("keepWeekly", v.KeepWeekly)
      .get("keepMonthly", v.KeepMonthly);
  return err;
}

ENCODE(PolicyRetention) { return Writer().put("policyId", v.PolicyID).put("retention", v.Retention).done(); }
DECODE(PolicyRetention) {
  Error err;
  Reader(j, err).get("policyId", v.PolicyID).get("retention", v.Retention);
  return err;
}

ENCODE(UploadLimitWindow) {
  return Writer().list("days", v.Days).put("from", v.From).put("to", v.To).put("limitKiBps", v.LimitKiBps).done();
}
DECODE(UploadLimitWindow) {
  Error err;
  Reader(j, err).get("days", v.Days).get("from", v.From).get("to", v.To).get("limitKiBps", v.LimitKiBps);
  return err;
}

ENCODE(UploadLimitSchedule) {
  return Writer().put("timezone", v.Timezone).put("defaultKiBps", v.DefaultKiBps).list("windows", v.Windows).done();
}
DECODE(UploadLimitSchedule) {
  Error err;
  Reader(j, err).get("timezone", v.Timezone).get("defaultKiBps", v.DefaultKiBps).get("windows", v.Windows);
  return err;
}

ENCODE(RestoreTarget) {
  return Writer().put("mode", v.Mode).put("path", v.Path, OmitEmpty).put("overwrite", v.Overwrite, OmitEmpty).done();
}
DECODE(RestoreTarget) {
  Error err;
  Reader(j, err).get("mode", v.Mode).get("path", v.Path).get("overwrite", v.Overwrite);
  return err;
}

ENCODE(SpaceNeed) { return Writer().put("path", v.Path).put("bytes", v.Bytes).done(); }
DECODE(SpaceNeed) {
  Error err;
  Reader(j, err).get("path", v.Path).get("bytes", v.Bytes);
  return err;
}

ENCODE(RestoreTestPoint) {
  return Writer().put("policyId", v.PolicyID).put("resticSnapshotId", v.ResticSnapshotID).done();
}
DECODE(RestoreTestPoint) {
  Error err;
  Reader(j, err).get("policyId", v.PolicyID).get("resticSnapshotId", v.ResticSnapshotID);
  return err;
}

ENCODE(RestoreTest) {
  return Writer().put("files", v.Files).put("maxFileBytes", v.MaxFileBytes).list("snapshots", v.Snapshots).done();
}
DECODE(RestoreTest) {
  Error err;
  Reader(j, err).get("files", v.Files).get("maxFileBytes", v.MaxFileBytes).get("snapshots", v.Snapshots);
  return err;
}

ENCODE(Policy) {
  return Writer()
      .put("source", v.Source, OmitEmpty)
      .embed(encode(v.Connection))
      .opt("databases", v.Databases)
      .put("type", v.Type)
      .list("paths", v.Paths)
      .put("recursive", v.Recursive)
      .list("extensions", v.Extensions)
      .orNull("ageFilter", v.AgeFilter)
      .orNull("retention", v.Retention)
      .done();
}
DECODE(Policy) {
  Error err;
  Reader(j, err)
      .get("source", v.Source)
      .embedded(v.Connection)
      .get("databases", v.Databases)
      .get("type", v.Type)
      .get("paths", v.Paths)
      .get("recursive", v.Recursive)
      .get("extensions", v.Extensions)
      .get("ageFilter", v.AgeFilter)
      .get("retention", v.Retention);
  return err;
}

ENCODE(Job) {
  return Writer()
      .put("kind", v.Kind)
      .put("runId", v.RunID)
      .put("jobId", v.JobID)
      .put("policyId", v.PolicyID)
      .put("policy", v.Policy)
      .put("uploadLimitKiBps", v.UploadLimitKiBps, OmitEmpty)
      .put("uploadLimitSource", v.UploadLimitSource, OmitEmpty)
      .opt("uploadLimitSchedule", v.UploadLimitSchedule)
      .put("compression", v.Compression, OmitEmpty)
      .put("repository", v.Repository, OmitEmpty)
      .put("resticSnapshotId", v.ResticSnapshotID, OmitEmpty)
      .list("include", v.Include, OmitEmpty)
      .opt("target", v.Target)
      .put("downloadLimitKiBps", v.DownloadLimitKiBps, OmitEmpty)
      .list("requiredSpace", v.RequiredSpace, OmitEmpty)
      .put("acceptInsufficientSpace", v.AcceptInsufficientSpace, OmitEmpty)
      .list("restrictedPaths", v.RestrictedPaths, OmitEmpty)
      .put("operation", v.Operation, OmitEmpty)
      .opt("deadline", v.Deadline)
      .put("readDataSubset", v.ReadDataSubset, OmitEmpty)
      .opt("restoreTest", v.RestoreTest)
      .list("retention", v.Retention, OmitEmpty)
      .put("version", v.Version, OmitEmpty)
      .put("purge", v.Purge, OmitEmpty)
      .put("testId", v.TestID, OmitEmpty)
      .embed(encode(v.Connection))
      .done();
}
DECODE(Job) {
  Error err;
  Reader(j, err)
      .get("kind", v.Kind)
      .get("runId", v.RunID)
      .get("jobId", v.JobID)
      .get("policyId", v.PolicyID)
      .get("policy", v.Policy)
      .get("uploadLimitKiBps", v.UploadLimitKiBps)
      .get("uploadLimitSource", v.UploadLimitSource)
      .get("uploadLimitSchedule", v.UploadLimitSchedule)
      .get("compression", v.Compression)
      .get("repository", v.Repository)
      .get("resticSnapshotId", v.ResticSnapshotID)
      .get("include", v.Include)
      .get("target", v.Target)
      .get("downloadLimitKiBps", v.DownloadLimitKiBps)
      .get("requiredSpace", v.RequiredSpace)
      .get("acceptInsufficientSpace", v.AcceptInsufficientSpace)
      .get("restrictedPaths", v.RestrictedPaths)
      .get("operation", v.Operation)
      .get("deadline", v.Deadline)
      .get("readDataSubset", v.ReadDataSubset)
      .get("restoreTest", v.RestoreTest)
      .get("retention", v.Retention)
      .get("version", v.Version)
      .get("purge", v.Purge)
      .get("testId", v.TestID)
      .embedded(v.Connection);
  return err;
}

ENCODE(ClaimJobResponse) { return Writer().opt("job", v.Job).done(); }
DECODE(ClaimJobResponse) {
  Error err;
  Reader(j, err).get("job", v.Job);
  return err;
}

ENCODE(Credentials) {
  return Writer()
      .put("bucket", v.Bucket)
      .put("region", v.Region)
      .put("endpoint", v.Endpoint, OmitEmpty)
      .put("repositoryPassword", v.RepositoryPassword)
      .put("accessKeyId", v.AccessKeyID)
      .put("secretAccessKey", v.SecretAccessKey)
      .put("sessionToken", v.SessionToken)
      .put("expiresAt", v.ExpiresAt)
      .done();
}
DECODE(Credentials) {
  Error err;
  Reader(j, err)
      .get("bucket", v.Bucket)
      .get("region", v.Region)
      .get("endpoint", v.Endpoint)
      .get("repositoryPassword", v.RepositoryPassword)
      .get("accessKeyId", v.AccessKeyID)
      .get("secretAccessKey", v.SecretAccessKey)
      .get("sessionToken", v.SessionToken)
      .get("expiresAt", v.ExpiresAt);
  return err;
}

ENCODE(RunEvent) {
  return Writer()
      .put("step", v.Step)
      .opt("bytesProcessed", v.BytesProcessed)
      .opt("filesProcessed", v.FilesProcessed)
      .opt("totalBytes", v.TotalBytes)
      .opt("totalFiles", v.TotalFiles)
      .opt("bytesPerSecond", v.BytesPerSecond)
      .opt("secondsRemaining", v.SecondsRemaining)
      .opt("uploadLimitKiBps", v.UploadLimitKiBps)
      .opt("uploadLimitUntil", v.UploadLimitUntil)
      .opt("bytesUploaded", v.BytesUploaded)
      .opt("uploadBytesPerSecond", v.UploadBytesPerSecond)
      .done();
}
DECODE(RunEvent) {
  Error err;
  Reader(j, err)
      .get("step", v.Step)
      .get("bytesProcessed", v.BytesProcessed)
      .get("filesProcessed", v.FilesProcessed)
      .get("totalBytes", v.TotalBytes)
      .get("totalFiles", v.TotalFiles)
      .get("bytesPerSecond", v.BytesPerSecond)
      .get("secondsRemaining", v.SecondsRemaining)
      .get("uploadLimitKiBps", v.UploadLimitKiBps)
      .get("uploadLimitUntil", v.UploadLimitUntil)
      .get("bytesUploaded", v.BytesUploaded)
      .get("uploadBytesPerSecond", v.UploadBytesPerSecond);
  return err;
}

ENCODE(EventResponse) { return Writer().put("cancelRequested", v.CancelRequested).done(); }
DECODE(EventResponse) {
  Error err;
  Reader(j, err).get("cancelRequested", v.CancelRequested);
  return err;
}

ENCODE(RunChanges) {
  return Writer()
      .put("filesNew", v.FilesNew)
      .put("filesChanged", v.FilesChanged)
      .put("filesUnmodified", v.FilesUnmodified)
      .put("dirsNew", v.DirsNew)
      .put("dirsChanged", v.DirsChanged)
      .put("dirsUnmodified", v.DirsUnmodified)
      .put("dataAdded", v.DataAdded)
      .done();
}
DECODE(RunChanges) {
  Error err;
  Reader(j, err)
      .get("filesNew", v.FilesNew)
      .get("filesChanged", v.FilesChanged)
      .get("filesUnmodified", v.FilesUnmodified)
      .get("dirsNew", v.DirsNew)
      .get("dirsChanged", v.DirsChanged)
      .get("dirsUnmodified", v.DirsUnmodified)
      .get("dataAdded", v.DataAdded);
  return err;
}

ENCODE(Snapshot) {
  return Writer()
      .put("resticSnapshotId", v.ResticSnapshotID)
      .put("repository", v.Repository, OmitEmpty)
      .list("paths", v.Paths)
      .put("sizeBytes", v.SizeBytes)
      .put("fileCount", v.FileCount)
      .put("database", v.Database, OmitEmpty)
      .done();
}
DECODE(Snapshot) {
  Error err;
  Reader(j, err)
      .get("resticSnapshotId", v.ResticSnapshotID)
      .get("repository", v.Repository)
      .get("paths", v.Paths)
      .get("sizeBytes", v.SizeBytes)
      .get("fileCount", v.FileCount)
      .get("database", v.Database);
  return err;
}

ENCODE(RunResult) {
  return Writer()
      .put("status", v.Status)
      .opt("bytesProcessed", v.BytesProcessed)
      .opt("bytesAdded", v.BytesAdded)
      .opt("filesProcessed", v.FilesProcessed)
      .opt("changes", v.Changes)
      .opt("bytesFreed", v.BytesFreed)
      .opt("repositoryBytes", v.RepositoryBytes)
      .list("errors", v.Errors)
      .opt("snapshot", v.Snapshot)
      .list("snapshots", v.Snapshots, OmitEmpty)
      .list("forgottenSnapshotIds", v.ForgottenSnapshotIDs, OmitEmpty)
      .optList("repositorySnapshotIds", v.RepositorySnapshotIDs)
      .put("windowClosed", v.WindowClosed, OmitEmpty)
      .done();
}
DECODE(RunResult) {
  Error err;
  Reader(j, err)
      .get("status", v.Status)
      .get("bytesProcessed", v.BytesProcessed)
      .get("bytesAdded", v.BytesAdded)
      .get("filesProcessed", v.FilesProcessed)
      .get("changes", v.Changes)
      .get("bytesFreed", v.BytesFreed)
      .get("repositoryBytes", v.RepositoryBytes)
      .get("errors", v.Errors)
      .get("snapshot", v.Snapshot)
      .get("snapshots", v.Snapshots)
      .get("forgottenSnapshotIds", v.ForgottenSnapshotIDs)
      .get("repositorySnapshotIds", v.RepositorySnapshotIDs)
      .get("windowClosed", v.WindowClosed);
  return err;
}

ENCODE(ConnectionTestResult) {
  return Writer()
      .put("ok", v.OK)
      .put("serverVersion", v.ServerVersion, OmitEmpty)
      .list("databases", v.Databases, true)
      .put("databaseCount", v.DatabaseCount)
      .put("code", v.Code, OmitEmpty)
      .put("message", v.Message, OmitEmpty)
      .done();
}
DECODE(ConnectionTestResult) {
  Error err;
  Reader(j, err)
      .get("ok", v.OK)
      .get("serverVersion", v.ServerVersion)
      .get("databases", v.Databases)
      .get("databaseCount", v.DatabaseCount)
      .get("code", v.Code)
      .get("message", v.Message);
  return err;
}

ENCODE(BrowseRequest) {
  return Writer()
      .put("id", v.ID)
      .put("kind", v.Kind, OmitEmpty)
      .put("path", v.Path)
      .put("files", v.Files, OmitEmpty)
      .done();
}
DECODE(BrowseRequest) {
  Error err;
  Reader(j, err).get("id", v.ID).get("kind", v.Kind).get("path", v.Path).get("files", v.Files);
  return err;
}

ENCODE(BrowsePollResponse) { return Writer().opt("request", v.Request).done(); }
DECODE(BrowsePollResponse) {
  Error err;
  Reader(j, err).get("request", v.Request);
  return err;
}

ENCODE(BrowseEntry) {
  return Writer()
      .put("name", v.Name)
      .put("path", v.Path)
      .put("type", v.Type)
      .put("size", v.Size, OmitEmpty)
      .opt("mtime", v.ModTime)
      .put("target", v.Target, OmitEmpty)
      .list("flags", v.Flags, OmitEmpty)
      .opt("hasChildren", v.HasChildren)
      .done();
}
DECODE(BrowseEntry) {
  Error err;
  Reader(j, err)
      .get("name", v.Name)
      .get("path", v.Path)
      .get("type", v.Type)
      .get("size", v.Size)
      .get("mtime", v.ModTime)
      .get("target", v.Target)
      .get("flags", v.Flags)
      .get("hasChildren", v.HasChildren);
  return err;
}

ENCODE(BrowseError) { return Writer().put("code", v.Code).put("message", v.Message).done(); }
DECODE(BrowseError) {
  Error err;
  Reader(j, err).get("code", v.Code).get("message", v.Message);
  return err;
}

ENCODE(UserFolder) { return Writer().put("user", v.User).put("kind", v.Kind).put("path", v.Path).done(); }
DECODE(UserFolder) {
  Error err;
  Reader(j, err).get("user", v.User).get("kind", v.Kind).get("path", v.Path);
  return err;
}

ENCODE(BrowseListing) {
  return Writer()
      .put("path", v.Path)
      .list("entries", v.Entries, true)
      .put("truncated", v.Truncated)
      .opt("error", v.Error)
      .list("userFolders", v.UserFolders, OmitEmpty)
      .done();
}
DECODE(BrowseListing) {
  Error err;
  Reader(j, err)
      .get("path", v.Path)
      .get("entries", v.Entries)
      .get("truncated", v.Truncated)
      .get("error", v.Error)
      .get("userFolders", v.UserFolders);
  return err;
}

#undef ENCODE
#undef DECODE

namespace {

// The first JSON value of the text; what follows it is not looked at, as
// with a streaming decoder reading one value from an answer body.
Result<Json> firstValue(std::string_view text) {
  Json j;
  try {
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const std::exception& e) {
    std::string_view what = e.what();  // "[json.exception.parse_error.101] parse error at ..."
    if (what.starts_with("[json.exception.")) {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return fail(Error(std::string(what)));
  }
  return j;
}

}  // namespace

template <typename T>
Result<T> fromJSON(std::string_view text) {
  auto j = firstValue(text);
  if (!j) return fail(j.error());
  T v{};
  if (Error e = decode(*j, v)) return fail(e);
  return v;
}

#define INSTANTIATE(T) template Result<T> fromJSON<T>(std::string_view);
INSTANTIATE(RegisterRequest)
INSTANTIATE(RegisterResponse)
INSTANTIATE(Agent)
INSTANTIATE(Heartbeat)
INSTANTIATE(HeartbeatResponse)
INSTANTIATE(Job)
INSTANTIATE(Policy)
INSTANTIATE(ClaimJobResponse)
INSTANTIATE(Credentials)
INSTANTIATE(RunEvent)
INSTANTIATE(EventResponse)
INSTANTIATE(RunResult)
INSTANTIATE(ConnectionTestResult)
INSTANTIATE(BrowseRequest)
INSTANTIATE(BrowsePollResponse)
INSTANTIATE(BrowseListing)
#undef INSTANTIATE

}  // namespace velmora::api
