/*
 * Forks a child that dies of a chosen signal, then judges it from the parent by the bytes it left
 * in a pipe and by its wait status. The child's first line carries what the kernel reports about
 * core dumps; what follows the newline must parse as a JSON log entry.
 */
#include "base/crash.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmora {
namespace {

struct crashed {
  std::string output;  // what the child wrote to its log descriptor
  int status = 0;
};

// A child that hardens itself, reports what the kernel says, then dies of sig.
crashed crashChild(int sig) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    logFatalSignals(fds[1]);
    // An empty Error means success, so the negation prints ok=1 when it worked.
    bool ok = !disableCoreDumps();
    rlimit core{};
    getrlimit(RLIMIT_CORE, &core);
    char line[128];
    int n =
        std::snprintf(line, sizeof line, "ok=%d dumpable=%d core=%llu/%llu\n", ok, prctl(PR_GET_DUMPABLE),
                      static_cast<unsigned long long>(core.rlim_cur), static_cast<unsigned long long>(core.rlim_max));
    [[maybe_unused]] ssize_t w = write(fds[1], line, static_cast<size_t>(n));
    if (sig == SIGABRT) std::abort();
    raise(sig);
    // Reached if raise returns; the child then exits normally and the WIFSIGNALED assertion fails.
    _exit(0);
  }
  // While the parent holds a write end, read never reports end of file and the loop below would
  // hang.
  close(fds[1]);
  crashed c;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) c.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  // Waiting comes after draining the pipe, so a child blocked on a full pipe cannot deadlock with
  // its parent.
  waitpid(pid, &c.status, 0);
  return c;
}

TEST(CrashTest, NoCoreDumpsAndTheSignalIsLogged) {
  for (auto [sig, name] : {std::pair{SIGSEGV, "SIGSEGV"}, std::pair{SIGABRT, "SIGABRT"}, std::pair{SIGBUS, "SIGBUS"}}) {
    SCOPED_TRACE(name);
    crashed c = crashChild(sig);
    ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status;
    EXPECT_EQ(WTERMSIG(c.status), sig);  // the signal still ends the process
    EXPECT_FALSE(WCOREDUMP(c.status));
    size_t nl = c.output.find('\n');
    ASSERT_NE(nl, std::string::npos) << c.output;
    EXPECT_EQ(c.output.substr(0, nl), "ok=1 dumpable=0 core=0/0");
    auto logged = parseJson(c.output.substr(nl + 1));
    ASSERT_TRUE(logged) << c.output;
    EXPECT_EQ((*logged)["level"], "ERROR");
    EXPECT_EQ((*logged)["msg"], "el agente terminó por una señal");
    EXPECT_EQ((*logged)["signal"], name);
    EXPECT_EQ((*logged)["time"].get<std::string>().size(), 20u) << *logged;
  }
}

}  // namespace
}  // namespace velmora
