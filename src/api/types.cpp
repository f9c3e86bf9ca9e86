/*
 * Converts the API records to and from JSON, using one description for both directions. A fields
 * overload lists a record's keys and is run with a Writer, which builds an object by the writing
 * rules, or with a Reader, which ignores the rules, fills the record and keeps the first error.
 * The encode and decode functions generated by RECORD wrap these two passes, and nested records
 * call back into them. fromJSON parses one value from a text and decodes it into a fresh record. A
 * new record therefore needs both a fields overload and a RECORD line.
 */
#include "api/types.h"

#include <concepts>
#include <limits>
#include <sstream>
#include <type_traits>

#include "base/format.h"
#include "base/json.h"

namespace velmora::api {
namespace {

// The record T, const when it is being written.
template <typename R, typename T>
concept Is = std::same_as<std::remove_const_t<R>, T>;

// Each record's keys in the order they are written, with the writing rule:
//   put      always written
//   omit     left out when empty: "", 0, false or an empty list
//   opt      an optional value, left out when absent (written even when zero)
//   orNull   an optional value or list, written as null when absent
//   orEmpty  an optional list, written as [] when absent
//   embed    a sub-record whose keys stand in this object
// Reading needs no rule: a missing key or a null leaves a value as it is, and
// a null clears an optional one.

void fields(auto& v, Is<RegisterRequest> auto& r) {
  v.put("registrationToken", r.RegistrationToken);
  v.put("version", r.Version);
  v.omit("hostname", r.Hostname);
  v.omit("os", r.OS);
}

void fields(auto& v, Is<RegisterResponse> auto& r) {
  v.put("agentId", r.AgentID);
  v.put("name", r.Name);
  v.put("token", r.Token);
}

void fields(auto& v, Is<Agent> auto& r) {
  v.put("id", r.ID);
  v.put("customerId", r.CustomerID);
  v.put("name", r.Name);
}

void fields(auto& v, Is<DumpTool> auto& r) {
  v.put("engine", r.Engine);
  v.put("bin", r.Bin);
  v.put("version", r.Version);
  v.put("path", r.Path);
}

void fields(auto& v, Is<Volume> auto& r) {
  v.put("path", r.Path);
  v.put("totalBytes", r.TotalBytes);
  v.put("freeBytes", r.FreeBytes);
}

void fields(auto& v, Is<RemovedLocks> auto& r) {
  v.put("repository", r.Repository);
  v.put("locks", r.Locks);
  v.put("reason", r.Reason);
}

void fields(auto& v, Is<Heartbeat> auto& r) {
  v.put("version", r.Version);
  v.omit("hostname", r.Hostname);
  v.omit("os", r.OS);
  v.omit("osVersion", r.OSVersion);
  v.omit("resticVersion", r.ResticVersion);
  v.omit("capabilities", r.Capabilities);
  v.omit("downloadHost", r.DownloadHost);
  v.omit("runAsUser", r.RunAsUser);
  v.omit("runAsId", r.RunAsID);
  // opt rather than omit: a known false is sent, and only an unset value is left out.
  v.opt("elevated", r.Elevated);
  v.omit("networkAccount", r.NetworkAccount);
  v.omit("runMode", r.RunMode);
  v.omit("dumpTools", r.DumpTools);
  v.opt("toolsCheckedAt", r.ToolsCheckedAt);
  v.omit("volumes", r.Volumes);
  v.omit("removedLocks", r.RemovedLocks);
}

void fields(auto& v, Is<HeartbeatResponse> auto& r) {
  v.put("cancelRunIds", r.CancelRunIDs);
  v.put("checkTools", r.CheckTools);
}

void fields(auto& v, Is<Connection> auto& r) {
  v.omit("engine", r.Engine);
  v.omit("host", r.Host);
  v.omit("port", r.Port);
  v.omit("username", r.Username);
  v.omit("password", r.Password);
  v.omit("ssl", r.SSL);
  v.omit("caCert", r.CACert);
}

void fields(auto& v, Is<DatabaseSelection> auto& r) {
  v.put("mode", r.Mode);
  v.omit("name", r.Name);
}

void fields(auto& v, Is<AgeFilter> auto& r) {
  v.put("mode", r.Mode);
  v.put("days", r.Days);
}

void fields(auto& v, Is<Retention> auto& r) {
  // Zeros are written too, so the other side sees all four counts rather than having to assume a
  // default.
  v.put("keepLast", r.KeepLast);
  v.put("keepDaily", r.KeepDaily);
  v.put("keepWeekly", r.KeepWeekly);
  v.put("keepMonthly", r.KeepMonthly);
}

void fields(auto& v, Is<PolicyRetention> auto& r) {
  v.put("policyId", r.PolicyID);
  v.put("retention", r.Retention);
}

void fields(auto& v, Is<UploadLimitWindow> auto& r) {
  // Keeps an absent list apart from an empty one in both directions: absent is null, empty is [].
  v.orNull("days", r.Days);
  v.put("from", r.From);
  v.put("to", r.To);
  v.put("limitKiBps", r.LimitKiBps);
}

void fields(auto& v, Is<UploadLimitSchedule> auto& r) {
  v.put("timezone", r.Timezone);
  v.put("defaultKiBps", r.DefaultKiBps);
  v.orNull("windows", r.Windows);
}

void fields(auto& v, Is<RestoreTarget> auto& r) {
  v.put("mode", r.Mode);
  v.omit("path", r.Path);
  v.omit("overwrite", r.Overwrite);
}

void fields(auto& v, Is<SpaceNeed> auto& r) {
  v.put("path", r.Path);
  v.put("bytes", r.Bytes);
}

void fields(auto& v, Is<RestoreTestPoint> auto& r) {
  v.put("policyId", r.PolicyID);
  v.put("resticSnapshotId", r.ResticSnapshotID);
}

void fields(auto& v, Is<RestoreTest> auto& r) {
  v.put("files", r.Files);
  v.put("maxFileBytes", r.MaxFileBytes);
  v.orNull("snapshots", r.Snapshots);
}

void fields(auto& v, Is<Policy> auto& r) {
  v.omit("source", r.Source);
  // The connection's keys stand beside the policy's own, not under a key of their own. A name used
  // in both records would collide: the later write would replace the earlier one.
  v.embed(r.Connection);
  v.opt("databases", r.Databases);
  v.put("type", r.Type);
  v.orNull("paths", r.Paths);
  v.put("recursive", r.Recursive);
  v.orNull("extensions", r.Extensions);
  v.orNull("ageFilter", r.AgeFilter);
  v.orNull("retention", r.Retention);
}

void fields(auto& v, Is<Job> auto& r) {
  v.put("kind", r.Kind);
  v.put("runId", r.RunID);
  v.put("jobId", r.JobID);
  v.put("policyId", r.PolicyID);
  v.put("policy", r.Policy);
  v.omit("uploadLimitKiBps", r.UploadLimitKiBps);
  v.omit("uploadLimitSource", r.UploadLimitSource);
  v.opt("uploadLimitSchedule", r.UploadLimitSchedule);
  v.omit("compression", r.Compression);
  v.omit("repository", r.Repository);
  v.omit("resticSnapshotId", r.ResticSnapshotID);
  v.omit("include", r.Include);
  v.opt("target", r.Target);
  v.omit("downloadLimitKiBps", r.DownloadLimitKiBps);
  v.omit("requiredSpace", r.RequiredSpace);
  v.omit("acceptInsufficientSpace", r.AcceptInsufficientSpace);
  v.omit("restrictedPaths", r.RestrictedPaths);
  v.omit("operation", r.Operation);
  v.opt("deadline", r.Deadline);
  v.omit("readDataSubset", r.ReadDataSubset);
  v.opt("restoreTest", r.RestoreTest);
  v.omit("retention", r.Retention);
  v.omit("version", r.Version);
  v.omit("purge", r.Purge);
  v.omit("testId", r.TestID);
  // These keys stand at the top level of the job and are separate from the connection keys inside
  // "policy".
  v.embed(r.Connection);
}

// A missing "job" and a null one both read as no job.
void fields(auto& v, Is<ClaimJobResponse> auto& r) { v.opt("job", r.Job); }

void fields(auto& v, Is<Credentials> auto& r) {
  v.put("bucket", r.Bucket);
  v.put("region", r.Region);
  v.omit("endpoint", r.Endpoint);
  v.put("repositoryPassword", r.RepositoryPassword);
  v.put("accessKeyId", r.AccessKeyID);
  v.put("secretAccessKey", r.SecretAccessKey);
  v.put("sessionToken", r.SessionToken);
  v.put("expiresAt", r.ExpiresAt);
}

void fields(auto& v, Is<RunEvent> auto& r) {
  v.put("step", r.Step);
  // The figures are optional so that a measured 0 is sent while an unknown one is left out; omit
  // would drop both.
  v.opt("bytesProcessed", r.BytesProcessed);
  v.opt("filesProcessed", r.FilesProcessed);
  v.opt("totalBytes", r.TotalBytes);
  v.opt("totalFiles", r.TotalFiles);
  v.opt("bytesPerSecond", r.BytesPerSecond);
  v.opt("secondsRemaining", r.SecondsRemaining);
  v.opt("uploadLimitKiBps", r.UploadLimitKiBps);
  v.opt("uploadLimitUntil", r.UploadLimitUntil);
  v.opt("bytesUploaded", r.BytesUploaded);
  v.opt("uploadBytesPerSecond", r.UploadBytesPerSecond);
}

void fields(auto& v, Is<EventResponse> auto& r) { v.put("cancelRequested", r.CancelRequested); }

void fields(auto& v, Is<RunChanges> auto& r) {
  v.put("filesNew", r.FilesNew);
  v.put("filesChanged", r.FilesChanged);
  v.put("filesUnmodified", r.FilesUnmodified);
  v.put("dirsNew", r.DirsNew);
  v.put("dirsChanged", r.DirsChanged);
  v.put("dirsUnmodified", r.DirsUnmodified);
  v.put("dataAdded", r.DataAdded);
}

void fields(auto& v, Is<Snapshot> auto& r) {
  v.put("resticSnapshotId", r.ResticSnapshotID);
  v.omit("repository", r.Repository);
  v.orNull("paths", r.Paths);
  v.put("sizeBytes", r.SizeBytes);
  v.put("fileCount", r.FileCount);
  v.omit("database", r.Database);
}

void fields(auto& v, Is<RunResult> auto& r) {
  v.put("status", r.Status);
  v.opt("bytesProcessed", r.BytesProcessed);
  v.opt("bytesAdded", r.BytesAdded);
  v.opt("filesProcessed", r.FilesProcessed);
  v.opt("changes", r.Changes);
  v.opt("bytesFreed", r.BytesFreed);
  v.opt("repositoryBytes", r.RepositoryBytes);
  // A result without a list says "errors":null; it does not leave the key out.
  v.orNull("errors", r.Errors);
  v.opt("snapshot", r.Snapshot);
  v.omit("snapshots", r.Snapshots);
  v.omit("forgottenSnapshotIds", r.ForgottenSnapshotIDs);
  // Once set, this list is sent even when it is empty, as []; the two lists above vanish when
  // empty.
  v.opt("repositorySnapshotIds", r.RepositorySnapshotIDs);
  v.omit("windowClosed", r.WindowClosed);
}

void fields(auto& v, Is<ConnectionTestResult> auto& r) {
  v.put("ok", r.OK);
  v.omit("serverVersion", r.ServerVersion);
  // The key always carries a list, so a default record gives "databases":[] and not null.
  v.orEmpty("databases", r.Databases);
  v.put("databaseCount", r.DatabaseCount);
  v.omit("code", r.Code);
  v.omit("message", r.Message);
}

void fields(auto& v, Is<BrowseRequest> auto& r) {
  v.put("id", r.ID);
  v.omit("kind", r.Kind);
  v.put("path", r.Path);
  v.omit("files", r.Files);
}

void fields(auto& v, Is<BrowsePollResponse> auto& r) { v.opt("request", r.Request); }

void fields(auto& v, Is<BrowseEntry> auto& r) {
  v.put("name", r.Name);
  v.put("path", r.Path);
  v.put("type", r.Type);
  v.omit("size", r.Size);
  v.opt("mtime", r.ModTime);
  v.omit("target", r.Target);
  v.omit("flags", r.Flags);
  // Sent when false as well; only an unset value is left out, unlike a size of 0 above.
  v.opt("hasChildren", r.HasChildren);
}

void fields(auto& v, Is<BrowseError> auto& r) {
  v.put("code", r.Code);
  v.put("message", r.Message);
}

void fields(auto& v, Is<UserFolder> auto& r) {
  v.put("user", r.User);
  v.put("kind", r.Kind);
  v.put("path", r.Path);
}

void fields(auto& v, Is<BrowseListing> auto& r) {
  v.put("path", r.Path);
  v.orEmpty("entries", r.Entries);
  v.put("truncated", r.Truncated);
  v.opt("error", r.Error);
  v.omit("userFolders", r.UserFolders);
}

// Plain values, records and lists as JSON.
Json value(const std::string& s) { return s; }
Json value(int n) { return n; }
Json value(int64_t n) { return n; }
Json value(uint64_t n) { return n; }
// A string literal would end up here, because the conversion from pointer to bool beats the one to
// std::string; pass a std::string.
Json value(bool b) { return b; }
// Times travel as text, and the Reader parses them back with parseRFC3339.
Json value(Time t) { return formatRFC3339(t); }
// Takes the types that have an encode overload, which is how a record inside a record or a list
// gets written.
template <typename R>
requires requires(const R& r) { encode(r); }
Json value(const R& r) { return encode(r); }
template <typename T>
Json value(const std::vector<T>& items) {
  // Starts as an array, since a default Json is null and an empty list has to give [].
  Json a = Json::array();
  for (const auto& x : items) a.push_back(value(x));
  return a;
}

template <typename T>
bool isEmpty(const T& x) {
  // Numbers and bool have no empty(); the branch not taken is discarded at compile time, so both
  // kinds of type compile. false counts as 0 and is therefore empty.
  if constexpr (std::is_arithmetic_v<T>)
    return x == 0;
  else
    return x.empty();  // a string or a list
}

// Builds an object key by key, in the order of the calls.
class Writer {
 public:
  // Assigning by key means that a key written twice keeps the last value.
  void put(const char* key, const auto& x) { j_[key] = value(x); }
  void omit(const char* key, const auto& x) {
    if (!isEmpty(x)) put(key, x);
  }
  template <typename T>
  void opt(const char* key, const std::optional<T>& x) {
    if (x) put(key, *x);
  }
  template <typename T>
  void orNull(const char* key, const std::optional<T>& x) {
    // The key is written in either case, so a reader can tell null from a key that was left out.
    j_[key] = x ? value(*x) : Json(nullptr);
  }
  template <typename T>
  void orEmpty(const char* key, const List<T>& x) {
    j_[key] = x ? value(*x) : Json::array();
  }
  void embed(const auto& sub) {
    // The sub-record is encoded on its own first, so its writing rules have already been applied
    // when its keys are moved up into this object.
    Json keys = encode(sub);
    for (auto it = keys.begin(); it != keys.end(); ++it) j_[it.key()] = std::move(it.value());
  }
  // Moves the object out, so it has to be the last call on a Writer.
  Json done() { return std::move(j_); }

