// Child processes: an exact environment, standard input from /dev/null,
// output through pipes, a process group of its own, and cancellation that
// interrupts the group and kills it after a grace period.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reader.h"

namespace velmora {

// Receives a child's output in pieces, on the launcher's copying thread, one
// call at a time. It must not block for long: the child waits on a full pipe.
using OutputSink = std::function<void(std::string_view)>;

// What a child used, from the operating system's account of it.
struct ResourceUsage {
  Duration user{}, system{};  // processor time of the child and the children it waited for
  int64_t maxRssKiB = 0;      // its largest resident set
};

// How a child ended when it did not exit with 0. Its error text is
// "exit status N" or "signal: killed" (and the like).
struct ExitError {
  int code = -1;   // the exit code, or -1 when a signal ended the child
  int signal = 0;  // the signal that ended the child, or 0
};

// The exit code in err's chain, or -1 when err is not an exit failure.
int exitCode(const Error& err);
// wait()'s result as a shell shows it: the exit code, or 128 + the signal
// that ended the child; 0 when it exited with 0, also when its output had to
// be cut or its context ended.
int exitStatus(const Error& waitErr);

// What the output streams report after the grace period closed them while a
// descendant still held them open.
extern const Error ErrOutputClosed;

// The absolute path of a program: as given when it holds a "/", else the
// first executable regular file of that name on PATH (an empty entry is the
// current folder); empty when there is none.
std::string lookPath(const std::string& bin);

// A configured child, not yet started.
struct Command {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // the arguments after the program's name
  // The child's exact environment (a later entry replaces an earlier one of
  // the same name); none: the agent's own environment.
  std::optional<std::vector<std::string>> env;
  std::string dir;  // working folder; empty: the agent's
  // Standard output goes to the caller (Process::read) when pipeStdout is
  // set, otherwise to stdoutSink; an empty sink discards it. Same for stderr.
  bool pipeStdout = false;
  OutputSink stdoutSink;
  OutputSink stderrSink;
  // How long the group may take to end after the context ended (or the
  // child's output to close after it exited) before it is killed.
  Duration grace = std::chrono::seconds(30);
};

// A running child. When the context given to start ends, SIGINT goes to the
// child's process group; whatever of the group is still alive `grace` later
// gets SIGKILL. Once the child has exited, its output streams get `grace` to
// reach their end; then the group is killed and the streams are closed, so
// wait() always returns.
//
// Thread safety: one caller thread uses the object; cancellation may come
// from any thread.
class Process : public Reader {
 public:
  // A context that has already ended starts nothing and returns its error.
  [[nodiscard]] static Result<std::unique_ptr<Process>> start(const Context& ctx, Command cmd);

  // Kills the group and reaps the child when wait() was not called.
  ~Process() override;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const;

  // Sends sig to the child alone (not its group). Safe from any thread at any
  // time: once the child has been reaped nothing is sent and nothing fails.
  Error signal(int sig);

  // Kills the child's group now, as the end of the grace period would. Safe
  // from any thread, also while another thread is in wait().
  void kill();

  // The child's standard output (pipeStdout only): 0 at its end,
  // ErrOutputClosed once the grace period has closed it.
  Result<size_t> read(char* buf, size_t n) override;

  // Waits for the child and for the copying of its streams. Empty when the
  // child exited with 0 and its output was complete; an ExitError-typed error
  // when it failed; the context's error when it was interrupted yet exited
  // with 0; ErrOutputClosed when its streams had to be cut. Reading stdout
  // must be over before this is called; unread output is thrown away. Call once.
  Error wait();

  // What the child used; known once wait() has returned.
  ResourceUsage usage() const;

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the command to its end and returns its standard output.
[[nodiscard]] Result<std::string> runOutput(const Context& ctx, Command cmd);

}  // namespace velmora
