// MySQL and MariaDB servers through MariaDB Connector/C, driven with its
// non-blocking calls so that the time limit and a cancelled job stop a
// connection that hangs anywhere (connect, TLS, login, queries). Rows are
// read one at a time and no answer is held whole, so a hostile server cannot
// make the agent grow.
#include "base/format.h"
#include "dbdump/clientlib.h"
#include "dbdump/inspect_internal.h"

namespace velmora::dbdump {

namespace {

using namespace std::chrono_literals;

constexpr unsigned kTimeoutSeconds = 15;

// One connection handle, closed on every way out.
class connection {
 public:
  connection(const mysqlApi& my, MYSQL* m) : my_(my), m_(m) {}
  ~connection() {
    if (m_) my_.close(m_);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  MYSQL* get() const { return m_; }

 private:
  const mysqlApi& my_;
  MYSQL* m_;
};

class session {
 public:
  session(const Context& ctx, const mysqlApi& my, MYSQL* m) : wait_(ctx), my_(my), m_(m) {}

  // Runs one non-blocking call to its end: `status` is what its start
  // returned, cont continues it with the events that came.
  Error drive(int status, const std::function<int(int ready)>& cont) {
    while (status != 0) {
      short events = 0;
      if (status & MYSQL_WAIT_READ) events |= kReadable;
      if (status & MYSQL_WAIT_WRITE) events |= kWritable;
      if (status & MYSQL_WAIT_EXCEPT) events |= kUrgent;
      std::optional<Duration> timeout;
      if (status & MYSQL_WAIT_TIMEOUT) timeout = std::chrono::milliseconds(my_.timeoutMs(m_));
      auto got = wait_.wait(static_cast<socketHandle>(my_.socket(m_)), events, timeout);
      if (!got) {
        abandon(cont);
        return got.error();
      }
      int ready = 0;
      if (*got == 0) {
        ready = MYSQL_WAIT_TIMEOUT;
        timedOut_ = true;
      }
      if (*got & (kReadable | kClosed)) ready |= MYSQL_WAIT_READ;
      if (*got & kWritable) ready |= MYSQL_WAIT_WRITE;
      if (*got & kUrgent) ready |= MYSQL_WAIT_EXCEPT;
      status = cont(ready);
    }
    return {};
  }

  // The connection's last error.
  Error failure() const {
    Error e = mysqlFailure(my_.errnum(m_), my_.sqlstate(m_), my_.error(m_));
    if (timedOut_ && As<networkError>(e)) return networkFailure(e.text(), true);
    return e;
  }

  // Runs a query and hands its rows to onRow one at a time, as they arrive;
  // an error of onRow stops the reading, cuts the connection and is the
  // result.
  Error query(const std::string& sql, const std::function<Error(MYSQL_ROW, const unsigned long*, unsigned)>& onRow) {
    int err = 0;
    if (Error e = drive(my_.queryStart(&err, m_, sql.data(), sql.size()),
                        [&](int ready) { return my_.queryCont(&err, m_, ready); }))
      return e;
    if (err != 0) return failure();
    MYSQL_RES* res = my_.useResult(m_);
    if (!res) return failure();
    result freed(my_, res);
    const unsigned fields = my_.numFields(res);
    for (;;) {
      MYSQL_ROW row = nullptr;
      if (Error e = drive(my_.fetchRowStart(&row, res), [&](int ready) { return my_.fetchRowCont(&row, res, ready); }))
        return e;
      if (!row) return my_.errnum(m_) != 0 ? failure() : Error();
      if (Error e = onRow(row, my_.fetchLengths(res), fields)) {
        cut();  // the rows left unread are not fetched to free the result
        return e;
      }
    }
  }

 private:
  // A result, freed on every way out.
  class result {
   public:
    result(const mysqlApi& my, MYSQL_RES* r) : my_(my), r_(r) {}
    ~result() { my_.freeResult(r_); }
    result(const result&) = delete;
    result& operator=(const result&) = delete;

   private:
    const mysqlApi& my_;
    MYSQL_RES* r_;
  };

  void cut() { shutdownSocket(static_cast<socketHandle>(my_.socket(m_))); }