 private:
  // Starts as an object: a record whose keys are all left out gives {} and not null.
  Json j_ = Json::object();
};

// Names the JSON type for error messages. Integers and fractions are both "number", so 1.5 in an
// integer field is reported as a number that does not fit the type.
const char* typeName(const Json& x) {
  if (x.is_string()) return "string";
  if (x.is_boolean()) return "bool";
  if (x.is_number()) return "number";
  if (x.is_array()) return "array";
  if (x.is_object()) return "object";
  return "null";
}

// Reads the keys of one object; the first error is kept and stops the reading.
class Reader {
 public:
  // A null passes for an object without keys: the record stays as it is and no error is set. An
  // array, a string, a number or a bool is refused.
  Reader(const Json& j, Error& err) : j_(j), err_(err) {
    if (!j.is_object() && !j.is_null() && !err_) err_ = errorf("json: cannot unmarshal %s into an object", typeName(j));
  }

  // The rules only matter when writing.
  void put(const char* key, auto& out) { get(key, out); }
  void omit(const char* key, auto& out) { get(key, out); }
  void opt(const char* key, auto& out) { get(key, out); }
  void orNull(const char* key, auto& out) { get(key, out); }
  void orEmpty(const char* key, auto& out) { get(key, out); }
  void embed(auto& sub) {
    // Reads the same object a second time; the sub-record picks out its own keys and ignores the
    // others. The test comes first so that an earlier error is not overwritten by a success.
    if (!err_) err_ = decode(j_, sub);
  }

