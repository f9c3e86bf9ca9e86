#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/crash.h"
#include "base/oserror.h"

namespace velmora {

namespace {

// A signal handler can reach nothing else: the first is set once before the
// handlers are installed, the second whenever the log file comes or goes.
std::atomic<int> crashLogFd{-1};
std::atomic<int> crashFileFd{-1};

// An own stack, so a stack overflow is logged too.
alignas(16) char crashStack[64 * 1024];

struct fatal {
  int sig;
  const char* name;
};
constexpr fatal kFatal[] = {{SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
                            {SIGFPE, "SIGFPE"},   {SIGABRT, "SIGABRT"}, {SIGSYS, "SIGSYS"}};

// Appends text at p without overflowing end; only async-signal-safe work.
char* put(char* p, char* end, const char* text) {
  while (*text && p < end) *p++ = *text++;
  return p;
}

char* putNumber(char* p, char* end, long v, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && n < 20);
  while (n < width && n < 20) digits[n++] = '0';
  while (n > 0 && p < end) *p++ = digits[--n];
  return p;
}

// UTC RFC 3339 from the clock, by civil-from-days arithmetic (no locale, no lock).
char* putTime(char* p, char* end) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  long secs = ts.tv_sec, days = secs / 86400, rem = secs % 86400;
  long z = days + 719468, era = z / 146097, doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  long year = yoe + era * 400 + (month <= 2);
  p = putNumber(p, end, year, 4);
  p = put(p, end, "-");
  p = putNumber(p, end, month, 2);
  p = put(p, end, "-");
  p = putNumber(p, end, day, 2);
  p = put(p, end, "T");
  p = putNumber(p, end, rem / 3600, 2);
  p = put(p, end, ":");
  p = putNumber(p, end, rem / 60 % 60, 2);
  p = put(p, end, ":");
  p = putNumber(p, end, rem % 60, 2);
  return put(p, end, "Z");
}

void onFatal(int sig) {
  int saved = errno;
  const char* name = "?";
  for (const auto& f : kFatal)
    if (f.sig == sig) name = f.name;
  char line[256];
  char *p = line, *end = line + sizeof line - 1;
  p = put(p, end, "{\"time\":\"");
  p = putTime(p, end);
  p = put(p, end, "\",\"level\":\"ERROR\",\"msg\":\"el agente terminó por una señal\",\"signal\":\"");
  p = put(p, end, name);
  p = put(p, end, "\"}\n");
  for (const auto* target : {&crashLogFd, &crashFileFd}) {
    if (int fd = target->load(); fd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(fd, line, static_cast<size_t>(p - line));
    }
  }
  errno = saved;
  // SA_RESETHAND put the default action back: the signal ends the process.
  raise(sig);
}

}  // namespace

Error disableCoreDumps() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return osError("prctl", "PR_SET_DUMPABLE", errno);
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return osError("setrlimit", "RLIMIT_CORE", errno);
  return {};
}

void logFatalSignals(int fd) {
  crashLogFd.store(fd);
  stack_t ss{};
  ss.ss_sp = crashStack;
  ss.ss_size = sizeof crashStack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onFatal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_NODEFER;
  for (const auto& f : kFatal) sigaction(f.sig, &sa, nullptr);
}

void alsoLogFatalSignalsTo(int fd) { crashFileFd.store(fd); }

}  // namespace velmora
