// A source of bytes read in pieces: a child's output pipe, or text in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 at the end of the stream.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Reads a text held in memory (which must outlive the reader), in pieces of
// at most `chunk` bytes.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s, size_t chunk = SIZE_MAX) : s_(s), chunk_(chunk) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, chunk_, s_.size() - pos_});
    if (k > 0) std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace velmora
