#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <utility>  // before Boost.Asio, whose coroutine header forgets it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "base/format.h"
#include "credentials/credentials.h"
#include "tests/support/loglines.h"
#ifndef _WIN32
#include "tests/support/procstats.h"
#endif
#include "tests/support/virtualclock.h"

namespace velmora::credentials {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono;
using namespace std::chrono_literals;

// 10:00 UTC; the times in the expected texts, such as 10:50 and 10:20, are counted from here.
const Time kStart = sys_days(year(2026) / 12 / 15) + 10h;

// A scripted API: each call takes the next answer; the last one repeats.
class FakeSource {
 public:
  // Used between servers, so that the next one starts with an empty script and a call count of
  // zero.
  void reset() {
    std::lock_guard l(mu_);
    answers_.clear();
    calls_ = 0;
  }
  void push(Result<api::Credentials> r) {
    std::lock_guard l(mu_);
    answers_.push_back(std::move(r));
  }
  Result<api::Credentials> operator()(const Context&) {
    std::lock_guard l(mu_);
    calls_++;
    // At least one answer must have been pushed before the first call, since front needs a
    // non-empty queue.
    auto r = answers_.front();
    // The last answer stays, so a retry task can keep calling without emptying the script.
    if (answers_.size() > 1) answers_.pop_front();
    return r;
  }
  int calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<Result<api::Credentials>> answers_;
  int calls_ = 0;
};

// The secrets are built from the key with fixed prefixes, which lets a test search the log for any
// leaked one.
api::Credentials creds(const std::string& key, Time expires) {
  api::Credentials c;
  c.Bucket = "bucket";
  c.Region = "us-east-1";
  c.RepositoryPassword = "pw";
  c.AccessKeyID = key;
  c.SecretAccessKey = "secret-" + key;
  c.SessionToken = "session-" + key;
  c.ExpiresAt = expires;
  return c;
}

struct Answer {
  // An HTTP status, or -1 when the connection failed and -2 when no complete response came back.
  int status = 0;
  std::string body, cacheControl, contentType;
};

// Sends one request over a connection of its own. An empty auth leaves the Authorization header
// out altogether.
Answer request(const std::string& uri, const std::string& auth, http::verb method = http::verb::get,
               const std::string& path = "/credentials") {
  asio::io_context io;
  tcp::socket sock(io);
  // Takes the text after the last colon; stoi stops at the slash, so "4321/credentials" gives
  // 4321.
  auto port = static_cast<unsigned short>(std::stoi(uri.substr(uri.rfind(':') + 1)));
  beast::error_code ec;
  sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {-1};
  http::request<http::string_body> req(method, path, 11);
  req.set(http::field::host, "127.0.0.1");
  if (!auth.empty()) req.set(http::field::authorization, auth);
  req.prepare_payload();
  http::write(sock, req, ec);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res, ec);
  if (ec) return {-2};
  return {static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::cache_control]),
          std::string(res[http::field::content_type])};
}

// Polls every 10 ms for about 5 s, then tests the condition a last time so that a late success
// still counts.
template <class F>
bool eventuallyTrue(F cond) {
  for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
  return cond();
}

