/*
 * Builds each log record as one JSON line and passes it to the sink in a single write. Attributes
 * bound by with are encoded once, into text that log later copies in between the message and the
 * call's own attributes. The sinks hold a mutex for each write, so lines from several threads do
 * not mix within one sink.
 */
#include "base/logger.h"

#include <cstdio>

namespace velmora {
namespace {

// The replace handler matters: with the default one, dump throws on invalid UTF-8.
std::string dumpValue(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

void appendAttrs(std::string& out, std::span<const Attr> attrs) {
  for (const auto& a : attrs) {
    // A leading comma is right even for the first attribute, because log has already written time,
    // level and msg.
    out += ',';
    out += jsonString(a.key);
    out += ':';
    out += dumpValue(a.value);
  }
}

}  // namespace

std::string jsonString(std::string_view s) { return dumpValue(Json(std::string(s))); }

void StdoutSink::write(std::string_view line) {
  std::lock_guard l(mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void MemorySink::write(std::string_view line) {
  std::lock_guard l(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::lines() const {
  std::lock_guard l(mu_);
  return lines_;
}

std::string MemorySink::text() const {
  std::lock_guard l(mu_);
  std::string all;
  for (const auto& s : lines_) all += s;
  return all;
}

Logger Logger::with(std::span<const Attr> attrs) const {
  // The copy shares the sink and adds to its own bound_, so the parent stays as it was.
  Logger l = *this;
  appendAttrs(l.bound_, attrs);
  return l;
}

void Logger::log(std::string_view level, std::string_view msg, std::span<const Attr> attrs) const {
  // This must come before now_ is called: a default logger has an empty now_, and calling that
  // would throw.
  if (!sink_) return;
  std::string line = "{\"time\":\"" + formatLogTime(now_()) + "\",\"level\":\"";
  // The level goes in unescaped, so it must not hold quotes, backslashes or control characters.
  line += level;
  line += "\",\"msg\":";
  line += jsonString(msg);
  line += bound_;
  appendAttrs(line, attrs);
  line += "}\n";
  sink_->write(line);
}

}  // namespace velmora
