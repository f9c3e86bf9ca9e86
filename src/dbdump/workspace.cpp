// The private folder of one database run.
#include <filesystem>
#include <tuple>

#include "base/format.h"
#include "dbdump/dbdump.h"
#include "dbdump/privatefiles.h"
#include "fsperm/fsperm.h"

namespace velmora::dbdump {

namespace {

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

// What another user may have put into the folder before it was restricted
// (see makePrivateFolder) makes it unfit: nothing the agent writes there
// may meet a file it did not make. Such a folder is left as it is (only an
// empty one is removed): removing what is inside could follow a link of
// theirs.
Result<Workspace> Workspace::New(const std::string& parent) {
  auto dir = makePrivateFolder(parent);
  if (!dir) return fail(errorf("no se pudo crear la carpeta temporal de las credenciales: %w", dir.error()));
  if (Error e = fsperm::RestrictDir(*dir)) {
    std::error_code ec;
    std::filesystem::remove(fsPath(*dir), ec);
    return fail(e);
  }
  std::error_code ec;
  if (!std::filesystem::is_empty(fsPath(*dir), ec))
    return fail(errorf("no se pudo crear la carpeta temporal de las credenciales: %s",
                       ec ? "no se pudo leer " + *dir : "otro usuario escribió en " + *dir));
  return Workspace(*dir);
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
  ++seq_;
  std::string path = dir_ + kPathSeparator + format("%d-%s", seq_, name);
  if (Error e = writePrivateFile(path, content)) return fail(errorf("no se pudo escribir %s: %w", name, e));
  return path;
}

Error Workspace::Close() {
  if (dir_.empty()) return {};
  if (Error e = removeFolder(dir_)) return e;
  dir_.clear();
  return {};
}

}  // namespace velmora::dbdump
