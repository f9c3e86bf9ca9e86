// What a server (or anything posing as one) answers the HTTP client: the
// answer reader and the redirect that a Location leads to must hold their
// limits and never crash, whatever the bytes and however they arrive.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/http_wire.h"
#include "bytes_conn.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t piece = 1 + data[0] % 64, limit = data[1] % 128;
  bool head = data[2] & 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);

  http::Request req{head ? "HEAD" : "GET", "https://api.velmora.test/a/b?c"};
  req.maxBody = limit;
  req.maxErrorBody = limit / 2;
  fuzzing::BytesConn conn(text, piece);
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
