// The endpoint's state and request handling, shared by its sources and the
// tools that exercise them without a socket.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>  // before Boost.Asio, whose coroutine header forgets it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "credentials/credentials.h"

namespace velmora::credentials {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// One client connection (server.cpp).
class Session;

// The limits of one request read from a connection: a small head and body.
void limitRequest(http::request_parser<http::string_body>& p);

struct Server::Impl {
  using Served = Result<std::pair<api::Credentials, Time>>;
  using Response = http::response<http::string_body>;

  Source source;
  Logger log;
  Clock now;
  Duration backoff;
  Context ctx;
  Canceler cancel;
  std::string uri, token;
  api::Credentials initial;

  mutable std::mutex mu;  // guards the fields below up to the I/O ones
  api::Credentials current;
  Time renewAt{};
  bool haveCurrent = false;
  Error renewErr;
  bool renewing = false;  // a renewal task exists: its first try, then its retries
  std::thread renewThread;
  // Requests whose keys expired, held for the outcome of the renewal in
  // flight; run on the I/O thread.
  std::vector<std::function<void()>> waiting;

  // Touched on the I/O thread only (or after it ended). Declared before io:
  // sessions still queued in it leave these lists when io is destroyed.
  std::list<Session*> pending;
  size_t sessions = 0;
  bool acceptFailing = false;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer acceptPause{io};
  std::thread ioThread;
  std::once_flag closed;

  Result<api::Credentials> fetch();
  Error apply(Result<api::Credentials> got);  // mu held
  Error expiredErr() const;
  void credentials(std::function<void(Served)> answer);
  void startRenewal();  // mu held
  void renewTask();
  void accept();
  void acceptFailed(const beast::error_code& ec);
  void admit(tcp::socket socket);
  bool authorized(beast::string_view auth) const;
  // Answers one request: 403 without the token, 405 for anything but GET,
  // else the current keys (or the expiry error). `reply` may run later, on
  // the I/O thread, while a renewal is awaited.
  void handle(const http::request<http::string_body>& req, std::function<void(Response)> reply);
};

}  // namespace velmora::credentials
