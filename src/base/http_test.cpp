/*
 * Runs the HTTP client against real TLS servers on loopback and checks both ends of each exchange:
 * what the handler received and what send returned. The fixture's serve() must come before url(),
 * which reads the running server's address, and the options from trusting() make the client accept
 * the fixture's certificate authority. Handlers run while the test thread waits in send, so the
 * requests they record are guarded by a mutex that must not be held across a send. Failures come
 * back as values whose text starts with the method and URL, and the tests compare that text in
 * full where the client words it and by prefix where the system or TLS library adds its own.
 */
#include "base/http.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/httptest.h"
#include "base/net.h"
#include "base/sync.h"

namespace velmora::http {
namespace {

using lab::Reply;
using lab::ServerRequest;

// Three requests go through one client: a POST with a body, a POST without one and a GET. Their
// order fixes the indexes into seen below.
TEST_F(HttpClientTest, SendsExactlyTheGivenRequestAndReadsTheAnswer) {
  std::vector<ServerRequest> seen;
  std::mutex mu;
  serve([&](const ServerRequest& r) {
    std::lock_guard l(mu);
    seen.push_back(r);
    return Reply{201, {{"X-Answer", "yes"}}, "hola"};
  });
  Client c(trusting());
  auto resp = c.send({}, {"POST", url("/a/b"), {{"Content-Type", "application/json"}}, std::string("{\"k\":1}")});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "hola");
  // The server sent "X-Answer", so finding "x-answer" shows that header lookup ignores case.
  EXPECT_EQ(resp->header("x-answer"), "yes");
  EXPECT_FALSE(resp->truncated);

  auto empty = c.send({}, {"POST", url("/empty")});
  ASSERT_TRUE(empty) << empty.error().text();
  auto get = c.send({}, {"GET", url("/g"), {{"Authorization", "Bearer t"}}});
  ASSERT_TRUE(get) << get.error().text();

  std::lock_guard l(mu);
  // Must be an ASSERT, because the lines below index seen and would read past its end if a request
  // were missing.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/a/b");
  EXPECT_EQ(seen[0].body, "{\"k\":1}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("Expect"));
  // Without a body there is no content type at all (not curl's form default).
  EXPECT_FALSE(seen[1].header("Content-Type"));
  // An empty POST still states its length, so that the server knows no body follows.
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer t");
  EXPECT_FALSE(seen[2].header("Content-Type"));
  // One connection served all three exchanges.
  EXPECT_EQ(server_->connections(), 1);
}

// Six threads share one Client. The 50 ms delay makes their exchanges overlap, and the echoed path
// shows whether an answer reached the wrong caller.
TEST_F(HttpClientTest, ConcurrentExchangesEachGetTheirOwnAnswer) {
  serve([](const ServerRequest& r) {
    Reply rep{200, {}, r.path};
    rep.delay = 50ms;
    return rep;
  });
  Client c(trusting());
  std::vector<std::thread> threads;
  // Sized before the threads start, so no reallocation occurs. Each thread writes only its own
  // element and needs no lock.
  std::vector<std::string> got(6);
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = c.send({}, {"GET", url("/n" + std::to_string(i))});
      // An error's text is stored in place of the body, so a failed request shows its reason in
      // the comparison below.
      got[i] = r ? r->body : r.error().text();
    });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], "/n" + std::to_string(i));
}

// The status picks the limit: maxBody for the 200 answers, maxErrorBody for the 500. Going over it
// is no error; the body is cut and flagged. With 5 MiB sent, a limit of 1 MiB keeps 1048576 bytes,
// one of 8 MiB keeps everything, and the error answer keeps 1024 despite its maxBody of 8 MiB.
TEST_F(HttpClientTest, BodiesAreCutAtTheirLimits) {
  std::string big(5 << 20, 'x');
  serve([&](const ServerRequest& r) { return Reply{r.path == "/ok" ? 200 : 500, {}, big}; });
  Client c(trusting());
  struct Case {
    const char* path;
    size_t maxBody, maxErrorBody, want;
  } cases[] = {
      {"/ok", 1 << 20, 16, 1 << 20},
      {"/ok", 8 << 20, 16, 5 << 20},
      {"/err", 8 << 20, 1024, 1024},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.path) + " " + std::to_string(tc.want));
    Request req{"GET", url(tc.path)};
    req.maxBody = tc.maxBody;
    req.maxErrorBody = tc.maxErrorBody;
    auto resp = c.send({}, req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body.size(), tc.want);
    // The flag is expected only if bytes were dropped, so the 8 MiB row must leave it false.
    EXPECT_EQ(resp->truncated, tc.want < big.size());
  }
}

