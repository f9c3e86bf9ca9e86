// What a local client sends the credentials endpoint: requests read with the
// endpoint's limits, one after another on one connection, and the answer to
// each. Only the token may open the keys; no other answer may carry them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/connstream.h"
#include "bytes_conn.h"
#include "credentials/server_internal.h"

using namespace velmora;
using namespace velmora::credentials;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kToken = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr std::string_view kSecret = "fuzz-secret-access-key";

// Keys that are valid and not due for renewal: answers come at once.
Server::Impl& endpoint() {
  static Server::Impl* impl = [] {
    auto* i = new Server::Impl();
    Time t0{std::chrono::seconds(1'800'000'000)};
    i->now = [t0] { return t0; };
    i->token = std::string(kToken);
    i->current = {.AccessKeyID = "AKIDFUZZ",
                  .SecretAccessKey = std::string(kSecret),
                  .SessionToken = "session",
                  .ExpiresAt = t0 + 1h};
    i->haveCurrent = true;
    i->renewAt = t0 + 30min;
    return i;
  }();
  return *impl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzing::BytesConn conn({reinterpret_cast<const char*>(data) + 1, size - 1}, 1 + data[0] % 64);
  net::ConnStream stream(conn);
  beast::flat_buffer buf;
  for (int i = 0; i < 4; ++i) {
    http::request_parser<http::string_body> parser;
    limitRequest(parser);
    beast::error_code ec;
    http::read(stream, buf, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    bool answered = false;
    endpoint().handle(req, [&](Server::Impl::Response res) {
      answered = true;
      auto auth = req[http::field::authorization];
      bool open = std::string_view(auth.data(), auth.size()) == kToken && req.method() == http::verb::get;
      if ((res.result() == http::status::ok) != open) __builtin_trap();
      if (!open && res.body().find(kSecret) != std::string::npos) __builtin_trap();
      if (res[http::field::cache_control] != "no-store") __builtin_trap();
    });
    if (!answered) __builtin_trap();  // nothing here waits for a renewal
    if (!req.keep_alive()) break;
  }
  return 0;
}
