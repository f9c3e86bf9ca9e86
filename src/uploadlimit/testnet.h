// Loopback servers and raw clients for the proxy's tests.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/net.h"

namespace velmora::uploadlimit::testnet {

using namespace std::chrono_literals;

// Returns a connected socket that the caller must close, or -1 if the connection fails.
inline int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error; the default SIGPIPE would end the whole test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until `want` bytes came, the stream ended or `timeout` passed.
inline std::string readN(int fd, size_t want, std::chrono::milliseconds timeout = 5000ms) {
  std::string out;
  // One deadline for the whole read, so a peer that trickles bytes cannot stretch it.
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // Asks for no more than is still missing, so later bytes stay in the socket for the next read.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - out.size()), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads until `delim` or the end of the stream; byte by byte, so that
// nothing behind `delim` is taken.
inline std::string readUntil(int fd, std::string_view delim, std::chrono::milliseconds timeout = 5000ms) {
  std::string out;
  while (out.size() < delim.size() || out.compare(out.size() - delim.size(), delim.size(), delim) != 0) {
    // The timeout starts anew for each byte. An empty result means end, error or timeout, and what
    // came so far is returned without the delimiter.
    std::string c = readN(fd, 1, timeout);
    if (c.empty()) break;
    out += c;
  }
  return out;
}

// True when the peer ended the stream (or reset it) within `timeout`.
inline bool endsWithin(int fd, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // Data that still arrives is dropped without extending the deadline. 0 is an orderly end, a
    // negative result an error such as a reset.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

struct Response {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// One HTTP answer with a Content-Length body (or none).
inline Response readResponse(int fd) {
  Response r;
  r.head = readUntil(fd, "\r\n\r\n");
  // In "HTTP/1.1 200 OK" the code starts at index 9. The length test keeps a cut-off head from
  // reaching stoi, so status stays 0.
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  auto pos = r.head.find("Content-Length: ");
  // Skips the 16 characters of the header name, colon and space; stoul stops at the carriage
  // return.
  if (pos != std::string::npos) r.body = readN(fd, std::stoul(r.head.substr(pos + 16)));
  return r;
}

// A loopback server that runs `handler` on its own thread for every
// connection; joins them all when destroyed.
class Server {
 public:
  using Handler = std::function<void(int fd)>;
  explicit Server(Handler h) : handler_(std::move(h)) {
    auto fd = net::listenLoopback(port_);
    listener_ = std::move(*fd);
    acceptor_ = std::thread([this] { loop(); });
  }
  ~Server() {
    // Set before the shutdown, which makes the blocked accept4 fail: loop then sees the flag and
    // returns instead of trying again.
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    std::list<std::thread> threads;
    {
      std::lock_guard l(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      // Taken out under the lock but joined after it is released, because each handler thread
      // needs mu_ to finish. The acceptor is already joined, so no new thread can appear.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  void loop() {
    for (;;) {
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      ++accepted_;
      std::lock_guard l(mu_);
      // Registered before its thread starts, so the destructor can shut down a connection whose
      // handler is blocked in a read.
      open_.insert(fd);
      threads_.emplace_back([this, fd] {
        handler_(fd);
        // Erasing and closing under one lock keeps the destructor from shutting down a number that
        // the system has already given to another descriptor.
        std::lock_guard l2(mu_);
        open_.erase(fd);
        ::close(fd);
      });
    }
  }
  Handler handler_;
  int port_ = 0;
  Fd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::set<int> open_;
  std::list<std::thread> threads_;
};

// Echoes everything back.
inline void echo(int fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Returning is enough to end the connection, as the Server closes the descriptor after its
    // handler.
    if (n <= 0 || !sendAll(fd, {buf, static_cast<size_t>(n)})) return;
  }
}

inline int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}
inline int threadCount() { return countEntries("/proc/self/task"); }
// Includes the descriptor that opendir itself holds while counting; this cancels out when two
// counts are compared.
inline int fdCount() { return countEntries("/proc/self/fd"); }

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