// One client meets a silent server, a reset connection and a closed port in turn, so each later
// step also shows that it still works after the failure before it.
TEST_F(HttpClientTest, TransportFailuresNameTheRequest) {
  serve([](const ServerRequest& r) {
    Reply rep;
    if (r.path == "/hang") rep.action = Reply::Action::Hang;
    if (r.path == "/reset") rep.action = Reply::Action::Reset;
    return rep;
  });
  Client c(trusting(300ms));

  auto start = std::chrono::steady_clock::now();
  auto hang = c.send({}, {"POST", url("/hang")});
  ASSERT_FALSE(hang);
  EXPECT_TRUE(Is(hang.error(), ErrTimeout));
  EXPECT_EQ(hang.error().text(), "POST " + url("/hang") + ": se agotó el tiempo de espera (300ms)");
  // A loose bound for slow machines, yet below the 5 s that trusting() uses by default, so it
  // shows that the 300 ms limit took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  auto reset = c.send({}, {"GET", url("/reset")});
  ASSERT_FALSE(reset);
  // Only the prefix is compared, as the rest depends on how the reset is reported.
  EXPECT_TRUE(reset.error().text().starts_with("GET " + url("/reset") + ": ")) << reset.error().text();

  // Nothing listens on the port once the server is gone.
  std::string gone = url("/x");
  // The URL had to be copied first, since url() reads through server_, which is null from here on.
  server_.reset();
  auto refused = c.send({}, {"GET", gone});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("GET " + gone + ": ")) << refused.error().text();
}

// A second thread cancels while the handler holds the answer back. The error must match both
// ErrCanceled and the caller's own cause, while its text shows just the cause.
TEST_F(HttpClientTest, CancellationEndsTheExchangeAtOnceWithTheCause) {
  Signal arrived;
  // The handler captures a copy of the signal, and firing that copy wakes the wait on the
  // original.
  serve([arrived](const ServerRequest&) {
    arrived.fire();
    return Reply{.action = Reply::Action::Hang};
  });
  // Far longer than the 1 s allowed below, so an early end can only come from the cancellation and
  // not from the time limit.
  Client c(trusting(30s));
  auto [ctx, cancel] = withCancel(Context::background());
  Error cause("detenido por la prueba");
  std::thread canceller([&, cancel = cancel] {
    // The wait is bounded: if the request never arrives, the context is cancelled after 10 s
    // anyway and the join below still returns.
    arrived.waitFor(Context(), 10s);  // the request is in flight
    cancel(cause);
  });
  auto start = std::chrono::steady_clock::now();
  auto resp = c.send(ctx, {"GET", url("/slow")});
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(Is(resp.error(), ErrCanceled));
  EXPECT_TRUE(Is(resp.error(), cause));
  EXPECT_EQ(resp.error().text(), "GET " + url("/slow") + ": detenido por la prueba");

  // An ended context sends nothing.
  auto again = c.send(ctx, {"GET", url("/never")});
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
}

