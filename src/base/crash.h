// Keeping the agent's secrets (its token, repository passwords, storage keys)
// out of core dumps, while a crash still leaves a trace in the log.
#pragma once

#include "base/error.h"

namespace velmora {

// Makes the process non-dumpable (no core file, no ptrace by other users'
// processes, /proc/self owned by root) and sets its core size limit to 0,
// which its children inherit. Linux only; elsewhere it does nothing (on
// Windows the service's crash dumps are a setting of the machine).
[[nodiscard]] Error disableCoreDumps();

// On a fatal signal (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS) writes
// one JSON log line naming the signal to `fd`, then lets the signal end the
// process as it would have. Call once, early, from the main thread; `fd`
// must stay open for the life of the process. Nothing elsewhere than on POSIX.
void logFatalSignals(int fd);

// Writes that line to `fd` as well (-1: no longer), for a log kept in a file.
// Safe from any thread at any time; `fd` must stay open while it is set.
void alsoLogFatalSignalsTo(int fd);

}  // namespace velmora
