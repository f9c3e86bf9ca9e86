/*
 * Turns text into JSON log objects and picks them by message. parseLogLine is the filter
 * underneath: the readers of text and of line vectors drop what it rejects, while the one for a
 * MemorySink reports it as a test failure. LineLog takes lines from writer threads under a mutex
 * and wakes waiting tests, which look through the lines already stored before they block.
 * LogCapture passes what it is given both to its MemorySink base and to a LineLog.
 */
#include "tests/support/loglines.h"

#include <gtest/gtest.h>

namespace velmora::testing {

namespace {

bool hasMsg(const Json& j, const std::string& msg) {
  auto it = j.find("msg");
  return it != j.end() && *it == msg;
}

std::optional<Json> withMsg(std::string_view line, const std::string& msg) {
  auto j = parseLogLine(line);
  if (j && hasMsg(*j, msg)) return j;
  return std::nullopt;
}

}  // namespace

std::optional<Json> parseLogLine(std::string_view line) {
  // With exceptions off, malformed text yields a discarded value. is_object is false for that as
  // well as for arrays, strings and numbers, so one check covers both.
  Json j = Json::parse(line, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::vector<Json> logLines(const std::vector<std::string>& lines) {
  std::vector<Json> out;
  for (const auto& l : lines)
    if (auto j = parseLogLine(l)) out.push_back(std::move(*j));
  return out;
}

std::vector<Json> logLinesOfText(std::string_view text) {
  std::vector<std::string> lines;
  // "a\n\nb" gives "a", "" and "b". A final line feed adds no empty line, because start then
  // equals text.size().
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return logLines(lines);
}

std::vector<Json> logLines(const MemorySink& sink) {
  std::vector<Json> out;
  for (const auto& l : sink.lines()) {
    auto j = parseLogLine(l);
    if (!j) ADD_FAILURE() << "not a JSON log line: " << l;
    // The null value keeps the result index for index with sink.lines(); hasMsg does not match it.
    out.push_back(j ? std::move(*j) : Json());
  }
  return out;
}

std::vector<Json> logged(const std::vector<Json>& lines, const std::string& msg) {
  std::vector<Json> out;
  for (const auto& j : lines)
    if (hasMsg(j, msg)) out.push_back(j);
  return out;
}

std::vector<Json> logged(const MemorySink& sink, const std::string& msg) { return logged(logLines(sink), msg); }

void LineLog::add(std::string line) {
  {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  cv_.notify_all();
}

std::vector<std::string> LineLog::lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

std::string LineLog::text() const {
  std::string out;
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

// The qualifier is needed because the member's name hides the free functions.
std::vector<Json> LineLog::logged(const std::string& msg) const { return testing::logged(logLines(lines()), msg); }

std::optional<std::string> LineLog::waitForLine(const std::function<bool(const std::string&)>& pred,
                                                Duration timeout) const {
  std::unique_lock l(mu_);
  // Kept outside the wait's predicate so that a wake-up resumes at the first unchecked line: after
  // three misses, the next add tests index 3 alone. pred runs with mu_ held, so it must not call
  // back into this LineLog.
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

std::optional<Json> LineLog::waitFor(const std::string& msg, Duration timeout) const {
  auto line = waitForLine([&](const std::string& l) { return withMsg(l, msg).has_value(); }, timeout);
  if (!line) return std::nullopt;
  return parseLogLine(*line);
}

void LogCapture::write(std::string_view line) {
  // The base goes first, so a test woken through log_ can already find the line in the sink.
  MemorySink::write(line);
  log_.add(std::string(line));
}

}  // namespace velmora::testing
