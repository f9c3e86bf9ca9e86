/*
 * Tests the launcher against real children. The test binary starts itself again with a marker and
 * a mode as arguments; such a run is caught during static initialization, plays the chosen mode
 * and leaves before a test can run. The helpers build these commands, read a child's pipe to its
 * end and wait for a "ready" line, so that a test can signal a child after its handlers are set.
 * The last test covers the program lookup on PATH.
 */
#include "base/process.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/oserror.h"
#include "base/sync.h"
#include "tests/support/tempdir.h"

extern char** environ;

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The test binary doubles as the child: "<self> --process-test-child MODE ...".
int childMain(const std::vector<std::string>& a) {
  const std::string& mode = a[0];
  auto say = [](const std::string& s) { [[maybe_unused]] ssize_t n = ::write(1, s.data(), s.size()); };
  if (mode == "args") {
    // The zero byte ends each argument, so that empty ones and those with spaces or line breaks
    // can be told apart.
    for (size_t i = 1; i < a.size(); ++i) say(a[i] + '\0');
    return 0;
  }
  if (mode == "env") {
    for (char** e = environ; *e; ++e) say(std::string(*e) + '\0');
    return 0;
  }
  if (mode == "exit") {
    say("out");
    [[maybe_unused]] ssize_t n = ::write(2, "err", 3);
    return std::atoi(a[1].c_str());
  }
  if (mode == "setup") {  // stdin, process group, blocked and ignored signals, folder
    char c;
    ssize_t in = ::read(0, &c, 1);
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    struct sigaction sa {};
    sigaction(SIGINT, nullptr, &sa);
    say(std::to_string(in) + " " + std::to_string(getpgid(0) == getpid()) + " " +
        std::to_string(sigismember(&blocked, SIGINT)) + " " + std::to_string(sa.sa_handler == SIG_IGN) + " " +
        std::filesystem::current_path().string());
    return 0;
  }
  if (mode == "trap") {  // SIGINT ends it with the code given
    // Static because a handler must be a plain function: the lambda can't capture, yet may use a
    // static.
    static int code = std::atoi(a[1].c_str());
    signal(SIGINT, [](int) { _exit(code); });
    // Printed after the handler is in place, so a parent that waits for it can't send SIGINT too
    // early.
    say("ready\n");
    for (;;) pause();
  }
  if (mode == "ignore") {
    signal(SIGINT, SIG_IGN);
    say("ready\n");
    ::sleep(60);
    return 0;
  }
  if (mode == "grandchild") {  // leaves a descendant holding stdout and stderr
    pid_t p = fork();
    if (p == 0) {
      // A forked process leads no group, so setsid succeeds and moves it out of reach of signals
      // to the child's group.
      if (a.size() > 1 && a[1] == "setsid") setsid();  // out of the child's group
      ::sleep(60);
      _exit(0);
    }
    // The pid goes to stderr, so the test learns whom to check while stdout may be the stream it
    // pipes.
    std::string text = std::to_string(p) + "\n";
    [[maybe_unused]] ssize_t n = ::write(2, text.data(), text.size());
    return 0;
  }
  if (mode == "spin") {  // uses the processor time given in milliseconds
    // clock() counts processor time, not elapsed time: 50 gives 50 * 1000000 / 1000 = 50000 ticks.
    auto until = static_cast<std::clock_t>(std::atol(a[1].c_str()) * CLOCKS_PER_SEC / 1000);
    while (std::clock() < until) {
    }
    return 0;
  }
  if (mode == "big") {
    std::string chunk(1 << 16, 'x');
    // 8388608 bytes come out as 128 full chunks of 65536; a smaller rest would be cut to size.
    for (long left = std::atol(a[1].c_str()); left > 0; left -= static_cast<long>(chunk.size()))
      say(chunk.substr(0, static_cast<size_t>(std::min<long>(left, static_cast<long>(chunk.size())))));
    return 0;
  }
  return 99;
}

