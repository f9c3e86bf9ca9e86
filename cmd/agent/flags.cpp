/*
 * Parses command-line flags into variables that the caller owns. Each definition writes the
 * default to its target and files the flag by name; parse then takes flags off the front one at a
 * time until the first argument that isn't one. Along the way it notes where secret values stood,
 * counting the arguments consumed. Errors in flags are printed with the usage before they are
 * returned.
 */
#include "cmd/agent/flags.h"

#include "base/format.h"

namespace velmora::cmd {

const Error ErrHelp("flag: help requested");

namespace {

// The reason shown after a rejected value, as in: invalid value "abc" for flag -poll-interval:
// parse error.
const Error errParse("parse error");

}  // namespace

// Other mixes of case, such as "tRUE", give nullopt, and the caller words the error.
std::optional<bool> boolSpelling(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

void FlagSet::stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& help) {
  *p = def;
  flags_[name] = Flag{Kind::String, help, def, p};
}

// Parsed like any other string. The secret mark makes parseOne record where the value stood and
// keeps the default out of the usage.
void FlagSet::secretVar(std::string* p, const std::string& name, const std::string& def, const std::string& help) {
  *p = def;
  flags_[name] = Flag{Kind::String, help, def, p, true};
}

void FlagSet::durationVar(Duration* p, const std::string& name, Duration def, const std::string& help) {
  *p = def;
  flags_[name] = Flag{Kind::Interval, help, formatDuration(def), p};
}

void FlagSet::boolVar(bool* p, const std::string& name, bool def, const std::string& help) {
  *p = def;
  flags_[name] = Flag{Kind::Bool, help, def ? "true" : "false", p};
}

// A value that can't be parsed leaves the target as it was.
Error FlagSet::set(Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      return {};
    case Kind::Interval: {
      auto d = parseDuration(value);
      if (!d) return errParse;
      *static_cast<Duration*>(f.target) = *d;
      return {};
    }
    case Kind::Bool: {
      auto b = boolSpelling(value);
      if (!b) return errParse;
      *static_cast<bool*>(f.target) = *b;
      return {};
    }
  }
  return {};
}

// Returns the error it was given, so parseOne can print and fail in one expression.
Error FlagSet::failf(Error err) {
  out_ << err.text() << "\n";
  if (usage)
    usage();
  else
    printDefaults();
  return err;
}

// One flag off the front of args: true when one was parsed, false at the end
// of the flags.
Result<bool> FlagSet::parseOne(std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string s = args.front();
  // A lone "-" or a plain word ends the flags and stays in args as the first positional argument.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    // A bare "--" also ends the flags, but is itself removed.
    if (s.size() == 2) {
      args.erase(args.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf(errorf("bad flag syntax: %s", s)));
  args.erase(args.begin());
  // The count of arguments taken so far is also this one's index in the original input, although
  // args shrinks.
  const size_t at = consumed_++;
  bool hasValue = false;
  std::string value;
  Position valueAt;
  // Splits at the first "=", so a value may contain more of them. The offset adds back the dashes
  // cut from name: for "--token=abc" it is 2 + 5 + 1 = 8.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
    valueAt = {at, minuses + eq + 1};
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only when the set defines no flag of that name. Help prints the usage without an
    // error line.
    if (name == "help" || name == "h") {
      if (usage)
        usage();
      else
        printDefaults();
      return fail(ErrHelp);
    }
    return fail(failf(errorf("flag provided but not defined: -%s", name)));
  }
  Flag& f = it->second;
  if (f.kind == Kind::Bool) {
    // A switch never takes the next argument: "-fs-browse false" turns it on and leaves "false" as
    // a positional argument.
    if (!hasValue) value = "true";  // a switch alone turns on
    if (Error e = set(f, value)) return fail(failf(errorf("invalid boolean value %q for -%s: %v", value, name, e)));
    return true;
  }
  // The next argument is taken whatever it looks like, even with a leading dash.
  if (!hasValue && !args.empty()) {
    hasValue = true;
    value = args.front();
    args.erase(args.begin());
    valueAt = {consumed_++, 0};
  }
  if (!hasValue) return fail(failf(errorf("flag needs an argument: -%s", name)));
  // Recorded before the value is stored, and once for each time the flag is given.
  if (f.secret) secrets_.push_back(valueAt);
  if (Error e = set(f, value)) return fail(failf(errorf("invalid value %q for flag -%s: %v", value, name, e)));
  return true;
}

Error FlagSet::parse(const std::vector<std::string>& input) {
  std::vector<std::string> args = input;
  // Reset so that positions from an earlier parse don't mix with the new ones.
  consumed_ = 0;
  secrets_.clear();
  for (;;) {
    auto r = parseOne(args);
    if (!r) return r.error();
    if (!*r) break;
  }
  rest_ = std::move(args);
  return {};
}

// " (default ...)" unless the default is the kind's zero value.
std::string FlagSet::defaultNote(const Flag& f) {
  switch (f.kind) {
    case Kind::String:
      if (f.defText.empty()) return "";
      // Says only that a default exists: it may be a token from the environment, and the usage
      // would print it.
      return f.secret ? " (default: definido, oculto)" : format(" (default %q)", f.defText);
    case Kind::Interval:
      return f.defText == "0s" ? "" : format(" (default %v)", f.defText);
    case Kind::Bool:
      return f.defText == "false" ? "" : format(" (default %v)", f.defText);
  }
  return "";
}

void FlagSet::printDefaults() const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (f.kind == Kind::String)
      line += " string";
    else if (f.kind == Kind::Interval)
      line += " duration";
    out_ << line << "\n    \t" << f.help << defaultNote(f) << "\n";
  }
}

}  // namespace velmora::cmd
