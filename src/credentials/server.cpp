#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "credentials/credentials.h"
#include "credentials/server_internal.h"

namespace velmora::credentials {

using namespace std::chrono_literals;

namespace {
// Connections that have not shown the token yet; a new one beyond this pushes
// out the oldest, so a flood cannot lock restic out.
constexpr size_t kMaxPending = 32;
constexpr size_t kMaxSessions = 128;  // beyond this new connections are closed at once
}  // namespace

// Going over either limit makes the read fail, and the session then closes without an answer.
void limitRequest(http::request_parser<http::string_body>& p) {
  p.header_limit(8 * 1024);
  p.body_limit(64 * 1024);
}

// The 10 minute cap applies from 20 minutes of life upwards: 60 minutes left give 10, 8 minutes
// left give 4.
Duration renewMargin(Time now, Time expiresAt) {
  Duration margin = (expiresAt - now) / 2;
  return std::min<Duration>(margin, 10min);
}

// The 10 s limit is derived from ctx, so cancelling the server also cancels the call in progress.
// Runs without mu, since it can take that long.
Result<api::Credentials> Server::Impl::fetch() {
  auto [callCtx, cancelCall] = withTimeout(ctx, 10s);
  auto got = source(callCtx);
  cancelCall();
  return got;
}

// Takes in the outcome of a fetch. A failure touches only renewErr, so the old keys and their
// renewAt stay in use; a success replaces them and clears renewErr, which expiredErr and
// credentials both test.
Error Server::Impl::apply(Result<api::Credentials> got) {
  Time t = now();
  Error err;
  if (got && got->ExpiresAt <= t)
    err = errorf("la api entregó credenciales ya vencidas (%s): revisar el reloj del servidor",
                 formatRFC3339Seconds(got->ExpiresAt));
  else if (!got)
    err = got.error();
  if (err) {
    // A failed first fetch goes back to the caller of start instead of the log, and a failure
    // caused by closing is not reported.
    if (!ctx.done() && haveCurrent)
      log.warn("no se pudieron renovar las credenciales de S3", {{"error", err}, {"expiresAt", current.ExpiresAt}});
    renewErr = err;
    return err;
  }
  if (haveCurrent) log.info("credenciales de S3 renovadas", {{"expiresAt", got->ExpiresAt}});
  current = std::move(*got);
  haveCurrent = true;
  renewAt = current.ExpiresAt - renewMargin(t, current.ExpiresAt);
  renewErr = Error();
  return {};
}

// Needs mu. A failed renewal stays hidden until the current keys have really run out, because they
// still work until then.
Error Server::Impl::expiredErr() const {
  if (!renewErr || now() < current.ExpiresAt) return {};
  return errorf("las credenciales temporales de S3 vencieron (%s) y no se pudieron renovar: %w",
                formatRFC3339Seconds(current.ExpiresAt), renewErr);
}

// The API call takes up to 10 s: it runs on a task of its own, and requests
// meanwhile get the current keys while they last.
void Server::Impl::credentials(std::function<void(Served)> answer) {
  std::unique_lock l(mu);
  Time t = now();
  // Renewal has no timer; a request that arrives at or after renewAt sets it off. The flag stays
  // true through the retries, so later requests do not start a second task.
  if (t >= renewAt && !renewing) startRenewal();
  // Only the first try is worth waiting for. Once it fails, renewErr is set and requests get the
  // error at once instead of sitting through the backoff.
  if (renewing && !renewErr && t >= current.ExpiresAt) {
    // Runs credentials again when resumed, so the request is judged by the state the renewal left
    // behind.
    waiting.push_back([this, answer = std::move(answer)] { credentials(answer); });
    return;
  }
  // The client is given renewAt as the expiry, so that it asks again when renewal is due. Keys
  // fetched at 10:00 for 60 minutes are announced as expiring at 10:50.
  Served served = std::pair{current, renewAt};
  if (Error e = expiredErr()) served = fail(e);
  l.unlock();
  answer(std::move(served));
}

void Server::Impl::startRenewal() {
  // The previous task cleared `renewing` as its last step under mu.
  if (renewThread.joinable()) renewThread.join();
  try {
    renewThread = std::thread([this] { renewTask(); });
    // The caller holds mu, which the new task needs before it can clear this flag, so even a very
    // quick renewal cannot clear it before it is set.
    renewing = true;
  } catch (const std::system_error& e) {
    log.warn("no se pudo iniciar la renovación de las credenciales de S3", {{"error", Error(e.what())}});
  }
}

// Tries at once, then again after backoff, doubling up to 60 s, until a
// renewal succeeds or the server closes.
void Server::Impl::renewTask() {
  // With a backoff of 5 s the waits are 5, 10, 20, 40 and then 60 s. The first wait is not capped,
  // so a longer backoff is used once as given.
  Duration delay = backoff;
  for (bool first = true;; first = false) {
    if (!first && !sleep(ctx, delay)) return;
    auto got = fetch();
    std::vector<std::function<void()>> resume;
    Error err;
    {
      std::lock_guard l(mu);
      err = apply(std::move(got));
      // Held requests are released after a failed try too; they then find renewErr set and answer
      // with the expiry error.
      resume.swap(waiting);
      if (!err) renewing = false;
    }
    if (!resume.empty())
      asio::post(io, [resume = std::move(resume)] {
        for (const auto& r : resume) r();
      });
    if (!err || ctx.done() || Is(err, ErrCanceled)) return;
    if (!first) delay = std::min<Duration>(delay * 2, 60s);
  }
}

bool Server::Impl::authorized(beast::string_view auth) const {
  // The length check keeps the comparison inside both buffers. CRYPTO_memcmp takes the same time
  // wherever the first difference lies, so timing does not reveal how much of a guess was right.
  return auth.size() == token.size() && CRYPTO_memcmp(auth.data(), token.data(), token.size()) == 0;
}

void Server::Impl::handle(const http::request<http::string_body>& req, std::function<void(Response)> reply) {
  Response res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::cache_control, "no-store");
  auto plain = [](Response& r, http::status status, std::string body) {
    r.result(status);
    r.set(http::field::content_type, "text/plain; charset=utf-8");
    r.body() = std::move(body);
    r.prepare_payload();
  };
  // The token is checked before the method, so a stranger gets the same 403 for any request. The
  // path is not looked at.
  if (!authorized(req[http::field::authorization])) {
    plain(res, http::status::forbidden, "forbidden");
    return reply(std::move(res));
  }
  if (req.method() != http::verb::get) {
    plain(res, http::status::method_not_allowed, "method not allowed");
    return reply(std::move(res));
  }
  credentials([res = std::move(res), reply = std::move(reply), plain](Served got) mutable {
    if (!got) {
      plain(res, http::status::internal_server_error, got.error().text());
      return reply(std::move(res));
    }
    Json body;
    body["AccessKeyId"] = got->first.AccessKeyID;
    body["SecretAccessKey"] = got->first.SecretAccessKey;
    body["Token"] = got->first.SessionToken;
    body["Expiration"] = formatRFC3339(got->second);
    res.result(http::status::ok);
    res.set(http::field::content_type, "application/json");
    // Bytes that are not valid UTF-8 are replaced; the strict handler would throw on the I/O
    // thread.
    res.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    res.prepare_payload();
    reply(std::move(res));
  });
}