  // Ends a call the context cut short: with its socket shut down, the call
  // fails at its next step instead of waiting.
  void abandon(const std::function<int(int ready)>& cont) {
    cut();
    for (int i = 0, status = 1; status != 0 && i < 1000; ++i)
      status = cont(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  }

  socketWaiter wait_;
  const mysqlApi& my_;
  MYSQL* m_;
  bool timedOut_ = false;
};

// What a login without TLS may use: none of these sends the password
// itself (mysql_clear_password and dialog do).
const char kPlainTextLogins[] = "mysql_native_password,client_ed25519,caching_sha2_password";

Error setOptions(const mysqlApi& my, MYSQL* m, const api::Connection& c, const tlsSettings& tls,
                 const std::optional<caFile>& ca, bool encrypted, const std::string& fingerprint) {
  unsigned protocol = MYSQL_PROTOCOL_TCP, seconds = kTimeoutSeconds;
  unsigned long packet = kMaxPacketBytes;
  my_bool on = 1, off = 0;
  int bad = my.options(m, MYSQL_OPT_NONBLOCK, nullptr);
  bad |= my.options(m, MYSQL_OPT_PROTOCOL, &protocol);
  bad |= my.options(m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  bad |= my.options(m, MYSQL_OPT_READ_TIMEOUT, &seconds);
  bad |= my.options(m, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  bad |= my.optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  // A login plugin that the server asks for and the library does not carry
  // is looked for in that folder alone.
  if (std::string plugins = mysqlPluginFolder(); !plugins.empty())
    bad |= my.optionsv(m, MYSQL_PLUGIN_DIR, plugins.c_str());
  // Without TLS a server (or anyone in the path) that asks for the password
  // in clear is refused before anything is sent.
  if (!encrypted) bad |= my.optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, kPlainTextLogins);
  if (c.SSL != "disable") {
    // This client falls back to plain text when the server offers no TLS,
    // unless it verifies the certificate or knows its fingerprint: then it
    // stops before the login.
    bad |= my.optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    bad |= my.optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    bad |= my.optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, tls.verify ? &on : &off);
    if (ca) bad |= my.optionsv(m, MYSQL_OPT_SSL_CA, ca->path().c_str());
    if (!fingerprint.empty()) bad |= my.optionsv(m, MARIADB_OPT_TLS_PEER_FP, fingerprint.c_str());
  }
  if (bad != 0) return Error("no se pudo preparar la conexión MySQL");
  return {};
}

}  // namespace

Result<Server> inspectMySQL(const Context& ctx, const mysqlApi& my, const api::Connection& c, const tlsSettings& tls) {
  std::optional<caFile> ca;
  if (tls.verify && (!tls.caPEM.empty() || !kLibraryRootsAreTheSystems)) {
    auto f = tls.caPEM.empty() ? systemRoots() : caFile::of(tls.caPEM);
    if (!f) return fail(f.error());
    ca = std::move(*f);
  }
  // "require" (and any mode outside the table) verifies nothing, yet must not
  // fall back: the certificate the server shows to a connection that sends
  // nothing else is the one the login then accepts.
  const bool encrypted = !(c.SSL.empty() || c.SSL == "prefer" || c.SSL == "disable");
  std::string fingerprint;
  if (encrypted && !tls.verify) {
    auto fp = mysqlCertificateFingerprint(ctx, c.Host, c.Port);
    if (!fp) return fail(fp.error());
    fingerprint = *fp;
  }
  MYSQL* raw = my.init(nullptr);
  if (!raw) return fail(Error("no se pudo preparar la conexión MySQL: sin memoria"));
  connection conn(my, raw);
  if (Error e = setOptions(my, raw, c, tls, ca, encrypted, fingerprint)) return fail(e);

  session s(ctx, my, raw);
  MYSQL* connected = nullptr;
  int status = my.connectStart(&connected, raw, c.Host.c_str(), c.Username.c_str(), c.Password.c_str(), nullptr,
                               static_cast<unsigned>(c.Port), nullptr, 0);
  if (Error e = s.drive(status, [&](int ready) { return my.connectCont(&connected, raw, ready); })) return fail(e);
  if (!connected) return fail(s.failure());
  if (encrypted && my.sslCipher(raw) == nullptr) return fail(errServerWithoutTLS);

  Server out;
  size_t bytes = 0;
  bool first = true;
  Error e = s.query("SELECT VERSION()", [&](MYSQL_ROW row, const unsigned long* len, unsigned fields) -> Error {
    for (unsigned i = 0; i < fields; ++i) bytes += len[i];
    if (bytes > kMaxAnswerBytes) return errorf("la respuesta del servidor pasa de %d KiB", kMaxAnswerBytes >> 10);
    if (first && fields > 0 && row[0]) out.Version = boundedValue(std::string_view(row[0], len[0]));
    first = false;
    return {};
  });
  if (e) return fail(e);
  nameList names(c.Engine);
  e = s.query("SHOW DATABASES", [&](MYSQL_ROW row, const unsigned long* len, unsigned fields) -> Error {
    if (fields == 0 || !row[0]) return {};
    return names.add(std::string_view(row[0], len[0]));
  });
  if (e) return fail(e);
  names.into(out);
  return out;
}

}  // namespace velmora::dbdump