// The same server is tried with three environments, and only the one that names its authority may
// succeed. This shows that trust comes from the given getenv.
TEST_F(HttpClientTest, CertificatesAreVerifiedAgainstTheConfiguredStore) {
  serve([](const ServerRequest&) { return Reply{200, {}, "ok"}; });
  Options systemOnly;
  // With every variable empty the client falls back on its default store, which does not hold the
  // throw-away authority.
  systemOnly.getenv = [](const std::string&) { return std::string(); };
  auto refused = Client(systemOnly).send({}, {"GET", url("/")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();

  // A certificate directory that does not exist must not turn verification off: the request still
  // fails.
  Options byDir;
  byDir.getenv = [](const std::string& name) { return name == "SSL_CERT_DIR" ? std::string("/nonexistent") : ""; };
  EXPECT_FALSE(Client(byDir).send({}, {"GET", url("/")}));

  auto ok = Client(trusting()).send({}, {"GET", url("/")});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "ok");
}

TEST_F(HttpClientTest, RedirectsAreFollowedButNeverToPlainHttp) {
  // The handler calls url() when a request arrives, by which time serve() has set server_.
  serve([this](const ServerRequest& r) {
    if (r.path == "/old") return Reply{302, {{"Location", url("/new")}}, ""};
    if (r.path == "/down") return Reply{302, {{"Location", "http://127.0.0.1:1/x"}}, ""};
    return Reply{200, {}, "nuevo"};
  });
  Client c(trusting());
  auto moved = c.send({}, {"GET", url("/old")});
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->body, "nuevo");
  // The downgrade ends in an error; the 302 is not handed back as an answer.
  EXPECT_FALSE(c.send({}, {"GET", url("/down")}));
}

// Two servers with certificates from different authorities separate the two checks. Trusting the
// wrong authority fails on the issuer, while trusting the right one for the misnamed server passes
// that step and fails on the name.
TEST_F(HttpClientTest, CertificatesMustComeFromATrustedAuthorityAndNameTheServer) {
  testing::TempDir otherDir("velmora-http-other");
  auto other = lab::makeCerts(otherDir.path(), {"other.example"}, {"10.0.0.1"});
  ASSERT_TRUE(other) << other.error().text();
  lab::HttpsServer misnamed(*other, [](const ServerRequest&) { return Reply{200, {}, "ok"}; });
  serve([](const ServerRequest&) { return Reply{200, {}, "ok"}; });
  struct Case {
    const char* name;
    std::string caFile;
    std::string url;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"unknown authority", other->caCert, url("/"), "certificado no válido: unable to get local issuer certificate"},
      {"address not in the certificate", other->caCert, misnamed.url() + "/",
       "certificado no válido: IP address mismatch"},
      {"name not in the certificate", other->caCert, "https://localhost:" + std::to_string(misnamed.port()) + "/",
       "certificado no válido: hostname mismatch"},
      {"SSL_CERT_FILE names the authority", certs_.caCert, url("/"), ""},
      {"the name is checked too", certs_.caCert, "https://localhost:" + std::to_string(server_->port()) + "/", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Options o;
    // Holding tc by reference is enough, because the client that uses this function is a temporary
    // gone before the next row.
    o.getenv = [&](const std::string& name) { return name == "SSL_CERT_FILE" ? tc.caFile : std::string(); };
    auto resp = Client(o).send({}, {"GET", tc.url});
    if (tc.refusal.empty()) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->body, "ok");
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().text(), "GET " + tc.url + ": " + tc.refusal);
    }
  }
}

TEST_F(HttpClientTest, AServerThatOffersLessThanTls12IsRefused) {
  // One handshake on a server that speaks TLS 1.1 at most (allowed to, for
  // this test, by security level 0).
  auto listener = net::Listener::loopback();
  ASSERT_TRUE(listener) << listener.error().text();
  // Read before the thread starts, so the client's target is known whatever the accept does.
  int port = (*listener)->port();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_TRUE(tls);
  // OpenSSL 3 disables TLS 1.1 at its default security level, so without this the server itself
  // would fail and the client's minimum would go untested.
  SSL_CTX_set_security_level(tls.get(), 0);
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(tls.get(), TLS1_1_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(tls.get(), certs_.serverCert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(tls.get(), certs_.serverKey.c_str(), SSL_FILETYPE_PEM), 1);
  std::thread server([&] {
    auto conn = (*listener)->accept();
    if (!conn) return;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(tls.get()), SSL_free);
    // SSL_set_fd does not take ownership: conn still closes the socket, and ssl, declared after
    // it, is freed first.
    SSL_set_fd(ssl.get(), static_cast<int>(conn->get()));
    // The result is ignored because the handshake is expected to fail; the client's error is what
    // gets checked.
    SSL_accept(ssl.get());
  });
  std::string target = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto resp = Client(trusting()).send({}, {"GET", target});
  (*listener)->stop();  // ends the accept should nothing have come
  // The thread uses listener and tls by reference, so it must end before they do, and before an
  // ASSERT can leave the test.
  server.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().text().starts_with("GET " + target + ": negociando TLS: ")) << resp.error().text();
}

