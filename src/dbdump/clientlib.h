// The database client libraries, opened on first use and the few entry
// points the inspection calls resolved into small tables. Linking them would
// map them (and libpq's Kerberos, LDAP and GnuTLS) into every agent, also
// those that never see a database. Linux opens them with dlopen; Windows
// only from the agent's own folder (sharedlib_windows.cpp).
#pragma once

#include <libpq-fe.h>
#include <mysql.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace velmora::dbdump {

// The libraries' names: libmariadb.so.3 and libpq.so.5, or libmariadb.dll
// and libpq.dll.
extern const char* const kMariaDBLibrary;
extern const char* const kLibpqLibrary;

// Where the MySQL client looks for an authentication plugin that a server
// asks for and that the library does not carry: "" for the library's own
// folder of plugins (Linux: root's); on Windows the program's folder, since
// the library has none and would search the current folder and the PATH.
std::string mysqlPluginFolder();

// One loaded library, unloaded with the value.
class sharedLibrary {
 public:
  // The error names the library.
  static Result<std::unique_ptr<sharedLibrary>> open(const std::string& name);
  ~sharedLibrary();
  sharedLibrary(const sharedLibrary&) = delete;
  sharedLibrary& operator=(const sharedLibrary&) = delete;

  // The entry point `name` stored into fn; an error when it is missing.
  template <typename F>
  Error resolve(const char* name, F& fn) const {
    void* p = symbol(name);
    if (!p) return missing(name);
    fn = reinterpret_cast<F>(p);
    return {};
  }

 private:
  sharedLibrary(std::string name, void* handle) : name_(std::move(name)), handle_(handle) {}
  void* symbol(const char* name) const;
  Error missing(const char* name) const;
  std::string name_;
  void* handle_;
};

// MariaDB Connector/C: MySQL and MariaDB servers.
struct mysqlApi {
  mysqlApi() = default;
  ~mysqlApi();
  mysqlApi(const mysqlApi&) = delete;
  mysqlApi& operator=(const mysqlApi&) = delete;

  decltype(&::mysql_init) init;
  decltype(&::mysql_options) options;
  decltype(&::mysql_optionsv) optionsv;
  decltype(&::mysql_real_connect_start) connectStart;
  decltype(&::mysql_real_connect_cont) connectCont;
  decltype(&::mysql_real_query_start) queryStart;
  decltype(&::mysql_real_query_cont) queryCont;
  decltype(&::mysql_use_result) useResult;
  decltype(&::mysql_fetch_row_start) fetchRowStart;
  decltype(&::mysql_fetch_row_cont) fetchRowCont;
  decltype(&::mysql_fetch_lengths) fetchLengths;
  decltype(&::mysql_num_fields) numFields;
  decltype(&::mysql_free_result) freeResult;
  decltype(&::mysql_close) close;
  decltype(&::mysql_errno) errnum;
  decltype(&::mysql_error) error;
  decltype(&::mysql_sqlstate) sqlstate;
  decltype(&::mysql_get_socket) socket;
  decltype(&::mysql_get_timeout_value_ms) timeoutMs;
  decltype(&::mysql_get_ssl_cipher) sslCipher;
  decltype(&::mysql_server_end) libraryEnd = nullptr;  // set once the library is started
  std::unique_ptr<sharedLibrary> lib;

  static Result<std::unique_ptr<mysqlApi>> load();
};

// libpq: PostgreSQL servers.
struct postgresApi {
  decltype(&::PQconninfoParse) conninfoParse;
  decltype(&::PQconninfoFree) conninfoFree;
  decltype(&::PQfreemem) freemem;
  decltype(&::PQconnectStartParams) connectStart;
  decltype(&::PQconnectPoll) connectPoll;
  decltype(&::PQstatus) status;
  decltype(&::PQsocket) socket;
  decltype(&::PQerrorMessage) errorMessage;
  decltype(&::PQsetErrorVerbosity) setErrorVerbosity;
  decltype(&::PQsetNoticeProcessor) setNoticeProcessor;
  decltype(&::PQfinish) finish;
  decltype(&::PQsendQuery) sendQuery;
  decltype(&::PQsetSingleRowMode) setSingleRowMode;
  decltype(&::PQconsumeInput) consumeInput;
  decltype(&::PQisBusy) isBusy;
  decltype(&::PQgetResult) getResult;
  decltype(&::PQresultStatus) resultStatus;
  decltype(&::PQresultErrorField) resultErrorField;
  decltype(&::PQresultErrorMessage) resultErrorMessage;
  decltype(&::PQntuples) ntuples;
  decltype(&::PQnfields) nfields;
  decltype(&::PQgetvalue) getvalue;
  decltype(&::PQgetlength) getlength;
  decltype(&::PQclear) clear;
  decltype(&::PQlibVersion) libVersion;
  std::unique_ptr<sharedLibrary> lib;

  static Result<std::unique_ptr<postgresApi>> load();
};

// The libraries an Inspector has loaded; each is loaded once, on its first
// use, and a failed load is tried again next time.
//
// Thread safety: mysql() and postgres() may be called from any thread; the
// tables they return never change.
struct clientLibraries {
  Result<const mysqlApi*> mysql();
  Result<const postgresApi*> postgres();

 private:
  std::mutex mu_;  // guards the two below
  std::unique_ptr<mysqlApi> mysql_;
  std::unique_ptr<postgresApi> postgres_;
};

}  // namespace velmora::dbdump
