/*
 * Opens the MariaDB and libpq client libraries at run time and resolves their entry points into
 * tables of function pointers. A caller asks clientLibraries for a table; under its lock, the
 * first request runs the matching load and later ones get the stored table. A load fills a fresh
 * table, then moves the library into it, so the pointers last as long as the code they point to. A
 * failed load stores nothing, which is why the next request starts over.
 */
#include "dbdump/clientlib.h"

#include "base/format.h"

namespace velmora::dbdump {

Error sharedLibrary::missing(const char* name) const { return errorf("%s no tiene %s", name_, name); }

// Returns a table only when every symbol resolved and the library started. On an earlier return
// the half-filled table is dropped with libraryEnd still null, so its destructor ends nothing.
Result<std::unique_ptr<mysqlApi>> mysqlApi::load() {
  auto lib = sharedLibrary::open(kMariaDBLibrary);
  if (!lib) return fail(lib.error());
  auto a = std::make_unique<mysqlApi>();
  const sharedLibrary& l = **lib;
  // Held in locals until the start succeeds: the destructor calls whatever libraryEnd holds, and a
  // library that never started must not be ended.
  decltype(&::mysql_server_init) libraryInit = nullptr;
  decltype(&::mysql_server_end) libraryEnd = nullptr;
  // The braced list is built in full before the loop body runs, so every symbol is looked up and
  // the first failure in list order is the one reported.
  for (Error e : {l.resolve("mysql_server_init", libraryInit),
                  l.resolve("mysql_server_end", libraryEnd),
                  l.resolve("mysql_init", a->init),
                  l.resolve("mysql_options", a->options),
                  l.resolve("mysql_optionsv", a->optionsv),
                  l.resolve("mysql_real_connect_start", a->connectStart),
                  l.resolve("mysql_real_connect_cont", a->connectCont),
                  l.resolve("mysql_real_query_start", a->queryStart),
                  l.resolve("mysql_real_query_cont", a->queryCont),
                  l.resolve("mysql_use_result", a->useResult),
                  l.resolve("mysql_fetch_row_start", a->fetchRowStart),
                  l.resolve("mysql_fetch_row_cont", a->fetchRowCont),
                  l.resolve("mysql_fetch_lengths", a->fetchLengths),
                  l.resolve("mysql_num_fields", a->numFields),
                  l.resolve("mysql_free_result", a->freeResult),
                  l.resolve("mysql_close", a->close),
                  l.resolve("mysql_errno", a->errnum),
                  l.resolve("mysql_error", a->error),
                  l.resolve("mysql_sqlstate", a->sqlstate),
                  l.resolve("mysql_get_socket", a->socket),
                  l.resolve("mysql_get_timeout_value_ms", a->timeoutMs),
                  l.resolve("mysql_get_ssl_cipher", a->sslCipher)})
    if (e) return fail(e);
  // Once, before any connection: mysql_init would do it too, but not safely
  // from two threads at once.
  if (libraryInit(0, nullptr, nullptr) != 0) return fail(errorf("no se pudo iniciar %s", kMariaDBLibrary));
  // From here on the destructor owes the library its end call.
  a->libraryEnd = libraryEnd;
  // Until this move the local owns the library, and an early return unloads it.
  a->lib = std::move(*lib);
  return a;
}

// What the start allocated is freed before the library is unloaded; every
// connection is closed by then, since the tables outlive them.
mysqlApi::~mysqlApi() {
  // The destructor body runs before the members are destroyed, so lib is still loaded during this
  // call.
  if (libraryEnd) libraryEnd();
}

// Works like mysqlApi::load but without a start call, so the table needs no destructor of its own:
// dropping it just unloads the library.
Result<std::unique_ptr<postgresApi>> postgresApi::load() {
  auto lib = sharedLibrary::open(kLibpqLibrary);
  if (!lib) return fail(lib.error());
  auto a = std::make_unique<postgresApi>();
  const sharedLibrary& l = **lib;
  for (Error e : {l.resolve("PQconninfoParse", a->conninfoParse),
                  l.resolve("PQconninfoFree", a->conninfoFree),
                  l.resolve("PQfreemem", a->freemem),
                  l.resolve("PQconnectStartParams", a->connectStart),
                  l.resolve("PQconnectPoll", a->connectPoll),
                  l.resolve("PQstatus", a->status),
                  l.resolve("PQsocket", a->socket),
                  l.resolve("PQerrorMessage", a->errorMessage),
                  l.resolve("PQsetErrorVerbosity", a->setErrorVerbosity),
                  l.resolve("PQsetNoticeProcessor", a->setNoticeProcessor),
                  l.resolve("PQfinish", a->finish),
                  l.resolve("PQsendQuery", a->sendQuery),
                  l.resolve("PQsetSingleRowMode", a->setSingleRowMode),
                  l.resolve("PQconsumeInput", a->consumeInput),
                  l.resolve("PQisBusy", a->isBusy),
                  l.resolve("PQgetResult", a->getResult),
                  l.resolve("PQresultStatus", a->resultStatus),
                  l.resolve("PQresultErrorField", a->resultErrorField),
                  l.resolve("PQresultErrorMessage", a->resultErrorMessage),
                  l.resolve("PQntuples", a->ntuples),
                  l.resolve("PQnfields", a->nfields),
                  l.resolve("PQgetvalue", a->getvalue),
                  l.resolve("PQgetlength", a->getlength),
                  l.resolve("PQclear", a->clear),
                  l.resolve("PQlibVersion", a->libVersion)})
    if (e) return fail(e);
  a->lib = std::move(*lib);
  return a;
}

// The lock is held through the load, so two threads asking at once cause one load and the second
// waits for its result.
Result<const mysqlApi*> clientLibraries::mysql() {
  std::lock_guard l(mu_);
  if (!mysql_) {
    auto loaded = mysqlApi::load();
    if (!loaded) return fail(loaded.error());
    mysql_ = std::move(*loaded);
  }
  // The caller borrows this pointer; it stays valid while this object lives, because a stored
  // table is never replaced.
  return mysql_.get();
}

// Shares the mutex with mysql(), so a slow load of one library also holds up requests for the
// other.
Result<const postgresApi*> clientLibraries::postgres() {
  std::lock_guard l(mu_);
  if (!postgres_) {
    auto loaded = postgresApi::load();
    if (!loaded) return fail(loaded.error());
    postgres_ = std::move(*loaded);
  }
  return postgres_.get();
}

}  // namespace velmora::dbdump
