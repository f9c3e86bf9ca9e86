#include <windows.h>

#include <string>

#include "base/format.h"
#include "restrict/restrict.h"

namespace velmora::restrict {

namespace {

constexpr DWORD kFirstBuffer = 32768;

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n > 0 ? n : 0, L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string utf8(const wchar_t* s, DWORD len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

Error systemError(const char* op, const std::string& path, DWORD code) {
  wchar_t* text = nullptr;
  DWORD len = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text ? utf8(text, len) : format("error %d", static_cast<int64_t>(code));
  if (text) LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
    message.pop_back();
  return Error(format("%s %s: %s", op, path, message));
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

const Rules& systemRules() { return windowsRules(); }

// The final path of the object (links and junctions followed, short names
// expanded), usually with a \\?\ prefix.
Result<std::string> resolve(const std::string& path) {
  Handle file{CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.h == INVALID_HANDLE_VALUE) return fail(systemError("CreateFileW", path, GetLastError()));
  std::wstring buf(kFirstBuffer, L'\0');
  DWORD n = GetFinalPathNameByHandleW(file.h, buf.data(), static_cast<DWORD>(buf.size()), 0);
  if (n >= buf.size()) {  // the size needed, terminator included
    buf.assign(n, L'\0');
    n = GetFinalPathNameByHandleW(file.h, buf.data(), static_cast<DWORD>(buf.size()), 0);
    if (n >= buf.size()) return fail(systemError("GetFinalPathNameByHandleW", path, ERROR_INSUFFICIENT_BUFFER));
  }
  if (n == 0) return fail(systemError("GetFinalPathNameByHandleW", path, GetLastError()));
  return utf8(buf.data(), n);
}

}  // namespace velmora::restrict