// The time limit covers reading the body as well as waiting for the answer to begin. What had
// arrived by then is not returned as a truncated response; the caller gets the same timeout error
// as for a server that never answers.
TEST_F(HttpClientTest, AnAnswerThatStallsHalfwayEndsAtTheTimeLimit) {
  serve([](const ServerRequest&) { return Reply{200, {}, std::string(100000, 'x'), {}, Reply::Action::Stall}; });
  Client c(trusting(300ms));
  auto start = std::chrono::steady_clock::now();
  auto resp = c.send({}, {"GET", url("/stall")});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), ErrTimeout));
  EXPECT_EQ(resp.error().text(), "GET " + url("/stall") + ": se agotó el tiempo de espera (300ms)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Each row sends the same POST, with credentials and a body, and looks at the second request it
// causes. A second server on another port stands for another origin: host and certificate are the
// same, so the port alone makes the difference.
TEST_F(HttpClientTest, RedirectsChangeTheMethodAndKeepCredentialsWithTheirOrigin) {
  std::mutex mu;
  std::vector<ServerRequest> seen;
  auto record = [&](const ServerRequest& r) {
    std::lock_guard l(mu);
    seen.push_back(r);
  };
  // Created before serve(), whose handler needs its address for the Location header.
  lab::HttpsServer elsewhere(certs_, [&](const ServerRequest& r) {
    record(r);
    return Reply{200, {}, "allá"};
  });
  serve([&](const ServerRequest& r) {
    record(r);
    if (r.path == "/to-elsewhere") return Reply{302, {{"Location", elsewhere.url() + "/there"}}, ""};
    // The row chooses the status through the query, which target keeps: "/moved?s=307" gives 307.
    // The relative Location "here" resolves against "/moved" to "/here", which gets the final 200.
    if (r.path == "/moved")
      return Reply{std::stoi(r.target.substr(r.target.find('=') + 1)), {{"Location", "here"}}, ""};
    return Reply{200, {}, "acá"};
  });
  struct Case {
    const char* name;
    std::string path;
    const char* wantMethod;
    const char* wantBody;
    bool wantAuth;
  } cases[] = {
      {"303 asks for a GET", "/moved?s=303", "GET", "", true},
      {"302 after a POST is a GET", "/moved?s=302", "GET", "", true},
      {"307 keeps method and body", "/moved?s=307", "POST", "{}", true},
      {"308 keeps method and body", "/moved?s=308", "POST", "{}", true},
      {"another origin gets no credentials", "/to-elsewhere", "GET", "", false},
  };
  Client c(trusting());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      std::lock_guard l(mu);
      seen.clear();
    }
    auto resp = c.send({}, {"POST",
                            url(tc.path),
                            {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}},
                            std::string("{}")});
    ASSERT_TRUE(resp) << resp.error().text();
    std::lock_guard l(mu);
    // Exactly two: the original POST and the one request that followed the redirect, which is
    // seen[1].
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, tc.wantMethod);
    EXPECT_EQ(seen[1].body, tc.wantBody);
    // A content type describes a body, so it must go when the body is dropped and stay when 307 or
    // 308 keeps it.
    EXPECT_EQ(seen[1].header("Content-Type").has_value(), std::string(tc.wantBody) != "");
    EXPECT_EQ(seen[1].header("Authorization").has_value(), tc.wantAuth);
  }
}

// Escaping works on bytes, so "ñ", two bytes in UTF-8, becomes "%C3%B1". A slash is escaped too,
// or one segment would turn into two, and so is "%", or the server would decode text that was
// meant literally.
TEST(EscapePathSegment, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(escapePathSegment("run-1_a.b~c"), "run-1_a.b~c");
  EXPECT_EQ(escapePathSegment("a/b c?d#e%f"), "a%2Fb%20c%3Fd%23e%25f");
  EXPECT_EQ(escapePathSegment("ñ"), "%C3%B1");
  EXPECT_EQ(escapePathSegment(""), "");
}

}  // namespace
}  // namespace velmora::http