// Asks until the answer carries `key`, for up to 5 s.
bool eventuallyServes(const Server& srv, const std::string& key) {
  for (int i = 0; i < 500; ++i) {
    // With the quotes, "B" matches the access key alone and not secret-B or session-B.
    if (request(srv.URI(), srv.Token()).body.find("\"" + key + "\"") != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class ServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> start(Duration backoff = 5s) {
    // The source is passed by reference because the tests go on adding answers and reading the
    // call count after the server has started.
    auto s = Server::start(Context(), std::ref(source), Logger(sink), clock.fn(), backoff);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }
  void setNow(Time t) { clock.set(t); }
  // The tests hold their server in a local variable, so it is closed before these members, which
  // it still uses, are destroyed.
  FakeSource source;
  std::shared_ptr<testing::LogCapture> sink = std::make_shared<testing::LogCapture>();
  testing::VirtualClock clock{kStart};
};

TEST(RenewMarginTest, HalfTheLifeAtMostTenMinutes) {
  EXPECT_EQ(renewMargin(kStart, kStart + 60min), 10min);
  EXPECT_EQ(renewMargin(kStart, kStart + 8min), 4min);
  // The halves are whole nanoseconds: 3 / 2 gives 1.
  EXPECT_EQ(renewMargin(kStart, kStart + 3ns), 1ns);
}

TEST_F(ServerTest, RefusesWithoutTheTokenBeforeLookingAtTheMethod) {
  source.push(creds("A", kStart + 1h));
  auto srv = start();
  ASSERT_TRUE(srv);
  std::string token = srv->Token();
  ASSERT_EQ(token.size(), 64u);
  EXPECT_TRUE(srv->URI().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(srv->URI().ends_with("/credentials"));
  std::string lastByte = token;
  // Same length and still hexadecimal, with just the last character changed, so a comparison that
  // stopped early would let it through.
  lastByte.back() = lastByte.back() == 'a' ? 'b' : 'a';
  struct Case {
    std::string auth;
    http::verb method;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"", http::verb::get, "/credentials", 403, "forbidden"},
      {token.substr(1), http::verb::get, "/credentials", 403, "forbidden"},
      {token + "0", http::verb::get, "/credentials", 403, "forbidden"},
      {lastByte, http::verb::get, "/credentials", 403, "forbidden"},
      {"wrong", http::verb::post, "/credentials", 403, "forbidden"},
      {token, http::verb::post, "/credentials", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth + " " + std::to_string(c.status));
    auto a = request(srv->URI(), c.auth, c.method, c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.cacheControl, "no-store");
  }
  // Any path is answered alike once the token and the method are right.
  for (const char* path : {"/credentials", "/", "/otra/cosa?x=1"}) {
    auto a = request(srv->URI(), token, http::verb::get, path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.contentType, "application/json");
    // The keys last until 11:00, but the announced expiry is 10:50, the moment their renewal is
    // due.
    EXPECT_EQ(a.body, R"({"AccessKeyId":"A","SecretAccessKey":"secret-A","Token":"session-A",)"
                      R"("Expiration":"2026-12-15T10:50:00Z"})"
                      "\n");
  }
  EXPECT_EQ(srv->initial().RepositoryPassword, "pw");
  // All the requests above were served from the single fetch made by start.
  EXPECT_EQ(source.calls(), 1);
}

TEST_F(ServerTest, RenewsAtTheMargin) {
  struct Case {
    Duration life, due;
  } cases[] = {{60min, 50min}, {8min, 4min}};
  for (const auto& c : cases) {
    SCOPED_TRACE(formatDuration(c.life));
    setNow(kStart);
    source.reset();
    source.push(creds("A", kStart + c.life));
    // In the first case B arrives at 10:50 and lasts until 11:50, so it is not due before 11:40.
    // The clock stays at 10:50, and polling causes no third call.
    source.push(creds("B", kStart + c.due + c.life));
    auto srv = start();
    ASSERT_TRUE(srv);
    // One nanosecond before the margin nothing may happen yet.
    setNow(kStart + c.due - 1ns);
    EXPECT_NE(request(srv->URI(), srv->Token()).body.find("\"A\""), std::string::npos);
    EXPECT_EQ(source.calls(), 1);
    setNow(kStart + c.due);
    // The due request starts the renewal; the new keys follow once it is done.
    EXPECT_TRUE(eventuallyServes(*srv, "B"));
    EXPECT_EQ(source.calls(), 2);
    // What the job started with does not follow the renewal.
    EXPECT_EQ(srv->initial().AccessKeyID, "A");
  }
  // Only renewals after the first fetch are logged.
  auto lines = sink->lines();
  // One line for each of the two cases, both servers having written to the same sink.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"msg\":\"credenciales de S3 renovadas\""), std::string::npos);
  EXPECT_EQ(sink->text().find("session-"), std::string::npos);  // keys never reach the log
  EXPECT_EQ(sink->text().find("secret-"), std::string::npos);
}

TEST_F(ServerTest, ExpiredFirstAnswerFailsStart) {
  // Expires exactly at the current time, which already counts as expired.
  source.push(creds("A", kStart));
  auto s = Server::start(Context(), std::ref(source), Logger(), [] { return kStart; });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "la api entregó credenciales ya vencidas (2026-12-15T10:00:00Z): revisar el reloj del servidor");
  source.push(fail(Error("HTTP 500")));
  auto down = Server::start(
      Context(), [](const Context&) -> Result<api::Credentials> { return fail(Error("caída")); }, Logger());
  ASSERT_FALSE(down);
  // The source's own error comes back without added text.
  EXPECT_EQ(down.error().text(), "caída");
}

TEST_F(ServerTest, FailedRenewalKeepsOldKeysUntilExpiryThenRecovers) {
  const Error apiDown("api caída");
  source.push(creds("A", kStart + 20min));
  source.push(fail(apiDown));
  auto srv = start(1h);  // the retry task stays asleep while the test looks
  ASSERT_TRUE(srv);
  // Keys that last 20 minutes have a margin of 10, so they were due at 10:10 and run out at 10:20.
  setNow(kStart + 15min);  // due: renewal fails, old keys still served
  auto a = request(srv->URI(), srv->Token());
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"A\""), std::string::npos);
  // This is the renewal time, 10:20 less the 10 minute margin.
  EXPECT_NE(a.body.find("\"Expiration\":\"2026-12-15T10:10:00Z\""), std::string::npos);  // in the past
  ASSERT_TRUE(sink->waitFor("no se pudieron renovar las credenciales de S3"));
  // A failed renewal is not reported while the keys still work.
  EXPECT_FALSE(srv->Err());
  int calls = source.calls();
  request(srv->URI(), srv->Token());  // the retry task owns renewal now
  EXPECT_EQ(source.calls(), calls);

  // Exactly at the expiry the keys no longer count as valid.
  setNow(kStart + 20min);
  // Answered at once: the first try has already failed, so the request is not held for the retry
  // an hour away.
  a = request(srv->URI(), srv->Token());
  const std::string want =
      "las credenciales temporales de S3 vencieron (2026-12-15T10:20:00Z) y no se pudieron renovar: api caída";
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, want);
  Error err = srv->Err();
  EXPECT_EQ(err.text(), want);
  // The API's error must stay reachable through the wrapping message.
  EXPECT_TRUE(Is(err, apiDown));
}

