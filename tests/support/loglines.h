// The agent's JSON log lines in tests: read from a logger's MemorySink, from
// a program's output or from any text; found by message; waited for while
// another thread still writes them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"

namespace velmora::testing {

// The line as a JSON object; none when it is anything else.
std::optional<Json> parseLogLine(std::string_view line);

// The JSON objects among the lines, in order; other lines are skipped.
std::vector<Json> logLines(const std::vector<std::string>& lines);
// The same for text with one line per line feed (a log file, a stream's output).
std::vector<Json> logLinesOfText(std::string_view text);
// A logger's lines; one that is not a JSON object is a test failure.
std::vector<Json> logLines(const MemorySink& sink);

// The lines whose "msg" is msg.
std::vector<Json> logged(const std::vector<Json>& lines, const std::string& msg);
std::vector<Json> logged(const MemorySink& sink, const std::string& msg);

// Lines written by other threads, kept in order; a test can wait for one.
//
// Thread safety: every method may be called from any thread.
class LineLog {
 public:
  void add(std::string line);
  std::vector<std::string> lines() const;
  // Every line followed by a line feed.
  std::string text() const;
  std::vector<Json> logged(const std::string& msg) const;
  // The first line that satisfies pred, waiting up to timeout for it.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& pred, Duration timeout) const;
  // The first log line with this message, waiting up to timeout for it.
  std::optional<Json> waitFor(const std::string& msg, Duration timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A MemorySink that also lets a test wait for a line the code under test
// writes from its own thread.
class LogCapture : public MemorySink {
 public:
  void write(std::string_view line) override;
  std::optional<Json> waitFor(const std::string& msg, Duration timeout = std::chrono::seconds(10)) const {
    return log_.waitFor(msg, timeout);
  }

 private:
  LineLog log_;
};

}  // namespace velmora::testing
