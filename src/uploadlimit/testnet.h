// Loopback servers and raw clients for the proxy's tests, on both systems.
// The few system calls they need are in testnet_posix.cpp and
// testnet_windows.cpp.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/net.h"
#include "tests/lab/labsock.h"

namespace velmora::uploadlimit::testnet {

using namespace std::chrono_literals;
using Native = lab::sock::Native;

// A client socket, closed with its owner.
using Sock = net::Socket;

// A TCP socket not connected yet (empty when the system gives none).
Sock newSocket();
// Connects it to 127.0.0.1:port.
bool connectSocket(const Sock& s, int port);
// A socket connected to 127.0.0.1:port; empty when that failed.
inline Sock connectTo(int port) {
  Sock s = newSocket();
  if (s && !connectSocket(s, port)) s.reset();
  return s;
}
// True when a read would not wait (bytes, the end of the stream or a
// failure) within `timeout`.
bool readableWithin(Native s, std::chrono::milliseconds timeout);
// The peer reads the end of the stream; reading goes on.
void shutdownWrite(Native s);
// This process's threads, and its open descriptors (Windows: handles).
int threadCount();
int fdCount();

inline bool sendAll(Native s, std::string_view data) { return lab::sock::sendAll(s, data.data(), data.size()); }

// Reads until `want` bytes came, the stream ended or `timeout` passed.
inline std::string readN(Native fd, size_t want, std::chrono::milliseconds timeout = 5000ms) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms || !readableWithin(fd, left)) break;
    long n = lab::sock::recvSome(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until `delim` or the end of the stream; byte by byte, so that
// nothing behind `delim` is taken.
inline std::string readUntil(Native fd, std::string_view delim, std::chrono::milliseconds timeout = 5000ms) {
  std::string out;
  while (out.size() < delim.size() || out.compare(out.size() - delim.size(), delim.size(), delim) != 0) {
    std::string c = readN(fd, 1, timeout);
    if (c.empty()) break;
    out += c;
  }
  return out;
}

// True when the peer ended the stream (or reset it) within `timeout`.
inline bool endsWithin(Native fd, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms || !readableWithin(fd, left)) return false;
    if (lab::sock::recvSome(fd, buf, sizeof buf) <= 0) return true;
  }
}

struct Response {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// One HTTP answer with a Content-Length body (or none).
inline Response readResponse(Native fd) {
  Response r;
  r.head = readUntil(fd, "\r\n\r\n");
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  auto pos = r.head.find("Content-Length: ");
  if (pos != std::string::npos) r.body = readN(fd, std::stoul(r.head.substr(pos + 16)));
  return r;
}

// A Conn over a socket it does not own, with plain blocking calls (no
// deadlines).
class RawConn : public net::Conn {
 public:
  explicit RawConn(Native s) : s_(s) {}
  Result<size_t> read(char* buf, size_t n) override {
    long got = lab::sock::recvSome(s_, buf, n);
    if (got < 0) return fail(Error("recv failed"));
    return static_cast<size_t>(got);
  }
  Error write(std::string_view data, size_t& written) override {
    bool ok = sendAll(s_, data);
    written = ok ? data.size() : 0;
    return ok ? Error() : Error("send failed");
  }
  Error closeWrite() override {
    shutdownWrite(s_);
    return {};
  }
  void wake() override { lab::sock::shutdownBoth(s_); }
  void setDeadline(std::optional<SteadyTime>) override {}
  bool readable() override { return readableWithin(s_, 0ms); }

 private:
  Native s_;
};

// A loopback server that runs `handler` on its own thread for every
// connection; joins them all when destroyed.
class Server {
 public:
  using Handler = std::function<void(Native fd)>;
  explicit Server(Handler h) : handler_(std::move(h)) {
    auto l = net::Listener::loopback();
    if (!l) throw std::runtime_error(l.error().text());
    listener_ = std::move(*l);
    acceptor_ = std::thread([this] { loop(); });
  }
  ~Server() {
    stop_ = true;
    listener_->stop();
    acceptor_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard l(mu_);
      for (Native fd : open_) lab::sock::shutdownBoth(fd);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  int port() const { return listener_->port(); }
  int accepted() const { return accepted_.load(); }

 private:
  void loop() {
    for (;;) {
      auto s = listener_->accept();
      if (!s) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard l(mu_);
      Native fd = s->get();
      open_.insert(fd);
      threads_.emplace_back([this, conn = std::move(*s)] {
        handler_(conn.get());
        std::lock_guard l2(mu_);
        open_.erase(conn.get());
      });  // the socket closes as the thread ends
    }
  }
  Handler handler_;
  std::unique_ptr<net::Listener> listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<Native> open_;
  std::list<std::thread> threads_;
};

// Echoes everything back.
inline void echo(Native fd) {
  char buf[16384];
  for (;;) {
    long n = lab::sock::recvSome(fd, buf, sizeof buf);
    if (n <= 0 || !sendAll(fd, {buf, static_cast<size_t>(n)})) return;
  }
}

// Waits up to 5 s for `cond`.
template <class F>
bool eventually(F cond) {
  // 500 rounds of 10 ms. cond may run many times, so it must bear being repeated.
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, as cond may have come true during the final sleep.
  return cond();
}

}  // namespace velmora::uploadlimit::testnet
