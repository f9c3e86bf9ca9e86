/*
 * Makes, fills and removes the private folder through POSIX calls, and hands out CA certificates
 * as a path that can be opened. Folder files and the in-memory CA file share one write loop.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <openssl/x509.h>

#include "base/env.h"
#include "base/format.h"
#include "base/oserror.h"
#include "dbdump/inspect_internal.h"
#include "dbdump/privatefiles.h"

namespace velmora::dbdump {

namespace fs = std::filesystem;

namespace {

// write may take only part of the content, so done counts what went out and the rest is offered
// again. Empty content succeeds without a call.
Error writeAll(int fd, std::string_view content, const std::string& path) {
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

Result<std::string> makePrivateFolder(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
  }
  std::string tmpl = (fs::path(base) / "velmora-db-XXXXXX").string();
  // mkdtemp replaces the six X inside tmpl itself and creates the folder with mode 0700, so tmpl
  // is then the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return fail(osError("mkdtemp", tmpl, errno));
  return tmpl;
}

Error writePrivateFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return osError("open", path, errno);
  // The mode given to open counts only for a file it creates; one that was already there keeps its
  // own, so it is set here before any content goes in.
  if (::fchmod(fd, 0600) != 0) {
    // close may overwrite errno, so the reason is kept first.
    int e = errno;
    ::close(fd);
    return osError("chmod", path, e);
  }
  if (Error e = writeAll(fd, content, path)) {
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return osError("close", path, errno);
  return {};
}

Error removeFolder(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return osError("remove", dir, ec.value());
  return {};
}

Result<caFile> caFile::of(const std::string& pem) {
  caFile f;
  f.fd_ = Fd(::memfd_create("velmora-ca", MFD_CLOEXEC));
  if (!f.fd_) return fail(osError("memfd_create", "", errno));
  if (Error e = writeAll(f.fd_.get(), pem, "velmora-ca")) return fail(e);
  // Descriptor 7 gives "/proc/self/fd/7", which names the memfd only in this process and while fd_
  // stays open.
  f.path_ = format("/proc/self/fd/%d", f.fd_.get());
  return f;
}

Result<caFile> systemRoots() {
  // The environment variable wins without a check that its file exists; OpenSSL's built-in default
  // must be a regular file, and the system bundle comes last.
  if (std::string env = processEnv(X509_get_default_cert_file_env()); !env.empty()) return caFile::existing(env);
  struct stat st {};
  if (const char* def = X509_get_default_cert_file(); ::stat(def, &st) == 0 && S_ISREG(st.st_mode))
    return caFile::existing(def);
  if (std::string bundle = SystemCABundle(); !bundle.empty()) return caFile::existing(bundle);
  return fail(Error(kNoSystemCA));
}

}  // namespace velmora::dbdump
