/*
 * Receives service notifications on a Unix datagram socket and keeps them with their arrival
 * times. The public queries pull pending datagrams in through receive() on the caller's thread, so
 * nothing is collected between calls and the kernel queues it meanwhile. An arrival time is
 * therefore the moment of reading, not of sending.
 */
#include "tests/support/fakesystemd.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace velmora::testing {

FakeSystemd::FakeSystemd(const std::string& dir) : path_(dir + "/notify") {
  sock_ = Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path exactly as long as the array is
  // refused too.
  if (path_.size() >= sizeof sa.sun_path) throw std::runtime_error("socket path too long: " + path_);
  std::memcpy(sa.sun_path, path_.c_str(), path_.size() + 1);
  if (!sock_ || ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
}

std::vector<std::string> FakeSystemd::env() const {
  return {"NOTIFY_SOCKET=" + path_, "INVOCATION_ID=5f1c2e0d9a8b4c7d8e6f5a4b3c2d1e0f"};
}

// Waits up to timeout for the first datagram only, then drains the queue without blocking until
// recv fails. Both vectors grow together, which keeps their indexes matched.
void FakeSystemd::receive(Duration timeout) {
  pollfd p{sock_.get(), POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  if (::poll(&p, 1, ms) <= 0) return;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(sock_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return;
    received_.emplace_back(buf, static_cast<size_t>(n));
    arrived_.push_back(std::chrono::steady_clock::now());
  }
}

// Compares whole lines: "READY=1\nSTATUS=up" holds "READY=1", but "READY=10" does not.
bool FakeSystemd::holds(const std::string& msg, const std::string& line) {
  size_t at = 0;
  while (at <= msg.size()) {
    size_t end = msg.find('\n', at);
    if (end == std::string::npos) end = msg.size();
    if (msg.compare(at, end - at, line) == 0) return true;
    at = end + 1;
  }
  return false;
}

const std::vector<std::string>& FakeSystemd::received() {
  receive(Duration::zero());
  return received_;
}

bool FakeSystemd::waitFor(const std::string& line, Duration timeout) {
  auto has = [&] {
    for (const auto& msg : received_)
      if (holds(msg, line)) return true;
    return false;
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!has()) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) return false;
    receive(std::min<Duration>(left, std::chrono::milliseconds(100)));
  }
  return true;
}

// With a gap of 2 s and matches read 1 s and 2.5 s after the call, silence is reported once 4.5 s
// have passed. Other notifications do not restart the count, and silence is tested before the
// deadline.
bool FakeSystemd::waitForSilence(const std::string& line, Duration gap, Duration timeout) {
  const auto begin = std::chrono::steady_clock::now(), deadline = begin + timeout;
  for (;;) {
    receive(Duration::zero());
    auto latest = begin;
    for (size_t i = 0; i < received_.size(); ++i)
      if (arrived_[i] > latest && holds(received_[i], line)) latest = arrived_[i];
    auto now = std::chrono::steady_clock::now();
    if (now - latest > gap) return true;
    if (now >= deadline) return false;
    receive(std::min<Duration>(deadline - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace velmora::testing
