// The Windows file system for the selection: attributes, reparse tags and
// times from the listing itself; folders opened as themselves (never through
// a link or junction), those inside one relative to its handle, so that deep
// trees have no length limit.
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <ctime>

#include "base/wide.h"
#include "selection/walk.h"
#include "selection/winpath.h"

namespace velmora::selection {
namespace {

// Special files of the Linux subsystem; not in every SDK's headers.
constexpr DWORD kTagLxFifo = 0x80000024, kTagLxChr = 0x80000025, kTagLxBlk = 0x80000026;
constexpr int64_t kUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct CloseHandleFn {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Owned = std::unique_ptr<void, CloseHandleFn>;

Owned own(HANDLE h) { return Owned(h == INVALID_HANDLE_VALUE ? nullptr : h); }

Time timeOf(int64_t ticks) { return Time(std::chrono::nanoseconds((ticks - kUnixEpoch) * 100)); }

// A reparse point that stands for another name (a symbolic link, a
// junction) is a link; a tag of 0 means the system did not say (Wine), and
// is taken as one too, so that nothing is followed on a guess.
Kind kindOf(DWORD attrs, DWORD tag) {
  if (attrs & FILE_ATTRIBUTE_DEVICE) return Kind::other;
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (tag == IO_REPARSE_TAG_AF_UNIX || tag == kTagLxFifo || tag == kTagLxChr || tag == kTagLxBlk) return Kind::other;
    if (tag == 0 || IsReparseTagNameSurrogate(tag)) return Kind::link;
  }
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? Kind::folder : Kind::file;
}

// What the handle itself is.
std::optional<Info> infoOf(HANDLE h) {
  FILE_BASIC_INFO basic{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
    return std::nullopt;
  return Info{kindOf(tag.FileAttributes, tag.ReparseTag), timeOf(basic.LastWriteTime.QuadPart)};
}

// `name` inside the folder `dir`, opened as itself.
Owned openRelative(HANDLE dir, const std::string& name, ACCESS_MASK access, ULONG options) {
  std::wstring w = widen(name);
  if (w.empty() || w.size() > 32767) return nullptr;
  UNICODE_STRING us{static_cast<USHORT>(w.size() * 2), static_cast<USHORT>(w.size() * 2), w.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS st = NtCreateFile(
      &h, access | SYNCHRONIZE, &oa, &io, nullptr, 0, kShareAll, FILE_OPEN,
      options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
  return st >= 0 ? own(h) : nullptr;
}

}  // namespace

struct Folder::Impl {
  Owned h;

  // Only a folder itself: a handle that turns out to be a link (it was
  // swapped in after the listing) is given up.
  static std::optional<Folder> adopt(Owned h) {
    if (!h) return std::nullopt;
    auto info = infoOf(h.get());
    if (!info || info->kind != Kind::folder) return std::nullopt;
    auto impl = std::make_unique<Impl>();
    impl->h = std::move(h);
    return Folder(std::move(impl));
  }
};

Folder::Folder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Folder::Folder(Folder&&) noexcept = default;
Folder& Folder::operator=(Folder&&) noexcept = default;
Folder::~Folder() = default;

std::optional<Folder> Folder::open(const std::string& path) {
  return Impl::adopt(own(CreateFileW(
      widen(winpath::systemName(path)).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
}

std::optional<Folder> Folder::child(const std::string& name) const {
  return Impl::adopt(
      openRelative(impl_->h.get(), name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_DIRECTORY_FILE));
}

std::optional<std::vector<Entry>> Folder::list() {
  std::vector<Entry> entries;
  std::vector<int64_t> buf(8192);  // 64 KiB, aligned for the records
  for (bool first = true;; first = false) {
    if (!GetFileInformationByHandleEx(impl_->h.get(), first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo,
                                      buf.data(), static_cast<DWORD>(buf.size() * sizeof buf[0]))) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return entries;
      return std::nullopt;
    }
    const char* at = reinterpret_cast<const char*>(buf.data());
    for (;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring_view w(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (w != L"." && w != L"..") {
        Entry out;
        out.name = narrow(w);
        out.unnamed = widen(out.name) != w;  // an unpaired surrogate
        // For a reparse point the listing's EaSize holds its tag.
        DWORD tag = (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? e->EaSize : 0;
        out.info = {kindOf(e->FileAttributes, tag), timeOf(e->LastWriteTime.QuadPart)};
        entries.push_back(std::move(out));
      }
      if (e->NextEntryOffset == 0) break;
      at += e->NextEntryOffset;
    }
  }
}

std::optional<Info> Folder::stat(const std::string& name) const {
  Owned h = openRelative(impl_->h.get(), name, FILE_READ_ATTRIBUTES, 0);
  return h ? infoOf(h.get()) : std::nullopt;
}

// The attributes of the name (a link's own), and the tag from a handle of
// the link itself when it is a reparse point.
std::optional<Info> statPath(const std::string& path) {
  std::wstring name = widen(winpath::systemName(path));
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  DWORD tag = 0;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    Owned h = own(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (h && GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &info, sizeof info) &&
        (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      tag = info.ReparseTag;
  }
  int64_t written =
      (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  return Info{kindOf(data.dwFileAttributes, tag), timeOf(written)};
}

std::string walkRoot(std::string_view path) { return winpath::clean(path); }
std::string joinName(const std::string& folder, const std::string& name) { return winpath::join(folder, name); }
std::string_view lastName(std::string_view path) { return winpath::lastName(path); }

// The 64-bit calls: the 32-bit C runtime's time_t ends in 2038.
std::optional<int64_t> localDaysBack(int64_t secs, int days) {
  __time64_t t = secs;
  std::tm tm{};
  if (_localtime64_s(&tm, &t) != 0) return std::nullopt;
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(_mktime64(&tm));
}

}  // namespace velmora::selection
