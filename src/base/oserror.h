// Operating-system errors worded like "open /x: no such file or directory",
// testable against ErrNotExist, ErrExist and ErrPermission.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

extern const Error ErrNotExist;
extern const Error ErrExist;
extern const Error ErrPermission;

struct OsError {
  std::string op;
  std::string path;
  int errnum = 0;
};

// The lower-case text of an errno value.
std::string errnoText(int errnum);
// "<op> <path>: <errno text>" (path left out when empty).
Error osError(std::string_view op, std::string_view path, int errnum);

#ifdef _WIN32
// As osError, for a Windows error code (GetLastError): the system's text,
// tested as the errno value closest to it.
Error winError(std::string_view op, std::string_view path, unsigned long code);
#endif

}  // namespace velmora
