#include "restic/internal.h"

namespace velmora::restic {

// Windows has no env program: a launcher that starts the dump program with
// an environment of its own comes with the Windows database backups. Until
// then no dump runs with restic's environment.
Result<Args> dumpProgram(const Env&, const Args&) {
  return fail(Error("esta versión del agente todavía no respalda bases de datos en Windows"));
}

}  // namespace velmora::restic
