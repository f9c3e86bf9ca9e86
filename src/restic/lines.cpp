#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "restic/internal.h"

namespace velmora::restic {

const Error errLineTooLong("una línea de la salida pasa de 1 MiB");

Result<std::optional<std::string_view>> lineReader::next() {
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
      size_t pos = static_cast<const char*>(nl) - buf_.data();
      std::string_view line(buf_.data() + start_, pos - start_);
      start_ = scanned_ = pos + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kMaxLine) return fail(errLineTooLong);
      return line;
    }
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(buf_.data() + start_, end_ - start_);
      start_ = scanned_ = end_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // Room for the longest line and its line feed, and no more.
      if (buf_.size() > kMaxLine) return fail(errLineTooLong);
      buf_.resize(std::min(buf_.size() * 2, kMaxLine + 1));
    }
    auto n = r_.read(buf_.data() + end_, buf_.size() - end_);
    if (!n) return fail(n.error());
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

void lineReader::drain() {
  start_ = end_ = scanned_ = 0;
  while (!eof_) {
    auto n = r_.read(buf_.data(), buf_.size());
    if (!n || *n == 0) eof_ = true;
  }
}

bool readMember(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool readMember(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

nlohmann::json parseLine(std::string_view line) {
  return nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
}

}  // namespace velmora::restic

namespace velmora::restic {

Result<nlohmann::json> parseDocument(std::string_view text) { return parseJson(text); }

Error shapeError(const char* what, const nlohmann::json& got) {
  const char* kind = "otra cosa";
  switch (got.type()) {
    case nlohmann::json::value_t::object:
      kind = "un objeto";
      break;
    case nlohmann::json::value_t::array:
      kind = "un arreglo";
      break;
    case nlohmann::json::value_t::string:
      kind = "un texto";
      break;
    case nlohmann::json::value_t::boolean:
      kind = "un booleano";
      break;
    case nlohmann::json::value_t::null:
      kind = "null";
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      kind = "un número";
      break;
    default:
      break;
  }
  return Error(format("se esperaba %s y llegó %s", what, kind));
}

void lineSplitter::Write(std::string_view p) {
  size_t start = 0;
  for (size_t nl; (nl = p.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    if (pending_.empty()) {
      fn_(p.substr(start, nl - start));
    } else {
      pending_.append(p.substr(start, nl - start));
      fn_(pending_);
      pending_.clear();
    }
  }
  pending_.append(p.substr(start));
}

void lineSplitter::finish() {
  if (!pending_.empty()) fn_(pending_);
  pending_.clear();
}

Error readMessages(Reader& stream, const std::function<void(std::string_view)>& summary,
                   const std::function<void(std::string_view)>& status) {
  lineReader lines(stream);
  for (;;) {
    auto line = lines.next();
    if (!line) {
      lines.drain();
      return errorf("leyendo la salida de restic: %w", line.error());
    }
    if (!*line) return {};
    std::string_view l = **line;
    if (l.find("\"summary\"") != std::string_view::npos)
      summary(l);
    else if (status && l.find("\"status\"") != std::string_view::npos)
      status(l);
  }
}

}  // namespace velmora::restic
