/*
 * Runs one child program and turns its output into a list that callers can wait on. The launcher's
 * copying thread splits standard output into lines and appends them under mu_; waiter_ waits for
 * the exit, flushes the last unfinished line and then stores the status. Both wake cv_, on which
 * waitForLine and wait sleep.
 */
#include "tests/lab/process.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace velmora::lab {

namespace {

using namespace std::chrono_literals;

// Longer lines are kept cut: a test only reads log lines.
constexpr size_t kMaxLine = 1 << 20;

void toStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) : splitter_(kMaxLine) {
  Command c;
  // at throws on an empty argv, before begin() + 1 could step past the end.
  c.program = argv.at(0);
  c.args.assign(argv.begin() + 1, argv.end());
  c.env = env;
  c.stdoutSink = [this](std::string_view s) {
    splitter_.write(s, [this](std::string_view line, bool) { addLine(line); });
  };
  c.stderrSink = toStderr;
  // Output held open by a leftover descendant is cut this long after the exit.
  c.grace = 5s;
  auto p = velmora::Process::start({}, std::move(c));
  if (!p) throw std::runtime_error("cannot start " + argv[0] + ": " + p.error().text());
  proc_ = std::move(*p);
  waiter_ = std::thread([this] {
    int code = exitStatus(proc_->wait());
    // Must come before status_ is set: whoever sees a code then finds an unterminated last line in
    // lines_ too.
    splitter_.finish([this](std::string_view line, bool) { addLine(line); });
    std::lock_guard l(mu_);
    status_ = code;
    cv_.notify_all();
  });
}

Process::~Process() {
  proc_->kill();  // the whole group, also what the program left behind
  waiter_.join();
}

void Process::addLine(std::string_view line) {
  std::lock_guard l(mu_);
  lines_.emplace_back(line);
  cv_.notify_all();
}

std::vector<std::string> Process::lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

std::optional<std::string> Process::waitForLine(const std::function<bool(const std::string&)>& pred,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  // Counts the lines already tried, so a wake-up tests just the new ones; starting at 0 lets a
  // line that came before the call match. pred runs with mu_ held and must not call lines() or
  // wait().
  size_t seen = 0;
  std::optional<std::string> found;
  cv_.wait_for(l, timeout, [&] {
    for (; seen < lines_.size(); ++seen)
      if (pred(lines_[seen])) {
        found = lines_[seen];
        return true;
      }
    return false;
  });
  return found;
}

void Process::signal(int sig) const {
  if (Error e = proc_->signal(sig)) std::fprintf(stderr, "lab: %s\n", e.text().c_str());
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  cv_.wait_for(l, timeout, [&] { return status_.has_value(); });
  return status_;
}

}  // namespace velmora::lab
