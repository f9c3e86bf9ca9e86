/*
 * Builds errors that carry an OsError next to their readable text. A conversion function given
 * along with them maps the errno to ErrNotExist, ErrExist or ErrPermission, so callers can test
 * for the kind of failure without knowing the number.
 */
#include "base/oserror.h"

#include <cerrno>

#include "base/oserror_text.h"

namespace velmora {

const Error ErrNotExist("file does not exist");
const Error ErrExist("file already exists");
const Error ErrPermission("permission denied");

std::string lowerInitial(std::string s) {
  // Only ASCII letters count: "No such file" becomes "no such file", while "EOF" stays because its
  // second letter is a capital too.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error osErrorText(std::string_view op, std::string_view path, int errnum, std::string_view reason) {
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text += path;
  }
  text += ": ";
  text += reason;
  return Error::typed(
      OsError{std::string(op), std::string(path), errnum}, std::move(text), +[](const OsError& e) -> Error {
        switch (e.errnum) {
          case ENOENT:
            return ErrNotExist;
          case EEXIST:
          // A directory that is not empty is treated as something that already exists.
          case ENOTEMPTY:
            return ErrExist;
          case EACCES:
          case EPERM:
            return ErrPermission;
          default:
            // Other numbers belong to none of the three kinds.
            return Error();
        }
      });
}

Error osError(std::string_view op, std::string_view path, int errnum) {
  return osErrorText(op, path, errnum, errnoText(errnum));
}

}  // namespace velmora