// Static initialization gets no argc or argv, so the command line comes from /proc, its arguments
// ended by zero bytes. A child run leaves through _exit here, so neither main nor the tests run in
// it.
const bool runAsChild = [] {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  std::vector<std::string> argv;
  std::stringstream ss(all);
  for (std::string s; std::getline(ss, s, '\0');) argv.push_back(s);
  if (argv.size() >= 3 && argv[1] == "--process-test-child")
    _exit(childMain(std::vector<std::string>(argv.begin() + 2, argv.end())));
  return false;
}();

// An absolute path, so the child starts also when its working folder is changed.
std::string self() { return std::filesystem::read_symlink("/proc/self/exe"); }

Command child(std::vector<std::string> args) {
  Command c;
  c.program = self();
  c.args = {"--process-test-child"};
  c.args.insert(c.args.end(), args.begin(), args.end());
  return c;
}

std::vector<std::string> splitZero(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  // "a\0\0b\0" gives "a", "", "b": the last zero byte ends an entry and opens no new one.
  for (std::string x; std::getline(ss, x, '\0');) out.push_back(x);
  return out;
}

// Reads the caller's stdout pipe to its end.
Result<std::string> readAll(Process& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// True once the process has ended (gone, or a zombie nobody has reaped yet)
// within 5 s.
bool goneSoon(pid_t pid) {
  // A pidfd also works for a process that is not this one's child, which the wait calls can't
  // watch; it becomes readable at the end.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd ended{fd, POLLIN, 0};
  int n = ::poll(&ended, 1, 5000);
  ::close(fd);
  return n == 1;
}

TEST(ProcessTest, ArgumentsAndExactEnvironment) {
  std::vector<std::string> args{"", "dos palabras", "com\"illas", "salto\nde línea", "-x"};
  std::vector<std::string> a{"args"};
  a.insert(a.end(), args.begin(), args.end());
  auto out = runOutput({}, child(a));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(splitZero(*out), args);

  Command c = child({"env"});
  c.env = std::vector<std::string>{"A=1", "B=2", "path=x", "A=3", "EMPTY="};
  out = runOutput({}, c);
  ASSERT_TRUE(out) << out.error().text();
  // A=1 gives way to A=3, which keeps its own later place, and an entry with an empty value
  // survives.
  EXPECT_EQ(splitZero(*out), (std::vector<std::string>{"B=2", "path=x", "A=3", "EMPTY="}));

  setenv("VELMORA_PROCESS_TEST", "heredado", 1);
  out = runOutput({}, child({"env"}));
  unsetenv("VELMORA_PROCESS_TEST");
  ASSERT_TRUE(out);
  auto env = splitZero(*out);
  EXPECT_NE(std::find(env.begin(), env.end(), "VELMORA_PROCESS_TEST=heredado"), env.end());
}

TEST(ProcessTest, NullStdinOwnGroupCleanSignalsAndFolder) {
  // Blocked or ignored signals of the agent must not reach the child.
  sigset_t intOnly, old;
  sigemptyset(&intOnly);
  sigaddset(&intOnly, SIGINT);
  pthread_sigmask(SIG_BLOCK, &intOnly, &old);
  auto oldHandler = signal(SIGINT, SIG_IGN);
  Command c = child({"setup"});
  c.dir = "/tmp";
  auto out = runOutput({}, c);
  // Restored ahead of the assertions, since a failing ASSERT leaves the test at once.
  signal(SIGINT, oldHandler);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << out.error().text();
  // In order: nothing read from stdin, leader of its own group, SIGINT neither blocked nor
  // ignored, the folder asked for.
  EXPECT_EQ(*out, "0 1 0 0 /tmp");
}

TEST(ProcessTest, ExitStatusAndStreams) {
  struct Case {
    int code;
    std::string text;
  };
  for (const Case& tc : std::vector<Case>{{0, ""}, {3, "exit status 3"}, {10, "exit status 10"}}) {
    SCOPED_TRACE(tc.code);
    std::string out, err;
    Command c = child({"exit", std::to_string(tc.code)});
    c.stdoutSink = [&](std::string_view s) { out += s; };
    c.stderrSink = [&](std::string_view s) { err += s; };
    auto p = Process::start({}, c);
    ASSERT_TRUE(p);
    // The sinks run on the supervisor thread, which wait() joins, so out and err need no lock
    // after it.
    Error e = (*p)->wait();
    EXPECT_EQ(e.text(), tc.text);
    EXPECT_EQ(exitCode(e), tc.code == 0 ? -1 : tc.code);
    EXPECT_EQ(exitStatus(e), tc.code);
    EXPECT_EQ(out, "out");
    EXPECT_EQ(err, "err");
  }
}

TEST(ProcessTest, StartFailures) {
  Command c;
  // A path with "/" and a bare name take different spawn calls; both must report the missing
  // program from start.
  c.program = "/nonexistent/restic";
  auto p = Process::start({}, c);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "exec /nonexistent/restic: no such file or directory");
  EXPECT_TRUE(Is(p.error(), ErrNotExist));

  c.program = "velmora-no-such-program";
  p = Process::start({}, c);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrNotExist));

  auto [ctx, cancel] = withCancel({});
  cancel();
  p = Process::start(ctx, child({"exit", "0"}));
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), ErrCanceled));
}

