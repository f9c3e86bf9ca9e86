// Restricted folders: no restore may write into one of them (outside its
// exceptions) or into a folder that contains one. Each path is looked at as
// written and as the file system resolves it, so that a second name for the
// same place (a link, a bind, a junction) cannot bypass a restriction.
//
// The path rules and the resolver are parameters: the Windows rules are
// pure text and are exercised on every platform; the agent uses the rules
// and the resolver of the system it runs on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::restrict {

struct Folder {
  std::string Path;                 // as configured
  std::vector<std::string> Except;  // folders below it that stay allowed
};

// A restore would write into a restricted folder (Contains false) or into a
// folder that contains one (Contains true). Found with As<Conflict>.
struct Conflict {
  std::string Path;    // the checked path as the caller wrote it
  std::string Folder;  // the restricted folder as configured
  bool Contains = false;
  std::string text() const;
};
Error conflictError(Conflict c);

// A path's normalised components: the root first, then the names below it.
using Form = std::vector<std::string>;

// How paths of one system are written. Implementations hold no state.
class Rules {
 public:
  virtual ~Rules() = default;
  // The path's form, or none when it is not an absolute path here.
  virtual std::optional<Form> parts(std::string_view path) const = 0;
  // A form written back as a path.
  virtual std::string join(const Form& form) const = 0;
  // Parent and last name, trailing separators trimmed; the parent is empty
  // when the path has no separator.
  virtual std::pair<std::string, std::string> split(std::string_view path) const = 0;
  // True when one of the path's components, as written, is "..".
  virtual bool climbs(std::string_view path) const = 0;
  virtual char separator() const = 0;
  // The part of a restic include pattern that every path it can match lies
  // below: the pattern cut after the separator before its first character
  // that restic may match with something other than that character itself
  // (a wildcard, an escape, a letter folded in ways these rules do not
  // know); the whole pattern when it has none.
  virtual std::string reach(std::string_view pattern) const = 0;
};

// Drive (c:\x) and share (\\srv\sh\x) paths, "/" taken as "\", \\?\ and
// \\?\UNC\ prefixes removed, compared without regard to letter case.
const Rules& windowsRules();
// Absolute paths from "/", compared exactly (names are case-sensitive).
const Rules& posixRules();

// The final path of an existing file or folder, links followed, or the
// system's error.
using Resolver = std::function<Result<std::string>(const std::string& path)>;

// The rules and the resolver of the system the agent runs on.
const Rules& systemRules();
Result<std::string> resolve(const std::string& path);

// Decides whether paths a restore would write to are allowed. Reports,
// never changes anything. Safe for concurrent use when the resolver is.
class checker {
 public:
  checker(const Rules& rules, Resolver resolver) : rules_(rules), resolve_(std::move(resolver)) {}

  // Nothing when every path is allowed; else the first problem in path
  // order: a path with "..", a path that is not absolute, or a Conflict.
  // A folder without a form, or that is a whole drive, share or "/", is
  // ignored; the path rules still apply.
  Error check(const std::vector<std::string>& paths, const std::vector<Folder>& folders) const;
  // Checks the place `real` (a folder's name as the system gives it now,
  // with what will be written below it) and reports a conflict under the
  // name `written` the caller gave it.
  Error checkAt(const std::string& written, const std::string& real, const std::vector<Folder>& folders) const;

  // The path's forms: as written, then as resolved when that differs.
  std::vector<Form> forms(std::string_view path) const;
  // The path with its longest existing part resolved; unchanged when no
  // part of it resolves.
  std::string resolveExisting(const std::string& path) const;

 private:
  const Rules& rules_;
  Resolver resolve_;
};

}  // namespace velmora::restrict
