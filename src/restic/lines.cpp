/*
 * Reads restic's JSON output and reports what does not fit. readMessages pulls bytes from a
 * stream, cuts them into lines and passes those that mention a summary or a status to callbacks,
 * which still have to parse them. readMember takes typed members out of parsed objects, and
 * shapeError words the complaint when a value has the wrong JSON type.
 */
#include <limits>

#include "base/format.h"
#include "base/json.h"
#include "restic/internal.h"

namespace velmora::restic {

const Error errLineTooLong("una línea de la salida pasa de 1 MiB");

// A missing or null member counts as success and leaves out untouched, so the caller's initial
// value serves as the default.
bool readMember(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // nlohmann also reports unsigned values as integers, so this test comes first:
  // 9223372036854775808 is refused here instead of wrapping to a negative number.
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
  // With exceptions off, malformed text yields a discarded value, which fails is_object() and
  // similar checks.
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

Error readMessages(Reader& stream, const std::function<void(std::string_view)>& summary,
                   const std::function<void(std::string_view)>& status) {
  Error err;
  LineSink dispatch = [&](std::string_view line, bool cut) {
    if (err) return;  // the rest is only drained
    // The text search is only a hint: a line with "action":"status" matches too, so the callbacks
    // must check message_type.
    if (cut)
      err = errLineTooLong;
    else if (line.find("\"summary\"") != std::string_view::npos)
      summary(line);
    else if (status && line.find("\"status\"") != std::string_view::npos)
      status(line);
  };
  LineSplitter lines(kMaxLine);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = stream.read(buf.data(), buf.size());
    if (!n) {
      // A line error found earlier outranks the failed read.
      if (!err) err = n.error();
      break;
    }
    if (*n == 0) break;
    lines.write(std::string_view(buf.data(), *n), dispatch);
  }
  // Delivers a last line without line feed; after a failed read, err makes dispatch drop it.
  lines.finish(dispatch);
  if (err) return errorf("leyendo la salida de restic: %w", err);
  return {};
}

}  // namespace velmora::restic
