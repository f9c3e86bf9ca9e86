// The private folder of one database run.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "base/format.h"
#include "base/oserror.h"
#include "dbdump/dbdump.h"
#include "fsperm/fsperm.h"

namespace velmora::dbdump {

namespace fs = std::filesystem;

// An empty parent selects the system's temporary folder, or /tmp when that cannot be determined.
Result<Workspace> Workspace::New(const std::string& parent) {
  std::string base = parent;
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
  }
  std::string tmpl = (fs::path(base) / "velmora-db-XXXXXX").string();
  // Replaces the X's in place, so `tmpl` holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr)
    return fail(
        errorf("no se pudo crear la carpeta temporal de las credenciales: %w", osError("mkdtemp", tmpl, errno)));
  // No Workspace owns the folder yet, so it must be removed here on failure.
  if (Error e = fsperm::RestrictDir(tmpl)) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return fail(e);
  }
  return Workspace(tmpl);
}

// Emptying the source matters: its destructor would otherwise delete the folder now owned by the
// new object.
Workspace::Workspace(Workspace&& o) noexcept : dir_(std::exchange(o.dir_, {})), seq_(o.seq_) {}

Workspace& Workspace::operator=(Workspace&& o) noexcept {
  if (this != &o) {
    std::ignore = Close();  // the moved-from folder is replaced either way
    dir_ = std::exchange(o.dir_, {});
    seq_ = o.seq_;
  }
  return *this;
}

// Close first when the removal's failure matters.
Workspace::~Workspace() { std::ignore = Close(); }

Result<std::string> Workspace::write(const std::string& name, std::string_view content) {
  // Counted before opening, so a failed write uses up its number.
  ++seq_;
  std::string path = dir_ + "/" + format("%d-%s", seq_, name);
  auto failed = [&](const char* op, int e) {
    return fail(errorf("no se pudo escribir %s: %w", name, osError(op, path, e)));
  };
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed("open", errno);
  // The mode given to open is cut by the umask and ignored for an existing file; this sets it
  // exactly, before any content is written.
  if (::fchmod(fd, 0600) != 0) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return failed("chmod", e);
  }
  for (size_t done = 0; done < content.size();) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return failed("write", e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return failed("close", errno);
  return path;
}

Error Workspace::Close() {
  if (dir_.empty()) return {};
  std::error_code ec;
  fs::remove_all(dir_, ec);
  // dir_ is kept on failure, so another Close or the destructor tries again.
  if (ec) return osError("remove", dir_, ec.value());
  dir_.clear();
  return {};
}

}  // namespace velmora::dbdump
