#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "base/oserror.h"
#include "base/wide.h"
#include "logfile/platform.h"

namespace velmora::logfile {

// Append-only access: every write lands at the end. Readers, and renaming by
// whoever holds it open, stay possible while the agent writes.
Result<Appending> openAppending(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winError("open", path, GetLastError()));
  // The descriptor owns the handle from here on.
  Fd fd(::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_NOINHERIT));
  if (!fd) {
    CloseHandle(h);
    return fail(osError("open", path, errno));
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return fail(winError("stat", path, GetLastError()));
  return Appending{std::move(fd), size.QuadPart};
}

Error writeAll(int fd, std::string_view block, const std::string& path, size_t& written) {
  written = 0;
  HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  while (written < block.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(block.size() - written, 1u << 30));
    if (!WriteFile(h, block.data() + written, chunk, &n, nullptr)) return winError("write", path, GetLastError());
    written += n;
  }
  return {};
}

Error follow(Fd&, int, const std::string&) { return {}; }

}  // namespace velmora::logfile