TEST_F(ServerTest, RetryTaskRecoversInTheBackground) {
  source.push(creds("A", kStart + 20min));
  source.push(fail(Error("uno")));
  source.push(fail(Error("dos")));
  source.push(creds("B", kStart + 2h));
  auto srv = start(5ms);
  ASSERT_TRUE(srv);
  setNow(kStart + 25min);
  // The keys ran out at 10:20, so this request is held until the first try fails with "uno", and
  // then gets the error.
  EXPECT_EQ(request(srv->URI(), srv->Token()).status, 500);
  // Logged by the retry task while it holds the lock that Err takes.
  ASSERT_TRUE(sink->waitFor("credenciales de S3 renovadas"));
  EXPECT_FALSE(srv->Err());
  // One call by start, the two failures and the success.
  EXPECT_EQ(source.calls(), 4);
  EXPECT_NE(request(srv->URI(), srv->Token()).body.find("\"B\""), std::string::npos);
}

// A renewal waits for the API away from the thread that answers: requests get
// the current keys meanwhile, and one whose keys expired waits for the outcome.
TEST_F(ServerTest, AnswersWhileARenewalWaitsForTheAPI) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0}, clockReads{0};
  auto blocking = [&](const Context&) -> Result<api::Credentials> {
    // The first call belongs to start and must return; the second is the renewal that blocks.
    if (++calls == 1) return creds("A", kStart + 20min);
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return released; });  // bounded, so a server that waits here fails instead of hanging
    return creds("B", kStart + 2h);
  };
  auto virtualNow = clock.fn();
  // Counts clock reads because a request reads the clock when it asks for the keys, which is the
  // only outside sign that it has arrived.
  auto counted = [&, virtualNow] {
    ++clockReads;
    return virtualNow();
  };
  auto started = Server::start(Context(), blocking, Logger(sink), counted);
  ASSERT_TRUE(started);
  auto& srv = **started;
  setNow(kStart + 15min);  // due
  for (int i = 0; i < 3; ++i) {
    auto a = request(srv.URI(), srv.Token());
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.body.find("\"A\""), std::string::npos);
  }
  // The renewal runs on its own thread and may not have reached the source when the requests were
  // answered.
  ASSERT_TRUE(eventuallyTrue([&] { return calls == 2; }));

  setNow(kStart + 25min);  // the keys ran out while the API still thinks
  // While the API call blocks, only a new request reads the clock, so a higher count means that
  // the late one has arrived.
  int reads = clockReads;
  auto late = std::async(std::launch::async, [&] { return request(srv.URI(), srv.Token()); });
  ASSERT_TRUE(eventuallyTrue([&] { return clockReads > reads; }));  // the server holds it now
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  auto a = late.get();
  EXPECT_EQ(a.status, 200);
  // The held request itself gets the new keys; the client does not have to ask again.
  EXPECT_NE(a.body.find("\"B\""), std::string::npos);
  EXPECT_EQ(calls, 2);
}

