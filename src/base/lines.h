// Cutting a byte stream into lines with a bound on what one line may cost.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// Receives one line: its text, valid only during the call, and whether it was
// cut because it was longer than the splitter's maximum.
using LineSink = std::function<void(std::string_view line, bool cut)>;

// Cuts a stream, fed in pieces of any size, into lines. Each line goes to the
// sink without its line feed and without a carriage return just before it.
// A line longer than `max` bytes goes once, cut to its first `max` bytes and
// flagged, as soon as it is known to be too long; the rest of it is dropped.
// So at most max + 1 bytes are ever held, whatever the stream sends.
//
// The sink is given with each call, so an owner of a splitter may be moved.
// Not thread-safe: one thread feeds a splitter.
class LineSplitter {
 public:
  explicit LineSplitter(size_t max) : max_(max) {}

  void write(std::string_view piece, const LineSink& sink);
  // The end of the stream: a last line without line feed goes to the sink.
  // Afterwards the splitter starts over, as for a new stream.
  void finish(const LineSink& sink);

 private:
  void complete(std::string_view line, const LineSink& sink);
  void cut(std::string_view more, const LineSink& sink);

  size_t max_;
  std::string pending_;    // the start of an unfinished line, at most max_ + 1 bytes
  bool skipping_ = false;  // inside a line that already went out cut
};

}  // namespace velmora