// One connection: requests are read with a 5 s limit and answered in order
// while the client keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Server::Impl& server) : stream_(std::move(s)), server_(server) {
    ++server_.sessions;
    server_.pending.push_back(this);
    // List iterators survive the removal of other entries, so each session can later take itself
    // out directly.
    pendingAt_ = std::prev(server_.pending.end());
  }
  ~Session() {
    leavePending();
    --server_.sessions;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void read() {
    // A parser handles a single message, so each request gets a new one. buffer_ is kept because
    // it may already hold the start of the next request.
    parser_.emplace();
    limitRequest(*parser_);
    stream_.expires_after(5s);
    // The handler's reference keeps the session alive; pending holds only a raw pointer. When no
    // handler is left, the session is destroyed and its socket closes.
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->stream_.socket().close();
      self->stream_.expires_never();
      self->respond(self->parser_->get());
    });
  }
  // Pushed out by newer connections without the token.
  void evict() {
    // Leaves the list right away, since the destructor runs only after the cancelled read has
    // reported back.
    leavePending();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void leavePending() {
    if (!inPending_) return;
    server_.pending.erase(pendingAt_);
    inPending_ = false;
  }
  void respond(const http::request<http::string_body>& req) {
    // Done before handling, so a client with the token cannot be evicted while its request waits
    // for a renewal.
    if (server_.authorized(req[http::field::authorization])) leavePending();
    server_.handle(req,
                   [self = shared_from_this()](http::response<http::string_body> res) { self->write(std::move(res)); });
  }
  void write(http::response<http::string_body> res) {
    // Kept in a member because the asynchronous write reads from it after this method returns.
    res_ = std::move(res);
    stream_.expires_after(30s);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->res_.keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  beast::tcp_stream stream_;
  Server::Impl& server_;
  std::list<Session*>::iterator pendingAt_;
  bool inPending_ = true;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

namespace {

bool outOfDescriptors(const beast::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system || ec == errc::no_buffer_space ||
         ec == errc::not_enough_memory;
}

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) return acceptFailed(ec);
    acceptFailing = false;
    admit(std::move(socket));
    accept();
  });
}

