// Command-line flags: "-name value", "--name=value", boolean switches alone or
// with =true/=false; parsing stops at the first non-flag argument or "--".
// Errors are printed with the full usage before they are returned.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace velmora::cmd {

// 1/t/T/TRUE/true/True and 0/f/F/FALSE/false/False; anything else is none.
std::optional<bool> boolSpelling(const std::string& s);

// Returned by parse for -h and -help when no such flag is defined.
extern const Error ErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::ostream& out) : out_(out) {}

  void stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& help);
  // A text flag whose value is a secret: the usage says whether a default is
  // set, never what it is.
  void secretVar(std::string* p, const std::string& name, const std::string& def, const std::string& help);
  void durationVar(Duration* p, const std::string& name, Duration def, const std::string& help);
  void boolVar(bool* p, const std::string& name, bool def, const std::string& help);

  Error parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }

  // Where a secret flag's value stood in the arguments parse was given: the
  // argument's index and the value's first byte in it.
  struct Position {
    size_t arg = 0;
    size_t offset = 0;
    bool operator==(const Position&) const = default;
  };
  // The values of secret flags parse read, also those of a parse that failed
  // later on.
  const std::vector<Position>& secretValues() const { return secrets_; }

  // One entry per flag in name order, with its default when not zero.
  void printDefaults() const;
  // Called on -h and on every parse error; printDefaults unless replaced.
  std::function<void()> usage;

 private:
  enum class Kind { String, Interval, Bool };
  struct Flag {
    Kind kind;
    std::string help;
    std::string defText;  // the default as text
    void* target;
    bool secret = false;
  };
  Error set(Flag& f, const std::string& value);
  static std::string defaultNote(const Flag& f);
  Error failf(Error err);
  Result<bool> parseOne(std::vector<std::string>& args);

  std::ostream& out_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  size_t consumed_ = 0;  // arguments parse has taken so far
  std::vector<Position> secrets_;
};

}  // namespace velmora::cmd
