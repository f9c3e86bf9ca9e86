// What a local client sends the throttling proxy: request heads read one after
// another on one connection, and where each would go (a CONNECT target or an
// absolute-form URL). Any local user can send these bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bytes_conn.h"
#include "uploadlimit/proxy_internal.h"

using namespace velmora;
using namespace velmora::uploadlimit;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0] % 64;
  bool known = data[1] & 1;
  fuzzing::BytesConn conn({reinterpret_cast<const char*>(data) + 2, size - 2}, piece);
  boost::beast::flat_buffer buf;
  for (int i = 0; i < 4; ++i) {
    RequestParser parser;
    if (readHead(conn, buf, parser, known, std::chrono::seconds(1)) != HeadRead::Read) break;
    Route to = route(parser.get());
    if (to.kind == Route::Kind::Tunnel) {
      // What is dialled is split again from the joined form: it must come back the same.
      auto split = connectTarget(to.tunnel);
      if (!split || joinHostPort(split->first, split->second) != to.tunnel) __builtin_trap();
      break;  // the rest of the connection is the tunnel's
    }
    if (to.kind == Route::Kind::Forward && to.target.host.empty()) __builtin_trap();
    if (!parser.is_done()) break;  // a body follows: the forwarder's to read
    known = true;
  }
  return 0;
}
