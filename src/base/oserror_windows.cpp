#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/oserror.h"
#include "base/oserror_text.h"
#include "base/strings.h"
#include "base/wide.h"

namespace velmora {
namespace {

int closestErrno(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_SHARING_VIOLATION:
    case WSAEACCES:
      return EACCES;
    case WSAECONNREFUSED:
      return ECONNREFUSED;
    case WSAECONNRESET:
    case WSAENETRESET:
      return ECONNRESET;
    case WSAECONNABORTED:
      return ECONNABORTED;
    case WSAETIMEDOUT:
      return ETIMEDOUT;
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return ENETUNREACH;
    case WSAEHOSTUNREACH:
      return EHOSTUNREACH;
    case WSAESHUTDOWN:
      return EPIPE;
    case WSAENOTCONN:
      return ENOTCONN;
    case WSAEADDRINUSE:
      return EADDRINUSE;
    default:
      return EIO;
  }
}

// The system's message in lower case first, without its final period.
std::string systemText(unsigned long code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, which is why the address of buf is passed. No arguments are
  // supplied, so placeholders in a message must be left as they are.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string s = n ? narrow(std::wstring_view(buf, n)) : "";
  // s already holds its own copy, and after a failure buf is null, which LocalFree accepts.
  LocalFree(buf);
  // "Access is denied.\r\n" ends up as "access is denied".
  s = std::string(trimRight(s, " .\r\n"));
  if (s.empty()) return "error " + std::to_string(code);
  return lowerInitial(std::move(s));
}

}  // namespace

std::string errnoText(int errnum) {
  char buf[256];
  if (strerror_s(buf, sizeof buf, errnum) != 0) return "error " + std::to_string(errnum);
  return lowerInitial(buf);
}

Error winError(std::string_view op, std::string_view path, unsigned long code) {
  return osErrorText(op, path, closestErrno(code), systemText(code));
}

}  // namespace velmora