 private:
  // A missing key or null leaves the value as it is.
  template <typename T>
  void get(const char* key, T& out) {
    if (const Json* x = find(key); x && !x->is_null()) read(key, *x, out);
  }
  // null clears an optional value; a present one is read afresh.
  template <typename T>
  void get(const char* key, std::optional<T>& out) {
    // A missing key keeps the present value, whereas a null clears it, so the two cases have to be
    // told apart here.
    const Json* x = find(key);
    if (!x) return;
    if (x->is_null()) {
      out.reset();
      return;
    }
    // Reading into a new value means that keys missing from the new object do not keep what the
    // old value held, and that a failed read leaves the old value in place.
    T fresh{};
    if (read(key, *x, fresh)) out = std::move(fresh);
  }

  const Json* find(const char* key) const {
    // This is what stops the reading: after an error, no further key is found and the remaining
    // calls in fields do nothing. It also covers a null in place of the object.
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }

  // Returns false so that a read can report and leave in one statement. A string where a list
  // belongs gives: json: cannot unmarshal string into field "cancelRunIds" of type list.
  bool mismatch(const char* key, const Json& x, const char* want) {
    if (!err_) err_ = errorf("json: cannot unmarshal %s into field %q of type %s", typeName(x), key, want);
    return false;
  }

