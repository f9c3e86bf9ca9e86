/*
 * Reduces restic's output to what is worth reporting. One part keeps the last bytes of a stream
 * for failure messages; the other cuts a stream into lines, turns them into warnings through
 * parseWarning, and bounds how many it stores. Input may arrive in pieces of any size.
 */
#include "base/format.h"
#include "base/strings.h"
#include "restic/internal.h"

namespace velmora::restic {

void tailBuffer::Write(std::string_view p) {
  // The new piece alone fills the buffer, so the old content can be dropped without joining the
  // two.
  if (p.size() >= max) {
    buf.assign(p.substr(p.size() - max));
    return;
  }
  buf.append(p);
  if (buf.size() > max) buf.erase(0, buf.size() - max);
}

std::string tailBuffer::String() const { return std::string(trim(buf)); }

void warningCollector::Write(std::string_view p) {
  lines.write(p, [this](std::string_view line, bool) { add(line); });
}

void warningCollector::add(std::string_view line) {
  std::string text = parseWarning(line);
  if (text.empty()) return;
  if (warnings.size() < kMaxWarnings)
    warnings.push_back(std::move(text));
  else
    ++dropped;
}

std::vector<std::string> warningCollector::list() {
  // Must come before dropped is read: an unfinished last line may itself be a warning, kept or
  // counted.
  lines.finish([this](std::string_view line, bool) { add(line); });
  if (dropped == 0) return warnings;
  std::vector<std::string> out = warnings;
  out.push_back(format("y %d errores más", dropped));
  return out;
}

std::string parseWarning(std::string_view raw) {
  std::string_view line = trim(raw);
  nlohmann::json j = parseLine(line);
  if (j.is_null()) return {};
  std::string type, item, message, inner;
  bool ok = j.is_object() && readMember(j, "message_type", type) && readMember(j, "item", item) &&
            readMember(j, "message", message);
  if (ok) {
    auto it = j.find("error");
    if (it != j.end() && !it->is_null()) ok = it->is_object() && readMember(*it, "message", inner);
  }
  // JSON of an unexpected shape is shown raw rather than lost.
  if (!ok) return std::string(line);
  if (type != "error") return {};
  std::string text = !inner.empty() ? inner : !message.empty() ? message : "no se pudo leer";
  if (!item.empty() && text.find(item) == std::string::npos) return item + ": " + text;
  return text;
}

}  // namespace velmora::restic
