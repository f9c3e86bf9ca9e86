/*
 * Reads the service manager's settings from the environment and sends it datagrams over a Unix
 * socket. The address is checked once, when the notifier is built, and notify relies on that check
 * when it copies the address into a fixed buffer.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/fd.h"
#include "base/oserror.h"
#include "servicemgr/servicemgr.h"

namespace velmora::servicemgr {

namespace {

// The whole text must be digits: "20s" stops at the "s" and gives none, as do a sign, a blank or
// an overflow.
std::optional<uint64_t> number(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

std::optional<Duration> watchdogFrom(const Getenv& getenv) {
  auto usec = number(getenv("WATCHDOG_USEC"));
  if (!usec || *usec == 0) return std::nullopt;
  // systemd names the process the watchdog is for; another one's is not ours.
  if (std::string pid = getenv("WATCHDOG_PID"); !pid.empty() && number(pid) != static_cast<uint64_t>(getpid()))
    return std::nullopt;
  // 3000000 microseconds give an interval of 1.5 seconds.
  return std::chrono::microseconds(*usec / 2);
}

}  // namespace

bool startedByServiceManager(const Getenv& getenv) {
  return !getenv("NOTIFY_SOCKET").empty() && !getenv("INVOCATION_ID").empty();
}

Result<Notifier> Notifier::fromEnvironment(const Getenv& getenv) {
  Notifier n;
  n.address_ = getenv("NOTIFY_SOCKET");
  if (n.address_.empty()) return fail(Error("falta NOTIFY_SOCKET"));
  if (n.address_[0] != '/' && n.address_[0] != '@')
    return fail(Error("NOTIFY_SOCKET no es una ruta ni un nombre abstracto: " + n.address_));
  // Refusing an equal length too leaves room for a path's terminating NUL.
  if (n.address_.size() >= sizeof(sockaddr_un::sun_path))
    return fail(Error("NOTIFY_SOCKET es demasiado largo: " + n.address_));
  n.watchdog_ = watchdogFrom(getenv);
  return n;
}

Error Notifier::notify(std::string_view state) const {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, address_.data(), address_.size());
  // The length marks where an abstract name ends: "@abc" counts four bytes after the offset, its
  // "@" turned into NUL, while a path counts its terminator as well.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
  if (address_[0] == '@') {
    sa.sun_path[0] = '\0';  // an abstract name: no terminating NUL counted
  } else {
    len += 1;
  }
  // A socket for each call leaves no descriptor to share between threads.
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return osError("socket", address_, errno);
  ssize_t n;
  do {
    n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return osError("sendto", address_, errno);
  return {};
}

}  // namespace velmora::servicemgr
