#include <windows.h>

#include <filesystem>
#include <memory>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/env.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/tls_roots.h"
#include "base/wide.h"
#include "dbdump/inspect_internal.h"
#include "dbdump/privatefiles.h"

namespace velmora::dbdump {

namespace {

// GetTempPathW (TMP, TEMP, USERPROFILE, the Windows folder) without its
// final backslash.
std::string tempFolder() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::wstring dir(buf, n > MAX_PATH ? 0 : n);
  while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
  return dir.empty() ? "C:\\Windows\\Temp" : narrow(dir);
}

std::filesystem::path fsPath(const std::string& utf8) { return std::filesystem::path(widen(utf8)); }

}  // namespace

// The new folder takes its parent's access list until RestrictDir replaces
// it; in the system's temporary folder that list lets other users create
// files inside, which is why Workspace::New refuses a folder that is not
// empty once restricted.
Result<std::string> makePrivateFolder(const std::string& parent) {
  std::filesystem::path base = fsPath(parent.empty() ? tempFolder() : parent);
  for (int attempt = 0; attempt < 100; attempt++) {
    auto suffix = randomHex(4);
    if (!suffix) return fail(suffix.error());
    std::filesystem::path dir = base / widen("velmora-db-" + *suffix);
    dir.make_preferred();
    if (CreateDirectoryW(dir.c_str(), nullptr)) return narrow(dir.native());
    if (DWORD e = GetLastError(); e != ERROR_ALREADY_EXISTS) return fail(winError("mkdtemp", narrow(dir.native()), e));
  }
  return fail(winError("mkdtemp", narrow((base / L"velmora-db-*").native()), ERROR_ALREADY_EXISTS));
}

// A link in the private folder is never followed: the file itself is
// written.
Error writePrivateFile(const std::string& path, std::string_view content) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", path, GetLastError());
  std::unique_ptr<void, decltype(&CloseHandle)> held(h, CloseHandle);
  while (!content.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size(), 1u << 30)), wrote = 0;
    if (!WriteFile(h, content.data(), chunk, &wrote, nullptr)) return winError("write", path, GetLastError());
    content.remove_prefix(wrote);
  }
  if (!CloseHandle(held.release())) return winError("close", path, GetLastError());
  return {};
}

Error removeFolder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(fsPath(dir), ec);
  if (ec) return winError("remove", dir, static_cast<unsigned long>(ec.value()));
  return {};
}

Result<caFile> caFile::of(const std::string& pem) {
  auto ws = Workspace::New("");
  if (!ws) return fail(ws.error());
  auto path = ws->write("ca.pem", pem);
  if (!path) return fail(path.error());
  caFile f;
  f.path_ = *path;
  f.folder_.emplace(std::move(*ws));
  return f;
}

// The roots base's TLS trusts (the "ROOT" and "CA" stores of the machine
// and of the account, or what SSL_CERT_FILE and SSL_CERT_DIR name), as PEM.
// A folder of SSL_CERT_DIR is read only as far as its certificates were
// looked up, which is not at all: with it alone there are none.
Result<caFile> systemRoots() {
  if (std::string file = processEnv("SSL_CERT_FILE"); !file.empty()) return caFile::existing(file);
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (!store || !out) return fail(Error("no se pudieron leer las CA del sistema: sin memoria"));
  net::loadTrustedRoots(store.get(), net::tlsConfigFrom(processEnv));
  int written = 0;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
  for (int i = 0; i < sk_X509_OBJECT_num(objects); i++)
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
      written += PEM_write_bio_X509(out.get(), cert) == 1;
  if (written == 0) return fail(Error(kNoSystemCA));
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return caFile::of(std::string(data, static_cast<size_t>(size)));
}

}  // namespace velmora::dbdump
