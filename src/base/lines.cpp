#include "base/lines.h"

namespace velmora {

void LineSplitter::write(std::string_view piece, const LineSink& sink) {
  while (!piece.empty()) {
    size_t nl = piece.find('\n');
    std::string_view part = piece.substr(0, nl);
    piece.remove_prefix(nl == std::string_view::npos ? piece.size() : nl + 1);
    bool ended = nl != std::string_view::npos;
    if (skipping_) {
      skipping_ = !ended;
      continue;
    }
    // One byte over the maximum may still be the carriage return before a
    // line feed; more is too long for certain.
    if (pending_.size() + part.size() > max_ + 1) {
      cut(part, sink);
      skipping_ = !ended;
      continue;
    }
    if (!ended) {
      pending_.append(part);
    } else if (pending_.empty()) {
      complete(part, sink);
    } else {
      pending_.append(part);
      complete(pending_, sink);
      pending_.clear();
    }
  }
}

void LineSplitter::finish(const LineSink& sink) {
  if (!skipping_ && !pending_.empty()) complete(pending_, sink);
  pending_.clear();
  skipping_ = false;
}

void LineSplitter::complete(std::string_view line, const LineSink& sink) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() > max_)
    sink(line.substr(0, max_), true);
  else
    sink(line, false);
}

// Hands over the first max_ bytes of what is pending and `more`, flagged.
void LineSplitter::cut(std::string_view more, const LineSink& sink) {
  if (pending_.empty()) {
    sink(more.substr(0, max_), true);
    return;
  }
  if (pending_.size() < max_) pending_.append(more.substr(0, max_ - pending_.size()));
  sink(std::string_view(pending_).substr(0, max_), true);
  pending_.clear();
}

}  // namespace velmora
