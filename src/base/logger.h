// JSON-lines logger: {"time":...,"level":...,"msg":...,<bound attrs>,<call attrs>}.
// Levels INFO, WARN and ERROR; nothing below info exists. Never pass secrets
// (passwords, tokens, storage keys) as attributes.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace velmora {

// One attribute: errors as their text, durations as whole nanoseconds,
// times as RFC 3339, lists and records as JSON.
struct Attr {
  std::string key;
  Json value;

  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e ? Json(e.text()) : Json(nullptr)) {}
  Attr(std::string k, Duration d) : key(std::move(k)), value(d.count()) {}
  Attr(std::string k, Time t) : key(std::move(k)), value(formatRFC3339Local(t)) {}
  Attr(std::string k, Json v) : key(std::move(k)), value(std::move(v)) {}
  template <typename N>
  requires std::is_arithmetic_v<N> Attr(std::string k, N n) : key(std::move(k)), value(n) {}
};

using Attrs = std::vector<Attr>;

// Where log lines go. write receives one whole line, final line feed included.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
};

// Standard output, flushed line by line.
class StdoutSink : public LogSink {
 public:
  void write(std::string_view line) override;

 private:
  std::mutex mu_;
};

// Keeps lines in memory; for tests.
class MemorySink : public LogSink {
 public:
  void write(std::string_view line) override;
  std::vector<std::string> lines() const;
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  Logger() = default;  // discards everything
  explicit Logger(std::shared_ptr<LogSink> sink, std::function<Time()> now = systemNow)
      : sink_(std::move(sink)), now_(std::move(now)) {}

  // A logger whose lines carry these attributes after the message.
  Logger with(std::initializer_list<Attr> attrs) const { return with(std::span(attrs.begin(), attrs.size())); }
  Logger with(std::span<const Attr> attrs) const;

  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log("INFO", msg, span(attrs)); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log("WARN", msg, span(attrs)); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log("ERROR", msg, span(attrs)); }
  void info(std::string_view msg, std::span<const Attr> attrs) const { log("INFO", msg, attrs); }
  void warn(std::string_view msg, std::span<const Attr> attrs) const { log("WARN", msg, attrs); }
  void error(std::string_view msg, std::span<const Attr> attrs) const { log("ERROR", msg, attrs); }
  void log(std::string_view level, std::string_view msg, std::span<const Attr> attrs) const;

 private:
  static std::span<const Attr> span(std::initializer_list<Attr> attrs) { return {attrs.begin(), attrs.size()}; }

  std::shared_ptr<LogSink> sink_;
  std::function<Time()> now_;
  std::string bound_;  // encoded ,"key":value pairs
};

// A JSON string with invalid UTF-8 replaced, as the log writes it.
std::string jsonString(std::string_view s);

}  // namespace velmora
