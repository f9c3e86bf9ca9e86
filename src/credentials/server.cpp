#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>  // before Boost.Asio, whose coroutine header forgets it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/crypto.h>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "credentials/credentials.h"

namespace velmora::credentials {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

Duration renewMargin(Time now, Time expiresAt) {
  Duration margin = (expiresAt - now) / 2;
  return std::min<Duration>(margin, 10min);
}

struct Server::Impl {
  Source source;
  Logger log;
  Clock now;
  Duration backoff;
  Context ctx;
  Canceler cancel;
  std::string uri, token;
  api::Credentials initial;

  mutable std::mutex mu;  // guards current, renewAt, renewErr, retrying, retryThread
  api::Credentials current;
  Time renewAt{};
  bool haveCurrent = false;
  Error renewErr;
  bool retrying = false;
  std::thread retryThread;

  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread ioThread;
  std::once_flag closed;

  Error renew();
  Error expiredErr() const;
  Result<std::pair<api::Credentials, Time>> credentials();
  void retry();
  void accept();
  http::response<http::string_body> handle(const http::request<http::string_body>& req);
};

Error Server::Impl::renew() {
  auto [callCtx, cancelCall] = withTimeout(ctx, 10s);
  auto got = source(callCtx);
  cancelCall();
  Time t = now();
  Error err;
  if (got && got->ExpiresAt <= t)
    err = errorf("la api entregó credenciales ya vencidas (%s): revisar el reloj del servidor",
                 formatRFC3339Seconds(got->ExpiresAt));
  else if (!got)
    err = got.error();
  if (err) {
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

Error Server::Impl::expiredErr() const {
  if (!renewErr || now() < current.ExpiresAt) return {};
  return errorf("las credenciales temporales de S3 vencieron (%s) y no se pudieron renovar: %w",
                formatRFC3339Seconds(current.ExpiresAt), renewErr);
}

Result<std::pair<api::Credentials, Time>> Server::Impl::credentials() {
  std::lock_guard l(mu);
  if (now() >= renewAt && !retrying && renew()) {
    retrying = true;
    // The previous retry task cleared `retrying` as its last step under mu.
    if (retryThread.joinable()) retryThread.join();
    retryThread = std::thread([this] { retry(); });
  }
  if (Error e = expiredErr()) return fail(e);
  return std::pair{current, renewAt};
}

void Server::Impl::retry() {
  Duration delay = backoff;
  for (;;) {
    if (!sleep(ctx, delay)) return;
    std::lock_guard l(mu);
    Error err = renew();
    if (!err) {
      retrying = false;
      return;
    }
    if (ctx.done() || Is(err, ErrCanceled)) return;
    delay = std::min<Duration>(delay * 2, 60s);
  }
}

http::response<http::string_body> Server::Impl::handle(const http::request<http::string_body>& req) {
  http::response<http::string_body> res;
  res.version(req.version());
  res.keep_alive(req.keep_alive());
  res.set(http::field::cache_control, "no-store");
  auto plain = [&](http::status status, std::string body) {
    res.result(status);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  };
  auto auth = req[http::field::authorization];
  if (auth.size() != token.size() || CRYPTO_memcmp(auth.data(), token.data(), token.size()) != 0)
    return plain(http::status::forbidden, "forbidden");
  if (req.method() != http::verb::get) return plain(http::status::method_not_allowed, "method not allowed");
  auto got = credentials();
  if (!got) return plain(http::status::internal_server_error, got.error().text());
  Json body;
  body["AccessKeyId"] = got->first.AccessKeyID;
  body["SecretAccessKey"] = got->first.SecretAccessKey;
  body["Token"] = got->first.SessionToken;
  body["Expiration"] = formatRFC3339(got->second);
  res.result(http::status::ok);
  res.set(http::field::content_type, "application/json");
  res.body() = body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  res.prepare_payload();
  return res;
}

namespace {

// One connection: requests are read with a 5 s limit for the header and
// answered in order while the client keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, Server::Impl& server) : stream_(std::move(s)), server_(server) {}
  void read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(5s);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->stream_.socket().close();
      self->stream_.expires_never();
      self->respond(self->parser_->get());
    });
  }

 private:
  void respond(const http::request<http::string_body>& req) {
    res_ = server_.handle(req);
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
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
};

}  // namespace

void Server::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Session>(std::move(socket), *this)->read();
    accept();
  });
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
  if (Error e = impl->renew()) {
    impl->cancel();
    return fail(e);
  }
  impl->initial = impl->current;
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl->cancel();
    return fail(errorf("no se pudo abrir el endpoint local de credenciales: %w", Error(ec.message())));
  }
  impl->uri = format("http://127.0.0.1:%d/credentials", impl->acceptor.local_endpoint().port());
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
  std::call_once(impl_->closed, [this] {
    impl_->cancel();
    impl_->io.stop();
    if (impl_->ioThread.joinable()) impl_->ioThread.join();
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    std::thread retry;
    {
      std::lock_guard l(impl_->mu);
      retry = std::move(impl_->retryThread);
    }
    if (retry.joinable()) retry.join();
  });
}

}  // namespace velmora::credentials
