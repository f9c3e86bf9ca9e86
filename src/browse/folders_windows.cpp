// Folders and drives of a Windows machine. Names, types, attributes, sizes
// and times come from the folder's own stream (FindFirstFileExW with large
// fetches); the per-entry calls that remain are the link targets and the
// probes of the entries sent.
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <chrono>
#include <cwchar>
#include <limits>
#include <utility>

#include "base/oserror.h"
#include "browse/browse.h"
#include "browse/folders.h"

namespace velmora::browse {

namespace {

constexpr DWORD kReparseDataMax = 16 * 1024;  // MAXIMUM_REPARSE_DATA_BUFFER_SIZE

// Every call takes the \\?\ form: no length limit, and names are taken as
// they are (trailing dots and spaces, device names), which is how the
// folder's stream gives them.
std::wstring systemPath(const std::string& path) {
  if (path.starts_with("\\\\")) return L"\\\\?\\UNC\\" + toWide(std::string_view(path).substr(2));
  return L"\\\\?\\" + toWide(path);
}

std::string joinName(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('\\')) out += '\\';
  out += name;
  return out;
}

class Find {
 public:
  Find() = default;
  explicit Find(HANDLE h) : h_(h) {}
  Find(Find&& o) noexcept : h_(std::exchange(o.h_, INVALID_HANDLE_VALUE)) {}
  Find& operator=(Find&&) = delete;
  Find(const Find&) = delete;
  ~Find() {
    if (h_ != INVALID_HANDLE_VALUE) FindClose(h_);
  }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  explicit operator bool() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The entries of folder\*, with the short names and 8.3 lookups left out
// and, for listings, large fetches; systems before Windows 7 know neither.
Find findFirst(const std::string& folder, WIN32_FIND_DATAW& data, bool large) {
  const std::wstring pattern = systemPath(joinName(folder, "*"));
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                              large ? FIND_FIRST_EX_LARGE_FETCH : 0);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
    h = FindFirstFileExW(pattern.c_str(), FindExInfoStandard, &data, FindExSearchNameMatch, nullptr, 0);
  return Find(h);
}

std::wstring_view nameOf(const WIN32_FIND_DATAW& d) { return {d.cFileName, wcsnlen(d.cFileName, MAX_PATH)}; }

bool dotOrDotDot(std::wstring_view n) { return n == L"." || n == L".."; }

Kind kindOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Kind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::dir;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::other;
  return Kind::file;
}

// A FILETIME (100 ns since 1601) as a time, within what the type can hold.
Time timeOf(const FILETIME& ft) {
  constexpr int64_t kUnixEpoch = 116444736000000000;  // 1970 in FILETIME ticks
  constexpr int64_t kMaxTicks = std::numeric_limits<int64_t>::max() / 100;
  const uint64_t ticks = static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  const int64_t since = ticks > static_cast<uint64_t>(kMaxTicks + kUnixEpoch)
                            ? kMaxTicks
                            : std::max(static_cast<int64_t>(ticks) - kUnixEpoch, -kMaxTicks);
  return Time(std::chrono::nanoseconds(since * 100));
}

FileStatus statusOf(DWORD sizeHigh, DWORD sizeLow, const FILETIME& written) {
  const uint64_t size = static_cast<uint64_t>(sizeHigh) << 32 | sizeLow;
  return {static_cast<int64_t>(std::min<uint64_t>(size, std::numeric_limits<int64_t>::max())), timeOf(written)};
}

class WindowsFolder : public Folder {
 public:
  // An empty folder (a drive root with nothing on it has no "." either).
  explicit WindowsFolder(std::string path) : path_(std::move(path)) {}
  WindowsFolder(std::string path, Find find, const WIN32_FIND_DATAW& first)
      : path_(std::move(path)), find_(std::move(find)), data_(first), pending_(true) {}

  Read read(Names& names) override {
    if (!find_) return Read::end;
    for (size_t n = 0; n < kReadBatch; ++n) {
      if (!pending_ && !FindNextFileW(find_.get(), &data_))
        return GetLastError() == ERROR_NO_MORE_FILES ? Read::end : Read::failed;
      pending_ = false;
      offer(names);
    }
    return Read::more;
  }

  std::optional<FileStatus> status(std::string_view name) override {
    WIN32_FILE_ATTRIBUTE_DATA a{};
    if (!GetFileAttributesExW(systemPath(joinName(path_, name)).c_str(), GetFileExInfoStandard, &a))
      return std::nullopt;
    return statusOf(a.nFileSizeHigh, a.nFileSizeLow, a.ftLastWriteTime);
  }

