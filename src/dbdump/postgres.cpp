// PostgreSQL servers through libpq, driven with its non-blocking connection
// and query calls so that the time limit and a cancelled job stop it
// anywhere. Rows are read one at a time (single-row mode); libpq still holds
// one whole protocol message before it hands a row over.
#include <functional>
#include <string_view>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "dbdump/clientlib.h"
#include "dbdump/inspect_internal.h"

namespace velmora::dbdump {

namespace {

constexpr int kConnectTimeout = 15;
// libpq reads sslrootcert=system as the system's store from version 16 on.
constexpr int kSystemRootsSince = 160000;

// A quoted value of a connection string.
std::string connValue(std::string_view v) {
  // The quotes let empty values and values with spaces through, and the escapes keep a value from
  // ending early and adding another option: a'b\c becomes 'a\'b\\c'.
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// The password is left out on purpose of this string; inspectDatabase adds it later as a separate
// value, where it needs no quoting.
std::string connectionString(const api::Connection& c, const std::string& database) {
  return format("host=%s port=%d user=%s dbname=%s sslmode=%s connect_timeout=%d application_name=velmora",
                connValue(c.Host), c.Port, connValue(c.Username), connValue(database),
                PostgresSSLMode(c.SSL).value_or(""), kConnectTimeout);
}

// Without a processor of our own, libpq prints server notices to stderr.
void ignoreNotice(void*, const char*) {}

// A message of the server (or of libpq about it) as the agent keeps it: its
// first kMaxMessageBytes, without trailing white space.
std::string serverText(const char* text) {
  std::string_view t = text ? text : "";
  return std::string(trimRight(t.substr(0, kMaxMessageBytes)));
}

class connection {
 public:
  connection(const postgresApi& pq, PGconn* c) : pq_(pq), c_(c) {}
  // libpq wants a handle finished even when its connection failed, so the guard covers that case
  // as well.
  ~connection() {
    if (c_) pq_.finish(c_);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

 private:
  const postgresApi& pq_;
  PGconn* c_;
};

class session {
 public:
  session(const Context& ctx, const postgresApi& pq, PGconn* c) : wait_(ctx), pq_(pq), c_(c) {}

  Error connect(const std::string& host) {
    ConnStatusType phase = pq_.status(c_);
    PostgresPollingStatusType st = PGRES_POLLING_WRITING;
    // libpq resolves the host while it starts: a name that does not resolve
    // fails right there.
    if (phase == CONNECTION_BAD) return postgresConnectFailure(serverText(pq_.errorMessage(c_)), !hostResolves(host));
    while (st != PGRES_POLLING_OK) {
      if (st == PGRES_POLLING_FAILED) {
        bool beforeServer = phase == CONNECTION_NEEDED || phase == CONNECTION_STARTED;
        return postgresConnectFailure(serverText(pq_.errorMessage(c_)), beforeServer);
      }
      auto got = wait_.wait(socket(), st == PGRES_POLLING_READING ? kReadable : kWritable);
      if (!got) return got.error();
      phase = pq_.status(c_);
      st = pq_.connectPoll(c_);
    }
    return {};
  }

  // A row of a result: its number of values and one of them.
  int fields(const PGresult* r) const { return pq_.nfields(r); }
  std::string_view value(const PGresult* r, int row, int field) const {
    return {pq_.getvalue(r, row, field), static_cast<size_t>(pq_.getlength(r, row, field))};
  }

  // Runs a query and hands its rows to onRow one at a time, as they arrive
  // (libpq's single-row mode); an error of onRow stops the reading and is the
  // result, and the connection is then given up.
  Error query(const char* sql, const std::function<Error(const PGresult*, int row)>& onRow) {
    if (!pq_.sendQuery(c_, sql)) return clientFailure();
    pq_.setSingleRowMode(c_);
    Error failed;
    for (;;) {
      while (pq_.isBusy(c_)) {
        auto got = wait_.wait(socket(), kReadable);
        if (!got) return got.error();
        if (!pq_.consumeInput(c_)) return clientFailure();
      }
      PGresult* r = pq_.getResult(c_);
      if (!r) break;
      result freed(pq_, r);
      ExecStatusType status = pq_.resultStatus(r);
      if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
        if (failed) continue;
        for (int i = 0; i < pq_.ntuples(r); ++i)
          if (Error e = onRow(r, i)) return e;
      } else if (!failed) {
        const char* code = pq_.resultErrorField(r, PG_DIAG_SQLSTATE);
        const char* primary = pq_.resultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        std::string text = serverText(pq_.resultErrorMessage(r));
        failed = code ? Error::wrap(text, {postgresFailure(code, primary ? serverText(primary) : text)}) : Error(text);
      }
    }
    return failed;
  }

 private:
  class result {
   public:
    result(const postgresApi& pq, PGresult* r) : pq_(pq), r_(r) {}
    ~result() { pq_.clear(r_); }
    result(const result&) = delete;
    result& operator=(const result&) = delete;

   private:
    const postgresApi& pq_;
    PGresult* r_;
  };

  // libpq hands its SOCKET over as an int on Windows.
  socketHandle socket() const { return static_cast<socketHandle>(pq_.socket(c_)); }

  Error clientFailure() const { return networkFailure(serverText(pq_.errorMessage(c_)), false); }

  socketWaiter wait_;
  const postgresApi& pq_;
  PGconn* c_;
};

// The single value of a SHOW, cut to kMaxValueBytes.
Result<std::string> show(session& s, const char* sql) {
  std::string value;
  size_t bytes = 0;
  bool first = true;
  Error e = s.query(sql, [&](const PGresult* r, int row) -> Error {
    for (int i = 0; i < s.fields(r); ++i) bytes += s.value(r, row, i).size();
    if (bytes > kMaxAnswerBytes) return errorf("la respuesta del servidor pasa de %d KiB", kMaxAnswerBytes >> 10);
    if (first && s.fields(r) > 0) value = boundedValue(s.value(r, row, 0));
    first = false;
    return {};
  });
  if (e) return fail(e);
  return value;
}

}  // namespace

// libpq says a login's SQLSTATE only inside its message, when asked for
// verbose messages: "FATAL:  28P01: password authentication failed ...".
// The code is taken from there and the message shown as libpq would show it
// by default.
Error postgresConnectFailure(const std::string& text, bool beforeServer) {
  static const RE2 coded(R"(:  ([0-9A-Z]{5}): )");
  static const RE2 codedLine(R"(:  ([0-9A-Z]{5}): ([^\n]*))");
  std::string code, primary, lastCode, lastPrimary;
  re2::StringPiece rest(text);
  // Each match moves `rest` forward, so the values left at the end are those of the last attempt:
  // a TLS try followed by a plain one reports the plain one.
  while (RE2::FindAndConsume(&rest, codedLine, &code, &primary)) {
    lastCode = code;
    lastPrimary = primary;
  }
  std::string shown;
  for (std::string_view line : split(text, '\n')) {
    if (line.starts_with("LOCATION:  ")) continue;
    std::string l(line);
    // Cuts out the code alone: "FATAL:  28P01: password" becomes "FATAL:  password".
    RE2::GlobalReplace(&l, coded, ":  ");
    shown += (shown.empty() ? "" : "\n") + l;
  }
  shown = std::string(trimRight(shown));
  // The readable text goes outside and the server error inside, where As finds the code for
  // Classify and for the retry in inspectPostgres.
  if (!lastCode.empty()) return Error::wrap(shown, {postgresFailure(lastCode, lastPrimary)});
  return beforeServer ? networkFailure(shown, false) : Error(shown);
}

namespace {

Result<Server> inspectDatabase(const Context& ctx, const postgresApi& pq, const api::Connection& c,
                               const std::string& database, const tlsSettings& tls) {
  char* parseErr = nullptr;
  PQconninfoOption* parsed = pq.conninfoParse(connectionString(c, database).c_str(), &parseErr);
  if (!parsed) {
    std::string why = parseErr ? std::string(trimRight(parseErr)) : "sin memoria";
    if (parseErr) pq.freemem(parseErr);
    return fail(Error(why));
  }
  std::vector<std::string> keys, values;
  for (PQconninfoOption* o = parsed; o->keyword; ++o)
    if (o->val) {
      keys.emplace_back(o->keyword);
      values.emplace_back(o->val);
    }
  pq.conninfoFree(parsed);
  keys.emplace_back("password");
  values.push_back(c.Password);
  std::optional<caFile> ca;
  if (tls.verify) {
    std::string roots;
    if (!tls.caPEM.empty()) {
      auto f = caFile::of(tls.caPEM);
      if (!f) return fail(f.error());
      ca = std::move(*f);
      roots = ca->path();
    } else if (kLibraryRootsAreTheSystems && pq.libVersion() >= kSystemRootsSince) {
      roots = "system";
    } else {
      auto system = systemRoots();
      if (!system) return fail(system.error());
      ca = std::move(*system);
      roots = ca->path();
    }
    keys.emplace_back("sslrootcert");
    values.push_back(roots);
  }
  std::vector<const char*> k, v;
  for (size_t i = 0; i < keys.size(); ++i) {
    k.push_back(keys[i].c_str());
    v.push_back(values[i].c_str());
  }
  k.push_back(nullptr);
  v.push_back(nullptr);

  PGconn* raw = pq.connectStart(k.data(), v.data(), 0);
  if (!raw) return fail(Error("no se pudo preparar la conexión PostgreSQL: sin memoria"));
  connection conn(pq, raw);
  pq.setNoticeProcessor(raw, ignoreNotice, nullptr);
  pq.setErrorVerbosity(raw, PQERRORS_VERBOSE);
  session s(ctx, pq, raw);
  if (Error e = s.connect(c.Host)) return fail(e);
  pq.setErrorVerbosity(raw, PQERRORS_DEFAULT);

  Server out;
  auto version = show(s, "SHOW server_version");
  if (!version) return fail(version.error());
  out.Version = version->substr(0, version->find(' '));  // already cut
  auto num = show(s, "SHOW server_version_num");
  if (!num) return fail(num.error());
  if (!num->empty() && num->size() < 10 && num->find_first_not_of("0123456789") == std::string::npos)
    out.Major = std::stoi(*num) / 10000;
  nameList names("postgres");
  Error e =
      s.query("SELECT datname FROM pg_database WHERE datallowconn ORDER BY datname",
              [&](const PGresult* r, int row) { return s.fields(r) > 0 ? names.add(s.value(r, row, 0)) : Error(); });
  if (e) return fail(e);
  names.into(out);
  return out;
}

}  // namespace

Result<Server> inspectPostgres(const Context& ctx, const postgresApi& pq, const api::Connection& c,
                               const std::string& database, const tlsSettings& tls) {
  // A login needs some database to connect to. When none is named, "postgres" is tried first and
  // "template1" stands by for servers where it was removed.
  std::vector<std::string> tries =
      database.empty() ? std::vector<std::string>{"postgres", "template1"} : std::vector<std::string>{database};
  Error last;
  for (const auto& db : tries) {
    auto res = inspectDatabase(ctx, pq, c, db, tls);
    if (res) return res;
    last = res.error();
    const auto* pe = As<postgresServerError>(last);
    // Only 3D000, a database that does not exist, is worth another name; a wrong password or an
    // unreachable host would fail the same way again.
    if (!pe || pe->code != "3D000") break;
  }
  return fail(last);
}

}  // namespace velmora::dbdump
