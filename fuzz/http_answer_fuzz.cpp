// What a server (or anything posing as one) answers the HTTP client: the
// answer reader and the redirect that a Location leads to must hold their
// limits and never crash, whatever the bytes and however they arrive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_wire.h"

using namespace velmora;

namespace {

// The fuzzer's bytes as a connection, in pieces of a size it chooses.
class Bytes : public net::Conn {
 public:
  Bytes(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t piece = 1 + data[0] % 64, limit = data[1] % 128;
  bool head = data[2] & 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  http::Request req{head ? "HEAD" : "GET", "https://api.velmora.test/a/b?c"};
  req.maxBody = limit;
  req.maxErrorBody = limit / 2;
  Bytes conn(text, piece);
  auto answer = http::readAnswer(conn, req);
  if (answer) {
    const auto& r = answer->response;
    size_t max = r.status >= 200 && r.status <= 299 ? req.maxBody : req.maxErrorBody;
    if (r.body.size() > max || (r.truncated && answer->reusable)) __builtin_trap();
    if (auto location = r.header("Location")) {
      auto next = http::redirected(req, r.status, *location);
      if (next && next->url.starts_with("http://")) __builtin_trap();  // https never leads to http
    }
  }
  return 0;
}