  std::string linkTarget(std::string_view name) override {
    File link(CreateFileW(systemPath(joinName(path_, name)).c_str(), 0,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!link) return "";
    std::string data(kReparseDataMax, '\0');
    DWORD got = 0;
    if (!DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), kReparseDataMax, &got, nullptr))
      return "";
    return reparseTarget(std::string_view(data).substr(0, got));
  }

  // Drives are the roots; a volume mounted on a folder is a reparse point,
  // hence a link.
  std::vector<std::string> mountFlags(std::string_view) override { return {}; }

  Probe probe(std::string_view name, bool files) override {
    WIN32_FIND_DATAW d;
    Find find = findFirst(joinName(path_, name), d, false);
    auto failure = [](DWORD err) {
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_NO_MORE_FILES) return Probe::empty;
      return err == ERROR_ACCESS_DENIED ? Probe::denied : Probe::failed;
    };
    if (!find) return failure(GetLastError());
    do {
      if (dotOrDotDot(nameOf(d))) continue;
      if (files || (d.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return Probe::found;
    } while (FindNextFileW(find.get(), &d));
    return failure(GetLastError());
  }

 private:
  void offer(Names& names) {
    const std::wstring_view name = nameOf(data_);
    if (dotOrDotDot(name)) return;
    const Kind kind = kindOf(data_.dwFileAttributes);
    std::optional<FileStatus> status;
    if (kind == Kind::file) status = statusOf(data_.nFileSizeHigh, data_.nFileSizeLow, data_.ftLastWriteTime);
    name_.clear();
    appendUTF16(name, name_);
    names.offer(name_, kind, data_.dwFileAttributes, status);
  }

  std::string path_;
  Find find_;
  WIN32_FIND_DATAW data_{};
  bool pending_ = false;  // data_ holds an entry not yet offered
  std::string name_;
};

api::BrowseListing openFailure(const std::string& path, DWORD code) {
  std::string text = winError("open", path, code).text();
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return failed(path, "not_found", text);
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
      return failed(path, "permission_denied", text);
    default:
      return failed(path, "unknown", text);
  }
}

}  // namespace

std::expected<std::unique_ptr<Folder>, api::BrowseListing> openFolder(const std::string& path) {
  WIN32_FIND_DATAW first;
  Find find = findFirst(path, first, true);
  if (find) return std::make_unique<WindowsFolder>(path, std::move(find), first);
  const DWORD err = GetLastError();
  // Why it failed: the object itself is looked at only now.
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(systemPath(path).c_str(), GetFileExInfoStandard, &a))
    return std::unexpected(openFailure(path, GetLastError()));
  if (!(a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(failed(path, "not_a_directory", "no es una carpeta"));
  if (err == ERROR_FILE_NOT_FOUND) return std::make_unique<WindowsFolder>(path);
  return std::unexpected(openFailure(path, err));
}

api::BrowseListing listDrives(const diskspace::System& sys) {
  api::BrowseListing out;
  std::vector<api::BrowseEntry> entries;
  if (auto mask = sys.drives()) {
    for (int letter = 0; letter < 26; ++letter) {
      if (!(*mask & (1u << letter))) continue;
      const std::string root = std::string(1, static_cast<char>('A' + letter)) + ":\\";
      std::vector<std::string> flags;
      switch (sys.driveType(root)) {
        case DRIVE_REMOVABLE:
        case DRIVE_FIXED:
        case DRIVE_RAMDISK:
          flags = {"mount"};
          break;
        case DRIVE_REMOTE:
          flags = {"mount", "network"};
          break;
        default:  // optical, unknown, no root
          continue;
      }
      api::BrowseEntry e{root, root, "dir"};
      e.Flags = std::move(flags);
      entries.push_back(std::move(e));
    }
  }
  out.Entries = std::move(entries);
  return out;
}

api::BrowseListing listFolder(const api::BrowseRequest& req, Split* split) {
  if (req.Path.empty()) return listDrives(diskspace::realSystem());
  auto path = cleanWindowsPath(req.Path);
  if (!path) return failed(req.Path, "invalid_path", "la ruta tiene que ser absoluta");
  auto folder = openFolder(*path);
  if (!folder) return std::move(folder.error());
  return listOpened(**folder, *path, req.Files, split);
}

api::BrowseListing listSystem(const api::BrowseRequest& req, Split* split) { return listFolder(req, split); }

}  // namespace velmora::browse
