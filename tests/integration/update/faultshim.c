// Faults for the built agent under test, loaded with LD_PRELOAD and chosen by
// environment variables (the agent gives its children an environment of its
// own, so they run without them):
//
//   VELMORA_FAULT_DIR=<dir> VELMORA_FAULT_KILL_AT=<n>
//       SIGKILL right after the n-th change that succeeded (rename, link,
//       unlink, remove) of a path below <dir>: a crash between two steps.
//   VELMORA_FAULT_FAIL_RENAME=<path>
//       every rename onto <path> fails with EIO.
//   VELMORA_FAULT_HANG=<function>
//       every call of that function (connect or getpwuid_r) blocks for good,
//       deaf to the caller's cancellation, as a hung network or account
//       service would.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static atomic_int changes;

static const char* setting(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : NULL;
}

static int below(const char* path) {
  const char* dir = setting("VELMORA_FAULT_DIR");
  if (!dir || !path) return 0;
  size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

// Called after a change of `path` that succeeded.
static void changed(const char* path) {
  const char* at = setting("VELMORA_FAULT_KILL_AT");
  if (!at || !below(path)) return;
  if (atomic_fetch_add(&changes, 1) + 1 == atoi(at)) raise(SIGKILL);
}

static void hangIf(const char* function) {
  const char* hang = setting("VELMORA_FAULT_HANG");
  if (!hang || strcmp(hang, function) != 0) return;
  for (;;) pause();
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

int rename(const char* from, const char* to) {
  const char* fail = setting("VELMORA_FAULT_FAIL_RENAME");
  if (fail && strcmp(fail, to) == 0) {
    errno = EIO;
    return -1;
  }
  int rc = NEXT(rename)(from, to);
  if (rc == 0) changed(to);
  return rc;
}

int link(const char* from, const char* to) {
  int rc = NEXT(link)(from, to);
  if (rc == 0) changed(to);
  return rc;
}

int unlink(const char* path) {
  int rc = NEXT(unlink)(path);
  if (rc == 0) changed(path);
  return rc;
}

int remove(const char* path) {
  int rc = NEXT(remove)(path);
  if (rc == 0) changed(path);
  return rc;
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  hangIf("connect");
  return NEXT(connect)(fd, addr, len);
}

int getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t n, struct passwd** out) {
  hangIf("getpwuid_r");
  return NEXT(getpwuid_r)(uid, pw, buf, n, out);
}
