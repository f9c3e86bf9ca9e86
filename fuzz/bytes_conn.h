// The fuzzer's bytes as a connection that arrives in pieces of a chosen size
// and swallows whatever is written to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/net.h"

namespace velmora::fuzzing {

class BytesConn : public net::Conn {
 public:
  BytesConn(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  Result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, data_.size()});
    std::copy_n(data_.data(), k, buf);
    data_.remove_prefix(k);
    return k;
  }
  Error write(std::string_view, size_t& written) override {
    written = 0;
    return {};
  }
  Error closeWrite() override { return {}; }
  void wake() override {}
  void setDeadline(std::optional<SteadyTime>) override {}
  bool readable() override { return !data_.empty(); }

 private:
  std::string_view data_;
  size_t piece_;
};

}  // namespace velmora::fuzzing
