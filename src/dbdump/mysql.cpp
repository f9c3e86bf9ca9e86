// MySQL and MariaDB servers through MariaDB Connector/C, driven with its
// non-blocking calls so that the time limit and a cancelled job stop a
// connection that hangs anywhere (connect, TLS, login, queries).
#include <poll.h>
#include <sys/socket.h>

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
      if (status & MYSQL_WAIT_READ) events |= POLLIN;
      if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
      if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
      std::optional<Duration> timeout;
      if (status & MYSQL_WAIT_TIMEOUT) timeout = std::chrono::milliseconds(my_.timeoutMs(m_));
      auto got = wait_.wait(my_.socket(m_), events, timeout);
      if (!got) {
        abandon(cont);
        return got.error();
      }
      int ready = 0;
      if (*got == 0) {
        ready = MYSQL_WAIT_TIMEOUT;
        timedOut_ = true;
      }
      if (*got & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
      if (*got & POLLOUT) ready |= MYSQL_WAIT_WRITE;
      if (*got & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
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

  // The rows of a query, every value as text.
  Result<std::vector<std::vector<std::string>>> query(const std::string& sql) {
    int err = 0;
    if (Error e = drive(my_.queryStart(&err, m_, sql.data(), sql.size()),
                        [&](int ready) { return my_.queryCont(&err, m_, ready); }))
      return fail(e);
    if (err != 0) return fail(failure());
    MYSQL_RES* res = nullptr;
    if (Error e = drive(my_.storeStart(&res, m_), [&](int ready) { return my_.storeCont(&res, m_, ready); }))
      return fail(e);
    if (!res) return fail(failure());
    std::vector<std::vector<std::string>> rows;
    unsigned fields = my_.numFields(res);
    while (MYSQL_ROW row = my_.fetchRow(res)) {
      unsigned long* len = my_.fetchLengths(res);
      std::vector<std::string> values;
      for (unsigned i = 0; i < fields; ++i) values.emplace_back(row[i] ? std::string(row[i], len[i]) : std::string());
      rows.push_back(std::move(values));
    }
    my_.freeResult(res);
    return rows;
  }

 private:
  // Ends a call the context cut short: with its socket shut down, the call
  // fails at its next step instead of waiting.
  void abandon(const std::function<int(int ready)>& cont) {
    if (int fd = my_.socket(m_); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (int i = 0, status = 1; status != 0 && i < 1000; ++i)
      status = cont(MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  }

  socketWaiter wait_;
  const mysqlApi& my_;
  MYSQL* m_;
  bool timedOut_ = false;
};

Error setOptions(const mysqlApi& my, MYSQL* m, const api::Connection& c, const tlsSettings& tls,
                 const std::optional<caFile>& ca) {
  unsigned protocol = MYSQL_PROTOCOL_TCP, seconds = kTimeoutSeconds;
  my_bool on = 1, off = 0;
  int bad = my.options(m, MYSQL_OPT_NONBLOCK, nullptr);
  bad |= my.options(m, MYSQL_OPT_PROTOCOL, &protocol);
  bad |= my.options(m, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
  bad |= my.options(m, MYSQL_OPT_READ_TIMEOUT, &seconds);
  bad |= my.options(m, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  if (c.SSL != "disable") {
    // With verification off, this client falls back to plain text when the
    // server offers no TLS, whatever it is told: "require" checks afterwards.
    bad |= my.optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
    bad |= my.optionsv(m, MARIADB_OPT_TLS_VERSION, "TLSv1.2,TLSv1.3");
    bad |= my.optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, tls.verify ? &on : &off);
    if (ca) bad |= my.optionsv(m, MYSQL_OPT_SSL_CA, ca->path().c_str());
  }
  if (bad != 0) return Error("no se pudo preparar la conexión MySQL");
  return {};
}

}  // namespace

Result<Server> inspectMySQL(const Context& ctx, const mysqlApi& my, const api::Connection& c, const tlsSettings& tls) {
  std::optional<caFile> ca;
  if (tls.verify && !tls.caPEM.empty()) {
    auto f = caFile::of(tls.caPEM);
    if (!f) return fail(f.error());
    ca = std::move(*f);
  }
  MYSQL* raw = my.init(nullptr);
  if (!raw) return fail(Error("no se pudo preparar la conexión MySQL: sin memoria"));
  connection conn(my, raw);
  if (Error e = setOptions(my, raw, c, tls, ca)) return fail(e);

  session s(ctx, my, raw);
  MYSQL* connected = nullptr;
  int status = my.connectStart(&connected, raw, c.Host.c_str(), c.Username.c_str(), c.Password.c_str(), nullptr,
                               static_cast<unsigned>(c.Port), nullptr, 0);
  if (Error e = s.drive(status, [&](int ready) { return my.connectCont(&connected, raw, ready); })) return fail(e);
  if (!connected) return fail(s.failure());
  const bool optional = c.SSL.empty() || c.SSL == "prefer" || c.SSL == "disable";
  if (!optional && my.sslCipher(raw) == nullptr) return fail(errServerWithoutTLS);

  Server out;
  auto version = s.query("SELECT VERSION()");
  if (!version) return fail(version.error());
  if (!version->empty() && !version->front().empty()) out.Version = version->front().front();
  auto names = s.query("SHOW DATABASES");
  if (!names) return fail(names.error());
  std::vector<std::string> list;
  for (const auto& row : *names)
    if (!row.empty()) list.push_back(row.front());
  out.Databases = filterDatabases(c.Engine, list);
  return out;
}

}  // namespace velmora::dbdump
