// reaper USAGE PROGRAM ARGS...: runs PROGRAM and writes what every process
// below it used, one line each as it ends: its pid, its name, the monotonic
// time it was reaped, its user and system seconds and its peak resident KiB.
//
// Wine starts a Windows program's children through a double fork, so they
// are nobody's children and no wait of their parent accounts for them; as a
// child subreaper this program receives them and reads their figures from
// the kernel when it reaps them. SIGINT and SIGTERM go on to PROGRAM; once it
// ended, what is left below it gets 30 s to end. Exits as PROGRAM did.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

volatile sig_atomic_t child = 0;

void forward(int sig) {
  if (child > 0) kill(child, sig);
}

void wakeUp(int) {}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double monotonic() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A zombie's name is still there until it is reaped.
std::string nameOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
}

void handle(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);  // no SA_RESTART: an alarm ends a wait
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: reaper USO PROGRAMA [ARGUMENTOS...]\n");
    return 2;
  }
  FILE* usage = std::fopen(argv[1], "w");
  if (!usage) {
    std::perror(argv[1]);
    return 1;
  }
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    std::perror("prctl");
    return 1;
  }
  handle(SIGINT, forward);
  handle(SIGTERM, forward);
  handle(SIGALRM, wakeUp);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (pid == 0) {
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  child = pid;
  int code = 1;
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR && child > 0) continue;
      break;  // none left, or the 30 s are over
    }
    std::string name = nameOf(info.si_pid);
    int status = 0;
    rusage ru{};
    if (wait4(info.si_pid, &status, 0, &ru) != info.si_pid) continue;
    std::fprintf(usage, "%d\t%s\t%.3f\t%.3f\t%.3f\t%ld\n", info.si_pid, name.c_str(), monotonic(), seconds(ru.ru_utime),
                 seconds(ru.ru_stime), ru.ru_maxrss);
    std::fflush(usage);
    if (info.si_pid == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      child = 0;
      alarm(30);
    }
  }
  std::fclose(usage);
  return code;
}