// A raw client whose socket exists from its construction on, with a
// receive limit, so a server that never answers fails the test instead of
// hanging it.
struct Client {
  asio::io_context io;
  tcp::socket sock{io};
  Client() { sock.open(tcp::v4()); }
  void connect(const std::string& uri) {
    beast::error_code ec;
    auto port = static_cast<unsigned short>(std::stoi(uri.substr(uri.rfind(':') + 1)));
    sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  }
  void send(const std::string& text) {
    beast::error_code ec;
    asio::write(sock, asio::buffer(text), ec);
  }
  // What the server sent until it closed, or "timeout" after 5 s.
  std::string received() {
    std::string out;
    char buf[4096];
    bool ended = false;
    std::function<void()> next = [&] {
      sock.async_read_some(asio::buffer(buf), [&](beast::error_code ec, size_t n) {
        if (ec) {
          ended = true;
          return;
        }
        out.append(buf, n);
        next();
      });
    };
    next();
    io.restart();
    io.run_for(5s);
    if (ended) return out;
    beast::error_code ignored;
    sock.cancel(ignored);  // the read ends here, while what it writes to is still alive
    io.restart();
    io.run();
    return out + "timeout";
  }
};

#ifndef _WIN32  // Windows sockets are handles, with no per-process limit to run out of
TEST_F(ServerTest, KeepsAcceptingAfterRunningOutOfDescriptors) {
  if (!testing::NoFreeDescriptors::kUsable) GTEST_SKIP() << "the sanitizers need free descriptors of their own";
  source.push(creds("A", kStart + 1h));
  auto srv = start();
  ASSERT_TRUE(srv);
  Client early;  // its socket exists before descriptors run out
  {
    testing::NoFreeDescriptors full;
    early.connect(srv->URI());
    ASSERT_TRUE(sink->waitFor("el endpoint local de credenciales no puede aceptar conexiones: se reintenta"));
  }
  early.send("GET /credentials HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + srv->Token() +
             "\r\n\r\n");
  EXPECT_TRUE(early.received().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(request(srv->URI(), srv->Token()).status, 200);
}

#endif

// Connections that never show the token: the oldest make room for new ones,
// and restic still gets its keys.
TEST_F(ServerTest, AFloodWithoutTheTokenPushesOutTheOldest) {
  source.push(creds("A", kStart + 1h));
  auto srv = start();
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(std::make_unique<Client>());
    flood.back()->connect(srv->URI());
    // The head never ends, so the server keeps reading and the connection stays among those
    // without the token. The vector keeps the client side open.
    flood.back()->send("GET /credentials HTTP/1.1\r\nX-Pad: aaaa");
  }
  // Well before the 5 s head deadline that would end them anyway.
  auto begin = steady_clock::now();
  // With 32 places for 100 connections, the 68 oldest are pushed out; checking 50 leaves some
  // slack. An empty string means closed without an answer, not a timeout.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(flood[i]->received(), "") << i;
  EXPECT_LT(steady_clock::now() - begin, 3s);
  EXPECT_EQ(request(srv->URI(), srv->Token()).status, 200);
}

TEST_F(ServerTest, CloseEndsRetryAndClosesThePort) {
  source.push(creds("A", kStart + 20min));
  source.push(fail(Error("caída")));
  // The retry would sleep for an hour, so a quick Close shows that the sleep was cut short.
  auto srv = start(1h);
  ASSERT_TRUE(srv);
  std::string uri = srv->URI();
  setNow(kStart + 15min);
  request(uri, srv->Token());  // starts the retry task
  auto begin = steady_clock::now();
  srv->Close();
  EXPECT_LT(steady_clock::now() - begin, 5s);
  // -1 means that the connection was refused: the port is closed, not just silent.
  EXPECT_EQ(request(uri, "x").status, -1);
  // Closing again must neither block nor fail, and the destructor does it once more.
  srv->Close();
}

}  // namespace
}  // namespace velmora::credentials