// Logged once per stretch of failures; accepting goes on after a pause, a
// longer one while descriptors ran out.
void Server::Impl::acceptFailed(const beast::error_code& ec) {
  if (!acceptFailing)
    log.warn("el endpoint local de credenciales no puede aceptar conexiones: se reintenta",
             {{"error", Error(ec.message())}});
  acceptFailing = true;
  // When descriptors run out the connection stays queued, so accepting again at once would fail
  // again and spin.
  acceptPause.expires_after(outOfDescriptors(ec) ? 100ms : 10ms);
  acceptPause.async_wait([this](beast::error_code waited) {
    if (!waited) accept();
  });
}

void Server::Impl::admit(tcp::socket socket) {
  if (sessions >= kMaxSessions) return;  // the socket closes here
  // One eviction is enough, as each admission adds one entry: the 33rd connection without the
  // token pushes out the first.
  if (pending.size() >= kMaxPending) pending.front()->evict();
  std::make_shared<Session>(std::move(socket), *this)->read();
}

Result<std::unique_ptr<Server>> Server::start(const Context& ctx, Source source, Logger log, Clock now,
                                              Duration backoff) {
  auto token = randomHex(32);
  if (!token) return fail(token.error());
  auto impl = std::make_unique<Impl>();
  impl->source = std::move(source);
  impl->log = std::move(log);
  impl->now = std::move(now);
  impl->backoff = backoff;
  impl->token = *token;
  std::tie(impl->ctx, impl->cancel) = withCancel(ctx);
  if (Error e = impl->apply(impl->fetch())) {
    impl->cancel();
    return fail(e);
  }
  impl->initial = impl->current;
  // base's listener: no other program may take the port over (Windows).
  int port = 0;
  auto listener = net::listenLoopback(port);
  beast::error_code ec;
  if (listener) impl->acceptor.assign(tcp::v4(), listener->get(), ec);
  if (!listener || ec) {
    impl->cancel();
    Error e = listener ? Error(ec.message()) : listener.error();
    return fail(errorf("no se pudo abrir el endpoint local de credenciales: %w", e));
  }
  (void)listener->release();  // the acceptor owns it now
  impl->uri = format("http://127.0.0.1:%d/credentials", port);
  impl->accept();
  Impl* raw = impl.get();
  impl->ioThread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

std::string Server::URI() const { return impl_->uri; }
std::string Server::Token() const { return impl_->token; }
const api::Credentials& Server::initial() const { return impl_->initial; }

Error Server::Err() const {
  std::lock_guard l(impl_->mu);
  return impl_->expiredErr();
}

void Server::Close() {
  // A second caller waits here until the first has finished closing.
  std::call_once(impl_->closed, [this] {
    // Cancelling first wakes a renewal that sleeps or waits for the API, so the join below does
    // not have to sit out the backoff.
    impl_->cancel();
    impl_->io.stop();
    if (impl_->ioThread.joinable()) impl_->ioThread.join();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    std::thread renewal;
    {
      std::lock_guard l(impl_->mu);
      // Moved out under mu but joined without it, because the task takes mu to finish and would
      // otherwise deadlock with this thread.
      renewal = std::move(impl_->renewThread);
    }
    if (renewal.joinable()) renewal.join();
    // Held requests go while io, which their connections need, still exists.
    std::vector<std::function<void()>> held;
    // Declared after held, so mu is released before the held requests and their sessions are
    // destroyed.
    std::lock_guard l(impl_->mu);
    held.swap(impl_->waiting);
  });
}

}  // namespace velmora::credentials
