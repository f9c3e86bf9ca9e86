// A small HTTPS/1.1 server on 127.0.0.1 for tests and the demo: each
// connection runs on its own thread and every request goes to one handler,
// whose reply may also be delayed, never sent, or replaced by a reset.
// Everything is stopped and joined by stop() or the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/net.h"
#include "certs.h"

namespace velmora::lab {

using Header = std::pair<std::string, std::string>;

struct ServerRequest {
  std::string method;
  std::string target;  // as received, query included
  std::string path;    // target without the query, still percent-encoded
  std::vector<Header> headers;
  std::string body;
  std::chrono::steady_clock::time_point at;  // when it was read
  std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
  // Hang: never answer. Reset: drop the connection with a TCP reset. Close:
  // end the connection cleanly without answering. Stall: send the head and
  // the first half of the body, then nothing more.
  enum class Action { Answer, Hang, Reset, Close, Stall };
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before answering (ends early on stop)
  Action action = Action::Answer;
  bool closeAfter = false;  // close the connection after the answer, though it was to be kept

  static Reply json(int status, std::string body) {
    return Reply{status, {{"Content-Type", "application/json"}}, std::move(body)};
  }
};

using Handler = std::function<Reply(const ServerRequest&)>;

class HttpsServer {
 public:
  // Listens on 127.0.0.1 with a free port at once. Throws when it cannot.
  HttpsServer(const CertFiles& certs, Handler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // TCP connections accepted so far, and those the server has closed.
  int connections() const { return accepted_.load(); }
  int closed() const { return closed_.load(); }
  void stop();

 private:
  struct Conn;
  void acceptLoop();
  void serve(const std::shared_ptr<Conn>& c);
  bool waitStop(std::chrono::milliseconds d);  // true when stopped during the wait
  void reap();
  void closeConn(Conn& c);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  Handler handler_;
  int port_ = 0;
  std::unique_ptr<net::Listener> listener_;
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::thread acceptor_;

  std::mutex mu_;  // guards conns_ and stopped_
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Conn>> conns_;
  bool stopped_ = false;
};

}  // namespace velmora::lab