TEST(ProcessTest, LargeOutputThroughPipeAndSink) {
  // 8 << 20 is 8388608 bytes, far more than a pipe holds by default, so the child can finish only
  // if its output is read all along.
  const long size = 8 << 20;
  auto p = Process::start({}, [] {
    Command c = child({"big", std::to_string(size)});
    c.pipeStdout = true;
    return c;
  }());
  ASSERT_TRUE(p);
  auto out = readAll(**p);
  ASSERT_TRUE(out);
  EXPECT_EQ(static_cast<long>(out->size()), size);
  EXPECT_FALSE((*p)->wait());

  size_t seen = 0;
  Command c = child({"big", std::to_string(size)});
  c.stdoutSink = [&](std::string_view s) { seen += s.size(); };
  auto q = Process::start({}, c);
  ASSERT_TRUE(q);
  EXPECT_FALSE((*q)->wait());
  EXPECT_EQ(static_cast<long>(seen), size);
}

// Starts a child that prints "ready" on its piped stdout and waits for it.
std::unique_ptr<Process> startReady(const Context& ctx, Command c) {
  c.pipeStdout = true;
  auto p = Process::start(ctx, std::move(c));
  EXPECT_TRUE(p);
  if (!p) return nullptr;
  char buf[6];
  size_t got = 0;
  // A pipe may deliver the 6 bytes in pieces, so reads go on until they are complete.
  while (got < sizeof buf) {
    auto n = (*p)->read(buf + got, sizeof buf - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  EXPECT_EQ(std::string(buf, got), "ready\n");
  return std::move(*p);
}

TEST(ProcessTest, CancelInterruptsTheGroup) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;
    std::chrono::milliseconds grace;
  };
  // A child that obeys the interrupt gets a long grace: a loaded machine (or a
  // sanitizer's deferred signal delivery) must not turn its exit into a kill.
  std::vector<Case> cases{
      {"interrupted child fails", {"trap", "7"}, "exit status 7", 10s},
      {"interrupted child that exits 0 reports the cancellation", {"trap", "0"}, ErrCanceled.text(), 10s},
      {"child ignoring the interrupt is killed after the grace", {"ignore"}, "signal: killed", 200ms},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = withCancel({});
    Command c = child(tc.args);
    c.grace = tc.grace;
    auto p = startReady(ctx, c);
    ASSERT_TRUE(p);
    auto t0 = std::chrono::steady_clock::now();
    cancel();
    // The pipe reaches its end as the child dies, before the streams would be cut, so reading
    // succeeds in each case.
    auto rest = readAll(*p);
    EXPECT_TRUE(rest);
    Error e = p->wait();
    EXPECT_EQ(e.text(), tc.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  }
}

TEST(ProcessTest, DescendantsHoldingTheStreamsAfterTheChildExited) {
  struct Case {
    std::string name;
    bool setsid;  // the descendant leaves the child's group
    bool piped;
  };
  std::vector<Case> cases{
      {"in the group, caller's pipe: killed after the grace", false, true},
      {"in the group, sinks: killed after the grace", false, false},
      {"own session, caller's pipe: streams cut", true, true},
      {"own session, sinks: streams cut", true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string err;
    Command c = child({"grandchild", tc.setsid ? "setsid" : "stay"});
    // The child exits at once; 200 ms later its group is killed. A descendant in the group dies
    // and the streams end, one in its own session survives and makes the supervisor cut them 250
    // ms after that.
    c.grace = 200ms;
    c.pipeStdout = tc.piped;
    if (!tc.piped) c.stdoutSink = [](std::string_view) {};
    c.stderrSink = [&](std::string_view s) { err += s; };
    auto p = Process::start({}, c);
    ASSERT_TRUE(p);
    auto t0 = std::chrono::steady_clock::now();
    if (tc.piped) {
      auto r = readAll(**p);
      EXPECT_EQ(!r && Is(r.error(), ErrOutputClosed), tc.setsid);
    }
    Error e = (*p)->wait();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    pid_t grandchild = std::atoi(err.c_str());
    ASSERT_GT(grandchild, 0);
    if (tc.setsid) {
      EXPECT_TRUE(Is(e, ErrOutputClosed)) << e.text();
      ::kill(grandchild, SIGKILL);
    } else {
      EXPECT_FALSE(e) << e.text();
    }
    EXPECT_TRUE(goneSoon(grandchild));
  }
}

TEST(ProcessTest, SignalAndKillFromAnotherThread) {
  // A signal goes to the child; after the reaping it goes nowhere.
  auto p = startReady({}, child({"trap", "5"}));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->signal(SIGINT));
  EXPECT_EQ(p->wait().text(), "exit status 5");
  // The child is reaped by now: the kernel answers ESRCH, which signal() treats as success.
  EXPECT_FALSE(p->signal(SIGTERM));

  // kill() ends a child that ignores interrupts long before its grace period,
  // while wait() runs on another thread.
  Command c = child({"ignore"});
  // Longer than the 30 s limit below, so only kill() can make the test pass.
  c.grace = 60s;
  auto q = startReady({}, c);
  ASSERT_TRUE(q);
  Error waited;
  std::thread waiter([&] { waited = q->wait(); });
  auto t0 = std::chrono::steady_clock::now();
  q->kill();
  waiter.join();
  EXPECT_EQ(waited.text(), "signal: killed");
  EXPECT_EQ(exitStatus(waited), 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST(ProcessTest, UsageOfTheReapedChild) {
  auto p = Process::start({}, child({"spin", "50"}));
  ASSERT_TRUE(p);
  ASSERT_FALSE((*p)->wait());
  ResourceUsage u = (*p)->usage();
  EXPECT_GE(u.user + u.system, 40ms);  // the tick-based split may round a little
  EXPECT_LT(u.user + u.system, 60s);
  EXPECT_GT(u.maxRssKiB, 0);
}

TEST(ProcessTest, DestroyingWithoutWaitKillsTheChild) {
  pid_t pid;
  {
    auto p = startReady({}, child({"ignore"}));
    ASSERT_TRUE(p);
    pid = p->pid();
  }
  // Signal 0 only tests for existence, and a zombie would still count; ESRCH shows that the
  // destructor also reaped the child.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(LookPathTest, FindsExecutables) {
  EXPECT_EQ(lookPath("sh").front(), '/');
  EXPECT_EQ(lookPath("/bin/sh"), "/bin/sh");
  EXPECT_EQ(lookPath("velmora-no-such-program"), "");
  testing::TempDir dir;
  std::string plain = dir.file("plain");
  ASSERT_FALSE(writeFileAtomic(dir.path(), "plain", "#!/bin/sh\n"));  // mode 0600: not executable
  EXPECT_EQ(lookPath(plain), "");
  EXPECT_EQ(lookPath(""), "");

  // Every entry of PATH is tried, in order, past missing and empty ones.
  ASSERT_EQ(::chmod(plain.c_str(), 0700), 0);
  // Copied into a string because setenv may invalidate what getenv returned.
  std::string path = std::getenv("PATH");
  // Splits into a missing folder, an empty entry for the current folder, and the one that has the
  // file.
  setenv("PATH", ("/nonexistent::" + dir.path()).c_str(), 1);
  std::string found = lookPath("plain");
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(found, plain);
}

}  // namespace
}  // namespace velmora
