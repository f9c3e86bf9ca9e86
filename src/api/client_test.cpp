/*
 * Drives the real client against a fake API server, so that requests, headers, size limits and
 * time-outs are checked over a connection. A test scripts a reply for a method and path when it
 * needs a particular answer; otherwise the fake gives its own. The assertions then look at the
 * returned result, at the requests the fake recorded, or at both.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json.h"
#include "tests/lab/fakeapi.h"
#include "tests/support/tempdir.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;
using lab::Reply;

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : dir_("velmora-api"), fake_(dir_.path(), quickPolls()) {}
  static lab::FakeAPIOptions quickPolls() {
    lab::FakeAPIOptions o;
    // With no browse request pending, PollBrowse then returns at once instead of holding up the
    // test.
    o.browsePollWait = 0ms;
    return o;
  }

  ClientOptions opts(Duration timeout = 5s, Duration longPoll = 5s) {
    ClientOptions o;
    o.timeout = timeout;
    o.longPollTimeout = longPoll;
    // Stands in for the process environment: only the CA file of the fake gets an answer, so its
    // certificate can be verified and the machine's own variables have no influence. The path is
    // captured by copy, so the options do not depend on the fixture.
    o.getenv = [ca = fake_.caFile()](const std::string& k) { return k == "SSL_CERT_FILE" ? ca : std::string(); };
    return o;
  }
  // The default token is the one the fake hands out on registration.
  Client client(const std::string& token = "vla_fake0123") { return Client(fake_.url(), token, opts()); }

  // Must stay above fake_, which takes its path during construction and is destroyed before the
  // directory is.
  testing::TempDir dir_;
  lab::FakeAPI fake_;
};

TEST_F(ClientTest, BaseURLLosesTrailingSlashesAndPathsAreAppended) {
  // The scripted path contains "/api", so the reply is found only when the base path is kept and
  // joined by exactly one slash.
  fake_.script("GET", "/api/agent/me", Reply::json(200, R"({"id":"a","customerId":"c","name":"n"})"));
  Client c(fake_.url() + "/api//", "vla_fake0123", opts());
  EXPECT_EQ(c.baseURL(), fake_.url() + "/api");
  auto me = c.Me({});
  ASSERT_TRUE(me) << me.error().text();
  EXPECT_EQ(me->ID, "a");
  EXPECT_EQ(me->CustomerID, "c");
  EXPECT_EQ(me->Name, "n");
  EXPECT_EQ(fake_.requests("GET", "/api/agent/me").size(), 1u);
}

// The calls are compared with the table by index, so a call added here needs a row at the same
// position; the two claims take two rows.
TEST_F(ClientTest, EveryEndpointSendsItsMethodPathAndBody) {
  // One job only: the first claim takes it and the second finds nothing.
  fake_.addJob({{"kind", "backup"}, {"runId", "r1"}});
  auto c = client();
  Context ctx;
  Heartbeat hb;
  hb.Version = "v1.1.0";
  RunEvent ev;
  ev.Step = "backup";
  RunResult res;
  res.Status = "failed";

  // Registers through a client without a token, which is why the first row expects no
  // Authorization header.
  auto reg = client("").Register(ctx, "vle_fake0123", "v1.1.0", "srv", "linux");
  ASSERT_TRUE(reg) << reg.error().text();
  EXPECT_EQ(reg->Token, "vla_fake0123");
  EXPECT_EQ(reg->AgentID, "agt_1");
  EXPECT_TRUE(c.Me(ctx));
  EXPECT_TRUE(c.Heartbeat(ctx, hb));
  auto job = c.ClaimJob(ctx);
  ASSERT_TRUE(job && *job);
  EXPECT_EQ((*job)->RunID, "r1");
  auto none = c.ClaimJob(ctx);  // 204
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto creds = c.Credentials(ctx);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->AccessKeyID, "S3RVER");
  // The ids hold "/", a blank, "?" and "#", which would split or end the path if they were sent
  // unescaped.
  EXPECT_TRUE(c.ReportEvent(ctx, "r/1 x", ev));
  // An Error is true on failure while a Result is true on success, hence the opposite
  // expectations.
  EXPECT_FALSE(c.ReportResult(ctx, "r/1 x", res));
  EXPECT_FALSE(c.ReportConnectionTest(ctx, "t?1", ConnectionTestResult{}));
  auto poll = c.PollBrowse(ctx);
  ASSERT_TRUE(poll);
  EXPECT_FALSE(*poll);
  EXPECT_FALSE(c.ReportBrowse(ctx, "b#1", BrowseListing{}));

  struct Want {
    const char* method;
    const char* target;
    const char* body;  // nullptr: no body and no Content-Type
    bool token;
  } want[] = {
      {"POST", "/agent/register",
       R"({"registrationToken":"vle_fake0123","version":"v1.1.0","hostname":"srv","os":"linux"})", false},
      {"GET", "/agent/me", nullptr, true},
      {"POST", "/agent/heartbeat", R"({"version":"v1.1.0"})", true},
      {"POST", "/agent/jobs/claim", nullptr, true},
      {"POST", "/agent/jobs/claim", nullptr, true},
      {"POST", "/agent/credentials", nullptr, true},
      {"POST", "/agent/runs/r%2F1%20x/events", R"({"step":"backup"})", true},
      {"POST", "/agent/runs/r%2F1%20x/result", R"({"status":"failed","errors":null})", true},
      {"POST", "/agent/connection-tests/t%3F1/result", R"({"ok":false,"databases":[],"databaseCount":0})", true},
      {"POST", "/agent/fs-browse/poll", nullptr, true},
      {"POST", "/agent/fs-browse/b%231/result", R"({"path":"","entries":[],"truncated":false})", true},
  };
  auto got = fake_.requests();
  // Must stop the test on a mismatch, because the loop indexes the table by the number of recorded
  // requests.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].body, want[i].body ? want[i].body : "");
    // Tells a missing body from an empty one, which the comparison above cannot do.
    EXPECT_EQ(got[i].header("Content-Type").has_value(), want[i].body != nullptr);
    if (want[i].body) {
      EXPECT_EQ(got[i].header("Content-Type"), "application/json");
    }
    // nullopt asks for the header to be absent, not merely empty.
    EXPECT_EQ(got[i].header("Authorization"),
              want[i].token ? std::optional<std::string>("Bearer vla_fake0123") : std::nullopt);
  }
}

TEST_F(ClientTest, StatusErrorsCarryTheTrimmedBodyAnd401IsRejection) {
  // The last case fills the limit exactly: 2 blanks, 1018 letters and 4 blanks make 1024 bytes, so
  // no "b" gets through and trimming leaves the 1018 letters.
  struct Case {
    int status;
    std::string body;
    std::string want;
    bool rejected;
  } cases[] = {
      {401, "revocado\n", "POST /agent/heartbeat: HTTP 401: revocado", true},
      {403, "revocado\n", "POST /agent/heartbeat: HTTP 403: revocado", false},
      {500, "", "POST /agent/heartbeat: HTTP 500: ", false},
      // Cut to 1024 bytes first, then trimmed: the blanks at the cut go too.
      {503, "  " + std::string(1018, 'a') + "    " + std::string(3976, 'b'),
       "POST /agent/heartbeat: HTTP 503: " + std::string(1018, 'a'), false},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    fake_.script("POST", "/agent/heartbeat", Reply{tc.status, {}, tc.body});
    auto r = c.Heartbeat({}, Heartbeat{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), tc.want);
    EXPECT_EQ(Is(r.error(), ErrRejected), tc.rejected);
    // The typed record must be recoverable from the error, not just its text.
    const StatusError* se = As<StatusError>(r.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Status, tc.status);
    EXPECT_EQ(se->Method, "POST");
    EXPECT_EQ(se->Path, "/agent/heartbeat");
  }
  // Wrapped further up, the 401 still counts.
  fake_.script("GET", "/agent/me", Reply{401, {}, "no"});
  auto me = c.Me({});
  ASSERT_FALSE(me);
  EXPECT_TRUE(Is(errorf("validando el token del agente: %w", me.error()), ErrRejected));
}

TEST_F(ClientTest, BadAnswersAreInvalidAnswers) {
  auto c = client();
  fake_.script("GET", "/agent/me", Reply{200, {}, "<html>no</html>"});
  auto me = c.Me({});
  ASSERT_FALSE(me);
  // The parser is asked for its own message, so the test fixes the prefix and not the parser's
  // wording.
  auto decoder = parseJson("<html>no</html>");
  ASSERT_FALSE(decoder);
  EXPECT_EQ(me.error().text(), "GET /agent/me: respuesta inválida: " + decoder.error().text());

  // Five megabytes of garbage: read, refused, nothing else happens.
  fake_.script("POST", "/agent/jobs/claim", Reply{200, {}, std::string(5 << 20, '{')});
  // 5242880 bytes are below the answer limit, so the body reaches the parser, which fails at the
  // second brace, where a key is expected.
  auto claim = c.ClaimJob({});
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().text().starts_with("POST /agent/jobs/claim: respuesta inválida: ")) << claim.error().text();

  // More than the answer limit is not read to the end.
  fake_.script("POST", "/agent/jobs/claim", Reply{200, {}, std::string(9 << 20, ' ')});
  // 9437184 bytes exceed the limit of 8388608, so the size is reported rather than a parse error.
  claim = c.ClaimJob({});
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().text(), "POST /agent/jobs/claim: respuesta inválida: la respuesta pasa de 8388608 bytes");

  // A wrong type is named; text after the first value is not looked at.
  fake_.script("POST", "/agent/heartbeat", Reply::json(200, R"({"cancelRunIds":"r1"})"));
  auto hb = c.Heartbeat({}, Heartbeat{});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().text(),
            "POST /agent/heartbeat: respuesta inválida: json: cannot unmarshal string into field \"cancelRunIds\" of "
            "type list");
  fake_.script("POST", "/agent/heartbeat", Reply::json(200, R"({"cancelRunIds":["r1"]} trailing)"));
  hb = c.Heartbeat({}, Heartbeat{});
  ASSERT_TRUE(hb) << hb.error().text();
  EXPECT_EQ(hb->CancelRunIDs, std::vector<std::string>{"r1"});

  // A 204 to a call with a record to read leaves it untouched.
  fake_.script("POST", "/agent/heartbeat", Reply{204, {}, ""});
  hb = c.Heartbeat({}, Heartbeat{});
  ASSERT_TRUE(hb);
  EXPECT_TRUE(hb->CancelRunIDs.empty());
}

TEST_F(ClientTest, ServersThatNeverAnswerOrResetFailWithinTheLimit) {
  // Ordinary calls get 400 ms and the long poll 2 s, far enough apart to tell which limit was
  // applied.
  Client c(fake_.url(), "vla_fake0123", opts(400ms, 2s));
  fake_.script("POST", "/agent/heartbeat", Reply{.action = Reply::Action::Hang});
  auto start = std::chrono::steady_clock::now();
  auto hb = c.Heartbeat({}, Heartbeat{});
  ASSERT_FALSE(hb);
  EXPECT_TRUE(Is(hb.error(), http::ErrTimeout));
  EXPECT_EQ(hb.error().text(), "POST " + fake_.url() + "/agent/heartbeat: se agotó el tiempo de espera (400ms)");
  // A generous bound: it shows that the limit ended the wait without failing on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  fake_.script("POST", "/agent/jobs/claim", Reply{.action = Reply::Action::Reset});
  auto claim = c.ClaimJob({});
  ASSERT_FALSE(claim);
  EXPECT_TRUE(claim.error().text().starts_with("POST " + fake_.url() + "/agent/jobs/claim: ")) << claim.error().text();
  // No status was received, so the failure must not pass for an answer of the server.
  EXPECT_FALSE(As<StatusError>(claim.error()));

  // The long poll has its own, longer limit.
  Reply slow = Reply{204, {}, ""};
  // Lies between the two limits: the poll succeeds at 700 ms only if it does not run under the 400
  // ms of ordinary calls.
  slow.delay = 700ms;
  fake_.script("POST", "/agent/fs-browse/poll", slow);
  auto poll = c.PollBrowse({});
  ASSERT_TRUE(poll) << poll.error().text();
}

TEST_F(ClientTest, ConnectionsAreReused) {
  auto c = client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.Heartbeat({}, Heartbeat{}));
  // Five calls through one client must share one connection; a new one for each heartbeat would
  // count 5.
  EXPECT_EQ(fake_.connections(), 1);
}

}  // namespace
}  // namespace velmora::api
