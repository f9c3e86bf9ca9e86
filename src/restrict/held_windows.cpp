// Held folders on Windows: a handle that does not share deletion, so that
// neither the folder nor a folder above it can be renamed, removed or
// replaced by a junction while it is held; the final name then stays the
// folder's name.
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "fsperm/fsperm.h"
#include "restrict/held.h"
#include "restrict/restrict.h"

namespace velmora::restrict {

namespace {

constexpr DWORD kFinalPathUnits = 32768;

Error notAFolder(const std::string& path) { return errorf("%s existe y no es una carpeta", path); }

// Opens a folder without sharing its deletion; `link` opens a link or
// junction itself instead of what it points to.
HANDLE openFolder(const std::string& path, bool link) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

Result<std::string> finalName(HANDLE h, const std::string& path) {
  std::wstring buf(kFinalPathUnits, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  if (n >= buf.size()) {
    buf.assign(n, L'\0');
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), 0);
    if (n >= buf.size()) return fail(winError("GetFinalPathNameByHandleW", path, ERROR_INSUFFICIENT_BUFFER));
  }
  if (n == 0) return fail(winError("GetFinalPathNameByHandleW", path, GetLastError()));
  return narrow(std::wstring_view(buf.data(), n));
}

bool exists(const std::string& path) { return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// The folders from the deepest existing one down to `path`, each a parent
// of the next; the first one exists.
std::vector<std::string> missingBelowExisting(const std::string& path) {
  std::vector<std::string> chain{path};
  while (!exists(chain.back())) {
    auto [parent, name] = windowsRules().split(chain.back());
    if (parent.empty() || parent == chain.back()) break;
    chain.push_back(parent);
  }
  return {chain.rbegin(), chain.rend()};
}

}  // namespace

Held Held::own(std::intptr_t handle) {
  auto name = finalName(reinterpret_cast<HANDLE>(handle), "");
  return Held(handle, name ? *name : std::string());
}

Result<Held> Held::open(const std::string& path) {
  HANDLE h = openFolder(path, false);
  if (h == INVALID_HANDLE_VALUE) return fail(winError("CreateFileW", path, GetLastError()));
  Held held = own(reinterpret_cast<std::intptr_t>(h));
  if (held.path().empty()) return fail(winError("GetFinalPathNameByHandleW", path, GetLastError()));
  return held;
}

Result<Held> Held::make(const std::string& path, const std::function<Error(const std::string& place)>& allowed) {
  if (!windowsRules().parts(path)) return fail(winError("CreateDirectoryW", path, ERROR_INVALID_NAME));
  auto chain = missingBelowExisting(path);
  std::optional<Held> parent;  // held while the missing folders are made
  if (allowed) {
    auto start = open(chain.front());
    if (!start) return fail(start.error());
    auto now = start->where();
    if (!now) return fail(now.error());
    if (Error e = allowed(*now + path.substr(std::min(chain.front().size(), path.size())))) return fail(e);
    parent = std::move(*start);
  }
  bool made = false;
  for (size_t i = 1; i < chain.size(); ++i) {
    if (CreateDirectoryW(widen(chain[i]).c_str(), nullptr)) {
      made = i + 1 == chain.size();
    } else if (DWORD e = GetLastError(); e != ERROR_ALREADY_EXISTS) {
      return fail(winError("CreateDirectoryW", chain[i], e));
    }
  }
  HANDLE h = openFolder(path, true);
  if (h == INVALID_HANDLE_VALUE) return fail(winError("CreateFileW", path, GetLastError()));
  Held held = own(reinterpret_cast<std::intptr_t>(h));
  // Asked of the handle and of the name, which the handle keeps: a system
  // may answer for what a link leads to through one of them.
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return fail(winError("GetFileInformationByHandle", path, GetLastError()));
  DWORD named = GetFileAttributesW(widen(path).c_str());
  for (DWORD attrs : {info.dwFileAttributes, named})
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
        (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
      return fail(notAFolder(path));
  if (held.path().empty()) return fail(winError("GetFinalPathNameByHandleW", path, GetLastError()));
  // Held, the folder keeps its name: its access list can be set by it.
  if (made)
    if (Error e = fsperm::RestrictDir(held.path())) return fail(e);
  return held;
}

void Held::close() noexcept {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

Result<std::string> Held::where() const { return finalName(reinterpret_cast<HANDLE>(handle_), path_); }

bool Held::ours() const { return true; }

Error Held::clear() const { return {}; }

std::string deepestFolder(const std::string& path, bool within) {
  std::string at = within ? path : windowsRules().split(path).first;
  while (!exists(at)) {
    auto [parent, name] = windowsRules().split(at);
    if (parent.empty() || parent == at) break;
    at = parent;
  }
  return at;
}

// Access lists are not read here: no folder counts as one that only the
// administrator can change, so nothing is raised.
std::string anchor(const std::string& folder) { return folder; }

bool othersCanChange(const std::string&) { return true; }

}  // namespace velmora::restrict
