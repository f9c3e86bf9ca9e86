#include <unistd.h>

#include "base/format.h"
#include "restic/internal.h"

namespace velmora::restic {

namespace {

const char kEnv[] = "/usr/bin/env";

}  // namespace

// restic starts the dump program with its own environment, which holds the
// repository's password and the credentials endpoint's token: env -i gives
// the program only what it was meant to get.
Result<Args> dumpProgram(const Env& env, const Args& command) {
  if (command.empty()) return fail(Error("no hay programa de dump"));
  // env reads a first word with "=" as one more variable, and one with a
  // leading "-" as its own option.
  const std::string& program = command.front();
  if (program.find('=') != std::string::npos || program.starts_with("-"))
    return fail(errorf("el programa de dump %q no se puede ejecutar con un entorno propio", program));
  for (const auto& e : env)
    if (e.find('=') == std::string::npos || e.starts_with("=") || e.starts_with("-"))
      return fail(errorf("la variable %q del programa de dump no es válida", e));
  std::string launcher = ::access(kEnv, X_OK) == 0 ? std::string(kEnv) : lookPath("env");
  if (launcher.empty()) return fail(Error("no se encontró env para ejecutar el programa de dump"));
  Args out{launcher, "-i"};
  out.insert(out.end(), env.begin(), env.end());
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

}  // namespace velmora::restic
