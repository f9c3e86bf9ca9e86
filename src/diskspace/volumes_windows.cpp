#include <windows.h>

#include <string>

#include "base/oserror.h"
#include "base/wide.h"
#include "diskspace/diskspace.h"

namespace velmora::diskspace {

namespace {

// GetVolumePathNameW's answer fits a drive or mounted-folder root.
constexpr DWORD kVolumePathUnits = MAX_PATH + 1;
constexpr DWORD kFinalPathUnits = 32768;

// Removable, fixed and RAM disks; network, optical and unknown drives are
// no local volumes.
bool isLocal(unsigned type) { return type == DRIVE_REMOVABLE || type == DRIVE_FIXED || type == DRIVE_RAMDISK; }

class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

Result<Space> driveSpace(const std::string& path) {
  ULARGE_INTEGER available{}, total{};
  if (!GetDiskFreeSpaceExW(widen(path).c_str(), &available, &total, nullptr))
    return fail(winError("GetDiskFreeSpaceExW", path, GetLastError()));
  return Space{total.QuadPart, available.QuadPart};
}

Result<std::string> volumePathOf(const std::string& path) {
  wchar_t buf[kVolumePathUnits];
  if (!GetVolumePathNameW(widen(path).c_str(), buf, kVolumePathUnits))
    return fail(winError("GetVolumePathNameW", path, GetLastError()));
  return narrow(buf);
}

Error lookupPath(const std::string& path) {
  if (GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES)
    return winError("GetFileAttributesW", path, GetLastError());
  return {};
}

// The final path as a path people write: \\?\C:\x as C:\x, \\?\UNC\srv\sh
// as \\srv\sh.
Result<std::string> withoutPrefix(const std::string& path) {
  auto final = finalPath(path);
  if (!final) return final;
  if (final->starts_with("\\\\?\\UNC\\")) return "\\\\" + final->substr(8);
  if (final->starts_with("\\\\?\\")) return final->substr(4);
  return final;
}

}  // namespace

Result<std::string> finalPath(const std::string& path) {
  // No access rights asked, backup semantics so that folders open too.
  File file(CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return fail(winError("CreateFileW", path, GetLastError()));
  std::wstring buf(kFinalPathUnits, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file.get(), buf.data(), static_cast<DWORD>(buf.size()), 0);
  if (n >= buf.size()) {  // the room needed, terminator included
    buf.assign(n, L'\0');
    n = GetFinalPathNameByHandleW(file.get(), buf.data(), static_cast<DWORD>(buf.size()), 0);
    if (n >= buf.size()) return fail(winError("GetFinalPathNameByHandleW", path, ERROR_INSUFFICIENT_BUFFER));
  }
  if (n == 0) return fail(winError("GetFinalPathNameByHandleW", path, GetLastError()));
  return narrow(std::wstring_view(buf.data(), n));
}

System realSystem() {
  System sys;
  sys.drives = []() -> Result<uint32_t> {
    DWORD mask = GetLogicalDrives();
    if (mask == 0) return fail(winError("GetLogicalDrives", "", GetLastError()));
    return static_cast<uint32_t>(mask);
  };
  sys.driveType = [](const std::string& root) { return static_cast<unsigned>(GetDriveTypeW(widen(root).c_str())); };
  sys.space = driveSpace;
  sys.lookup = lookupPath;
  sys.realPath = withoutPrefix;
  sys.volumePath = volumePathOf;
  return sys;
}

// Only drive roots are listed, so letter order is already the order by
// depth and by path, and there are never more than 26.
Result<std::vector<Volume>> Volumes(const System& sys) {
  auto mask = sys.drives();
  if (!mask) return fail(mask.error());
  std::vector<Volume> out;
  for (int letter = 0; letter < 26; ++letter) {
    if (!(*mask & (1u << letter))) continue;
    std::string root = std::string(1, static_cast<char>('A' + letter)) + ":\\";
    if (!isLocal(sys.driveType(root))) continue;
    auto space = sys.space(root);
    // An empty card reader has no size.
    if (!space || space->total == 0) continue;
    out.push_back({root, space->total, space->available});
  }
  return out;
}

}  // namespace velmora::diskspace
