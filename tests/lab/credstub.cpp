/*
 * Serves storage keys over plain HTTP from one background thread, which takes connections one
 * after another. The constructor opens the listener and starts the thread; the destructor signals
 * an eventfd that the thread polls next to the listener, then joins it. Each connection gets one
 * answer, chosen by whether the request carries the token, and is then closed.
 */
#include "tests/lab/credstub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace velmora::lab {

// The port is left at zero, so the kernel picks a free one and getsockname reads it back. Any
// failure returns before listen_ is set, which is how ok() comes to report false.
CredentialsStub::CredentialsStub(std::string accessKey, std::string secretKey)
    : access_(std::move(accessKey)), secret_(std::move(secretKey)), token_(*randomHex(16)) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.get(), 16) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  wake_.reset(eventfd(0, EFD_CLOEXEC));
  if (!wake_) return;
  listen_ = std::move(fd);
  port_ = ntohs(a.sin_port);
  // Started last, since the thread uses both descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

// No thread exists if construction failed. Otherwise the join may wait for a connection still
// being answered.
CredentialsStub::~CredentialsStub() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

std::string CredentialsStub::uri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/credentials"; }

void CredentialsStub::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a stop wins over a waiting connection.
    if (fds[1].revents) return;
    Fd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn) answer(conn.get());
  }
}

void CredentialsStub::answer(int fd) {
  std::string req;
  char buf[4096];
  // Reads up to the blank line that ends the headers; a body is not waited for. Each wait is
  // limited to five seconds, so a silent client cannot hold up the thread for good.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  // Header names are case-insensitive; the value must match exactly.
  bool authorized = lower(req).find("\r\nauthorization: " + token_ + "\r\n") != std::string::npos;
  std::string body, status;
  if (authorized) {
    ++served_;
    auto expires = systemNow() + std::chrono::hours(1);
    body = R"({"AccessKeyId":")" + access_ + R"(","SecretAccessKey":")" + secret_ + R"(","Token":"","Expiration":")" +
           formatRFC3339Seconds(expires) + R"("})";
    status = "200 OK";
  } else {
    ++refused_;
    body = R"({"message":"unauthorized"})";
    status = "401 Unauthorized";
  }
  std::string resp = "HTTP/1.1 " + status +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
  // A write may take only part of the data, so continue from the offset reached.
  for (size_t off = 0; off < resp.size();) {
    ssize_t n = ::write(fd, resp.data() + off, resp.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace velmora::lab
