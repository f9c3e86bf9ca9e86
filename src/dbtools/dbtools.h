// The engines' dump programs found on this machine: mysqldump for MySQL,
// mariadb-dump (or a MariaDB build of mysqldump) for MariaDB and pg_dump for
// PostgreSQL. The agent carries none of its own.
//
// A Detector looks in the agent's tools folder, along the PATH and in the
// versioned folders the engines install into, and reports for each engine
// the first program that prints a version it recognises. A Registry keeps
// the last result for the heartbeat and the database jobs.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/types.h"
#include "base/context.h"
#include "base/timefmt.h"

namespace velmora::dbtools {

using DumpTool = api::DumpTool;

// The tools folder of a default installation: "/opt/velmora/tools" here,
// <Program Files>\Velmora\tools on Windows. The missing-tool message names it.
std::string DefaultDir();

// Creates the tools folder and its missing parents, each 0755 whatever the
// umask (owned by the agent's user: root).
[[nodiscard]] Error MakeDir(const std::string& dir);

// Why a program of the tools folder `dir` may not be run: the file or a
// folder from `dir` down to it is not owned by root (or the agent's own
// user) or can be written by its group or others. Empty when it may run.
Error CheckTool(const std::string& dir, const std::string& path);

// How the tools are searched for. Every field may stay empty; the agent sets
// Dir and Refused, tests replace the system.
struct Detector {
  // The agent's tools folder, searched first.
  std::string Dir;
  // Windows: the Program Files folders; empty: %ProgramFiles% and
  // %ProgramFiles(x86)%.
  std::vector<std::string> ProgramFiles;
  // The PATH search for a program name; empty result when not found.
  std::function<std::string(const std::string& name)> LookPath;
  // Runs a program with --version: its standard output and error together.
  std::function<Result<std::string>(const Context& ctx, const std::string& path)> Output;
  // The path exists and is not a folder.
  std::function<bool(const std::string& path)> Exists;
  // Why a file of the tools folder may not be run; empty: CheckTool.
  std::function<Error(const std::string& dir, const std::string& path)> Check;
  // Told of each file of the tools folder that is left out, and why.
  std::function<void(const std::string& path, const Error& why)> Refused;
  // The paths matching a pattern ("*" within one element); errors ignored.
  std::function<std::vector<std::string>(const std::string& pattern)> Glob;
  // "windows" or "linux"; empty: the system this was built for.
  std::string System;
  // How long one --version run may take; zero: 10 s.
  Duration VersionLimit{};

  // At most one tool per engine, in the order mysql, mariadb, postgres.
  // Never fails: candidates that do not start, fail, hang past 10 s or print
  // no known version are skipped.
  std::vector<DumpTool> Detect(const Context& ctx) const;

  // The paths tried for one program name, in order (exposed for tests).
  std::vector<std::string> places(const std::string& name) const;
};

// The latest detection, shared by the heartbeat and the job loop.
//
// Thread safety: every operation may be called from any thread; copies are
// handed out, and a detection runs outside the lock (the later store wins).
class Registry {
 public:
  explicit Registry(Detector detector, std::function<Time()> now = {});

  // Detects again and stores the result and the time.
  std::vector<DumpTool> Refresh(const Context& ctx);
  // The stored list and when it was made (none before the first refresh).
  std::pair<std::vector<DumpTool>, std::optional<Time>> Snapshot() const;
  // The first stored tool of this engine; never detects.
  std::optional<DumpTool> Find(const std::string& engine) const;
  // The tools folder searched first ("" when none).
  const std::string& Dir() const { return detector_.Dir; }

 private:
  const Detector detector_;
  const std::function<Time()> now_;
  mutable std::mutex mu_;  // guards tools_ and checkedAt_
  std::vector<DumpTool> tools_;
  std::optional<Time> checkedAt_;
};

// "ninguna", or "<bin> <version>" per tool joined by ", ".
std::string Describe(const std::vector<DumpTool>& tools);
// The version in a --version output, or "".
std::string ParseVersion(std::string_view text);
// The number before the first "."; none when it is not a decimal number.
std::optional<int> Major(std::string_view version);
// The output names MariaDB.
bool isMariaDB(std::string_view text);

// What a dump program (and its --version probe) may see of an environment
// (name=value entries): the program search path, the locale and, on Windows,
// what the system needs to start a program. Nothing else: never a token,
// password or key of the agent. Names are compared without regard to case on
// Windows.
std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& from, const std::string& system = "");
// The same, of the agent's own environment.
std::vector<std::string> ProgramEnvironment();

// The first program searched for an engine ("mysqldump", "mariadb-dump",
// "pg_dump"), without extension; "" for an unknown engine.
std::string firstCandidate(const std::string& engine);
// A program's file name on this build's system (".exe" on Windows).
std::string fileName(const std::string& program);

}  // namespace velmora::dbtools