  bool read(const char* key, const Json& x, std::string& out) {
    if (!x.is_string()) return mismatch(key, x, "string");
    out = x.get<std::string>();
    return true;
  }
  bool read(const char* key, const Json& x, bool& out) {
    if (!x.is_boolean()) return mismatch(key, x, "bool");
    out = x.get<bool>();
    return true;
  }
  template <typename N>
  requires std::is_integral_v<N>
  bool read(const char* key, const Json& x, N& out) {
    const char* want = std::is_same_v<N, int> ? "int" : std::is_unsigned_v<N> ? "uint64" : "int64";
    // The parser holds a non-negative integer as unsigned and a negative one as signed, and
    // is_number_integer is true for both, so this test has to come first. With a 32-bit int,
    // 3000000000 is above 2147483647 and gives a mismatch instead of wrapping round.
    if (x.is_number_unsigned()) {
      auto u = x.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<N>::max())) return mismatch(key, x, want);
      out = static_cast<N>(u);
      return true;
    }
    if (x.is_number_integer()) {
      auto i = x.get<int64_t>();
      // The minimum of an unsigned type is 0, so -1 is refused for uint64. For an int, -5 passes
      // the first test, and i > 0 then keeps it out of the second, where the cast would turn it
      // into a huge number.
      if (i < static_cast<int64_t>(std::numeric_limits<N>::min()) ||
          (i > 0 && static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<N>::max())))
        return mismatch(key, x, want);
      out = static_cast<N>(i);
      return true;
    }
    // Numbers with a fraction or an exponent arrive here, even whole ones such as 3.0 or 1e3,
    // along with the types that are not numbers.
    return mismatch(key, x, want);
  }
  bool read(const char* key, const Json& x, Time& out) {
    if (!x.is_string()) return mismatch(key, x, "time");
    auto t = parseRFC3339(x.get<std::string>());
    if (!t) {
      // Adds the name of the field and wraps the parser's error, so the cause stays in the chain.
      if (!err_) err_ = errorf("json: field %q: %w", key, t.error());
      return false;
    }
    out = *t;
    return true;
  }
  // A null item reads as the zero value.
  template <typename T>
  bool read(const char* key, const Json& x, std::vector<T>& out) {
    if (!x.is_array()) return mismatch(key, x, "list");
    // The list is replaced, not extended.
    out.clear();
    for (const auto& item : x) {
      T elem{};
      // The items are read under the key of the list, so an error names the list and not the
      // position. The items before the bad one stay in out, which therefore holds a part of the
      // list after a failure.
      if (!item.is_null() && !read(key, item, elem)) return false;
      out.push_back(std::move(elem));
    }
    return true;
  }
  template <typename R>
  requires requires(const Json& j, R& r) { decode(j, r); }
  bool read(const char* key, const Json& x, R& out) {
    // A null never gets this far, because both get overloads and the list reader deal with it
    // first.
    if (!x.is_object()) return mismatch(key, x, "object");
    // The nested decode has a Reader and an error of its own, so the result must be carried over
    // into err_. Its message names the inner field only, without the key it was found under.
    Error e = decode(x, out);
    if (e && !err_) err_ = e;
    return !e;
  }

  const Json& j_;
  // Refers to the error owned by decodeFields, which reads it after the last key.
  Error& err_;
};

