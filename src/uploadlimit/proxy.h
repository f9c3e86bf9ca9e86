// The local throttling proxy: restic reaches the storage through it, and every
// byte that goes out towards the storage passes a Bucket first and is
// counted. HTTPS goes through CONNECT tunnels, plain HTTP through forwarding;
// downloads are neither paced nor counted. It listens on 127.0.0.1 only and
// wants a random token that exists only in memory and in URL().
//
// Threads: one accepting, one per client connection, two more per tunnel;
// all owned by the Proxy and joined by its destructor. Connections are capped
// (ProxyOptions), and one that has not shown the token yet gets a small head
// and a short deadline: any local user can reach the port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/dial.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/net.h"
#include "uploadlimit/bucket.h"
#include "uploadlimit/upstream.h"

namespace velmora::uploadlimit {

// Settings that tests shorten or replace.
struct ProxyOptions {
  // Opens TCP connections (to the upstream proxy or the target); empty: the
  // system's resolver and a TCP connect.
  net::TcpDial dial;
  Duration connectTimeout = std::chrono::seconds(30);
  Duration headerTimeout = std::chrono::seconds(10);  // to read a request's header
  // For a new connection's first head, before its token is known.
  Duration firstHeadTimeout = std::chrono::seconds(5);
  // Connections that have not shown the token yet; a new one beyond this
  // pushes out the oldest, so a flood cannot lock restic out. Those pushed
  // out still count until their thread ends: past twice this, new
  // connections are closed at once.
  size_t maxPending = 32;
  // All client connections; beyond this new ones are closed at once.
  size_t maxConnections = 256;
  Duration drainTimeout = std::chrono::seconds(5);  // for the second half of a tunnel
  Duration idleTimeout = std::chrono::seconds(90);  // of kept forwarding connections
  Logger log;
  // Starts the proxy's threads; empty: std::thread. Tests make it fail.
  std::function<std::thread(std::function<void()>)> spawn;
};

class Forwarder;
struct Pacer;

class Proxy {
 public:
  // Closes, then waits for every thread of the proxy.
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // "http://velmora:<token>@127.0.0.1:<port>". Holds the token: never log it.
  std::string URL() const;
  // Bytes written towards the storage so far.
  int64_t Sent() const { return sent_.load(std::memory_order_relaxed); }
  // Ends every pacing wait, stops accepting and shuts every connection down.
  // Does not wait for the threads; safe to call more than once.
  void Close();

 private:
  friend Result<std::unique_ptr<Proxy>> StartProxy(std::shared_ptr<Bucket>, Upstream, ProxyOptions);
  friend class Forwarder;
  friend struct Pacer;
  class Tracked;

  Proxy(std::shared_ptr<Bucket> bucket, Upstream upstream, ProxyOptions opts);
  void acceptLoop();
  void reapWorkers();                           // mu_ held
  void admit(std::shared_ptr<net::Conn> conn);  // mu_ held
  std::optional<std::thread> startThread(std::function<void()> run);
  bool serve(net::Conn& client);  // whether the token was shown
  void authenticated(net::Conn* c);
  void leave(net::Conn* c, bool known);
  bool authorized(std::string_view header) const;
  void tunnel(net::Conn& client, std::string buffered, const std::string& target);  // target: host:port
  Result<std::unique_ptr<net::Conn>> dial(const Context& ctx, const std::string& target);
  bool track(net::Conn* c);
  void untrack(net::Conn* c);

  const std::shared_ptr<Bucket> bucket_;
  const Upstream upstream_;
  const ProxyOptions opts_;
  std::string token_;
  std::string expectedAuth_;  // the whole Proxy-Authorization value
  std::string address_;       // 127.0.0.1:port
  std::atomic<int64_t> sent_{0};
  Context ctx_;
  Canceler cancel_;
  std::unique_ptr<net::Listener> listener_;  // closed (under mu_) once the accepting thread ends
  net::Dialer dialer_;  // TLS towards https upstream proxies checks the process's trusted authorities
  std::unique_ptr<Forwarder> forward_;
  std::thread acceptor_;

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  // Guarded by mu_:
  bool closing_ = false;
  std::set<net::Conn*> conns_;     // every open connection, to shut down on Close
  std::list<net::Conn*> pending_;  // token not seen yet, not pushed out; oldest first
  size_t unknown_ = 0;             // threads of connections whose token was not seen yet
  std::list<Worker> workers_;
};

// A proxy over `bucket` (shared with whoever changes its rate). `upstream`
// empty means the environment's proxy settings.
[[nodiscard]] Result<std::unique_ptr<Proxy>> StartProxy(std::shared_ptr<Bucket> bucket, Upstream upstream = {},
                                                        ProxyOptions opts = {});

// A proxy that only counts: its bucket has no limit. With an https storage
// Url the upstream is checked first (CheckUpstream).
[[nodiscard]] Result<std::unique_ptr<Proxy>> StartMeter(const std::optional<Url>& storage, Upstream upstream = {},
                                                        ProxyOptions opts = {});

}  // namespace velmora::uploadlimit
