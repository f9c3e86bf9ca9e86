#include "base/format.h"
#include "restic/internal.h"

namespace velmora::restic {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void tailBuffer::Write(std::string_view p) {
  if (p.size() >= max) {
    buf.assign(p.substr(p.size() - max));
    return;
  }
  buf.append(p);
  if (buf.size() > max) buf.erase(0, buf.size() - max);
}

std::string tailBuffer::String() const { return std::string(trimSpace(buf)); }

void warningCollector::Write(std::string_view p) {
  pending.append(p);
  size_t start = 0;
  for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
    add(std::string_view(pending).substr(start, nl - start));
  pending.erase(0, start);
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
  std::string last = std::move(pending);
  pending.clear();
  add(last);
  if (dropped == 0) return warnings;
  std::vector<std::string> out = warnings;
  out.push_back(format("y %d errores más", dropped));
  return out;
}

std::string parseWarning(std::string_view raw) {
  std::string_view line = trimSpace(raw);
  nlohmann::json j = parseLine(line);
  if (j.is_null()) return {};
  std::string type, item, message, inner;
  bool ok = j.is_object() && readMember(j, "message_type", type) && readMember(j, "item", item) &&
            readMember(j, "message", message);
  if (ok) {
    auto it = j.find("error");
    if (it != j.end() && !it->is_null()) ok = it->is_object() && readMember(*it, "message", inner);
  }
  if (!ok) return std::string(line);
  if (type != "error") return {};
  std::string text = !inner.empty() ? inner : !message.empty() ? message : "no se pudo leer";
  if (!item.empty() && text.find(item) == std::string::npos) return item + ": " + text;
  return text;
}

}  // namespace velmora::restic