template <typename T>
Json encodeFields(const T& record) {
  Writer w;
  // The record is const here; the Is concept strips the const, so the same fields overload serves
  // both directions.
  fields(w, record);
  return w.done();
}

template <typename T>
Error decodeFields(const Json& j, T& record) {
  Error err;
  Reader reader(j, err);
  // On an error the keys read before it have already been stored, so a caller must not use the
  // record unless the returned Error is empty.
  fields(reader, record);
  return err;
}

// The first JSON value of the text; what follows it is not looked at, as
// with a streaming decoder reading one value from an answer body.
Result<Json> firstValue(std::string_view text) {
  Json j;
  try {
    // The stream operator stops after one value; Json::parse would insist on the end of the text
    // and refuse {"cancelRunIds":["r1"]} trailing.
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const std::exception& e) {
    std::string_view what = e.what();  // "[json.exception.parse_error.101] parse error at ..."
    // Drops the library's own tag, so the message starts at "parse error at". A text without the
    // closing bracket is kept whole.
    if (what.starts_with("[json.exception.")) {
      auto end = what.find("] ");
      if (end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    // Turns the exception into an Error, since the callers expect failures in the Result.
    return fail(Error(std::string(what)));
  }
  return j;
}

}  // namespace

template <typename T>
Result<T> fromJSON(std::string_view text) {
  auto j = firstValue(text);
  if (!j) return fail(j.error());
  // Starts from zero values, which is what keys missing from the text are left with.
  T v{};
  if (Error e = decode(*j, v)) return fail(e);
  return v;
}

// Generates the three functions of a record. The explicit instantiation is needed because the body
// of fromJSON is visible only in this source file: without it, a call from another one would not
// link.
#define RECORD(T)                                                  \
  Json encode(const T& v) { return encodeFields(v); }              \
  Error decode(const Json& j, T& v) { return decodeFields(j, v); } \
  template Result<T> fromJSON<T>(std::string_view);
RECORD(RegisterRequest)
RECORD(RegisterResponse)
RECORD(Agent)
RECORD(DumpTool)
RECORD(Volume)
RECORD(RemovedLocks)
RECORD(Heartbeat)
RECORD(HeartbeatResponse)
RECORD(Connection)
RECORD(DatabaseSelection)
RECORD(AgeFilter)
RECORD(Retention)
RECORD(PolicyRetention)
RECORD(UploadLimitWindow)
RECORD(UploadLimitSchedule)
RECORD(RestoreTarget)
RECORD(SpaceNeed)
RECORD(RestoreTestPoint)
RECORD(RestoreTest)
RECORD(Policy)
RECORD(Job)
RECORD(ClaimJobResponse)
RECORD(Credentials)
RECORD(RunEvent)
RECORD(EventResponse)
RECORD(RunChanges)
RECORD(Snapshot)
RECORD(RunResult)
RECORD(ConnectionTestResult)
RECORD(BrowseRequest)
RECORD(BrowsePollResponse)
RECORD(BrowseEntry)
RECORD(BrowseError)
RECORD(UserFolder)
RECORD(BrowseListing)
#undef RECORD

const std::vector<std::string> MaintenanceOperations = {"prune",      "check",       "check-read-data", "restore-test",
                                                        "stats",      "snapshots",   "forget",          "unlock",
                                                        "check-full", "repair-index"};

std::vector<std::string> Capabilities() {
  std::vector<std::string> caps = {"maintenance",    "restore",     "upload-limit", "upload-limit-schedule",
                                   "download-limit", "compression", "cancel",       "database",
                                   "disk-space"};
  // Each operation is announced under its own name as well, such as "maintenance:prune". With 9
  // general entries and 10 operations the list has 19, and an operation added to
  // MaintenanceOperations appears here by itself. That list is a global built at start-up, so this
  // must not be called while globals of other source files are still being initialised.
  for (const auto& op : MaintenanceOperations) caps.push_back("maintenance:" + op);
  return caps;
}

}  // namespace velmora::api
