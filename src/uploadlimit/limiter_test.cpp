/*
 * Drives Limiter from Start to Close and checks the rates it picks, the changes it reports and the
 * bytes its proxy lets through. Where a test sets an hour's refresh, the follower stays out of the
 * way and the rate moves when the test sets the clock and calls Refresh itself. The schedule and
 * the bucket take their time from separate options, so a test can freeze one without the other.
 * Clocks, change lists and servers are declared before the limiter: they must outlive the threads
 * that use them.
 */
#include "uploadlimit/limiter.h"

#include <cctz/civil_time.h>
#include <gtest/gtest.h>

#include "testproxy.h"
#include "tests/support/virtualclock.h"

namespace velmora::uploadlimit {
namespace {

using namespace testnet;
using namespace std::chrono_literals;
using velmora::testing::VirtualClock;
using Windows = std::vector<api::UploadLimitWindow>;

// Days count from 1 for Monday: {1, 2, 3, 4, 5} comes back as "lun-vie" in the window names below.
api::UploadLimitWindow window(std::vector<int> days, std::string from, std::string to, int rate) {
  return {.Days = std::move(days), .From = std::move(from), .To = std::move(to), .LimitKiBps = rate};
}

// Monday 2025-06-02 at hh:mm:ss UTC.
Time monday(int h, int m, int s = 0) {
  return Time(cctz::convert(cctz::civil_second(2025, 6, 2, h, m, s), cctz::utc_time_zone()));
}

// An unset upstream would make the proxy read the environment's settings, so direct() keeps the
// results independent of the machine. A failed start is reported with its text and gives null,
// which the caller has to stop on.
std::unique_ptr<Limiter> mustStart(std::string_view zone, int def, const Windows& ws, Limiter::Options opts) {
  if (!opts.upstream) opts.upstream = direct();
  auto l = Limiter::Start(zone, def, ws, std::move(opts));
  if (!l) ADD_FAILURE() << l.error().text();
  return l ? std::move(*l) : nullptr;
}

// Changes reported by a limiter, in order.
struct Changes {
  std::mutex mu;
  std::vector<Change> list;
  // The callback keeps a plain pointer to this object, so the object must outlive the limiter. Its
  // lock pairs with all(), which returns a copy: the test then reads a list that the follower
  // cannot be appending to.
  Limiter::OnChange fn() {
    return [this](const Change& c) {
      std::lock_guard l(mu);
      list.push_back(c);
    };
  }
  std::vector<Change> all() {
    std::lock_guard l(mu);
    return list;
  }
};

TEST(Limiter, StuckRequestTimeoutFollowsTheSlowestRate) {
  struct Case {
    int def;
    std::vector<int> rates;
    int64_t seconds;
  };
  // The slowest positive rate among default and windows counts; 0 and negative rates mean no limit
  // and drop out. The last case is left with 100 KiB/s: 43253760 / 102400 = 422.4, so 422 seconds.
  const Case cases[] = {
      {0, {10}, 4224},      // 2 × 21626880 / 10240
      {1000, {2000}, 300},  // 42 s, raised to 5 minutes
      {0, {0}, 300},        // no limit anywhere
      {7, {}, 6034},        // 6034.29 rounds down
      {0, {200, 45}, 939},  // 938.67 rounds up
      {100, {0, -3}, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rates));
    Windows ws;
    // The windows of a case share the same hours, and the limiter reads the system clock: the
    // result must not depend on which rate applies while the test runs.
    for (int r : c.rates) ws.push_back(window({1}, "08:00", "09:00", r));
    auto l = mustStart("UTC", c.def, ws, {});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->StuckRequestTimeout(), std::chrono::seconds(c.seconds));
  }
}

TEST(Limiter, StartRefusesWhatCannotBeApplied) {
  auto storage = parseURL("https://s3.example.com");
  auto plain = parseURL("http://s3.example.com");
  struct Case {
    const char* name;
    std::string zone;
    Windows windows;
    std::optional<Url> storage;
    Upstream upstream;
    std::string message;  // empty: starts
  };
  // The three SOCKS cases differ in the storage alone, which shows that the refusal hangs on an
  // https storage and not on the upstream by itself.
  const Case cases[] = {
      {"bad zone",
       "Nowhere/Atlantis",
       {},
       std::nullopt,
       direct(),
       "zona horaria \"Nowhere/Atlantis\": no está en la base de zonas horarias"},
      {"bad window",
       "UTC",
       {window({}, "08:00", "09:00", 5)},
       std::nullopt,
       direct(),
       "la franja 08:00-09:00 no tiene días"},
      {"socks upstream for https storage",
       "UTC",
       {},
       *storage,
       via("socks5://127.0.0.1:1080"),
       "no se puede encadenar por un proxy \"socks5\""},
      {"socks upstream for http storage", "UTC", {}, *plain, via("socks5://127.0.0.1:1080"), ""},
      {"no storage known", "UTC", {}, std::nullopt, via("socks5://127.0.0.1:1080"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = Limiter::Start(c.zone, 0, c.windows, {.storage = c.storage, .upstream = c.upstream});
    if (c.message.empty()) {
      EXPECT_TRUE(l) << l.error().text();
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.error().text(), c.message);
    }
  }
}

TEST(Limiter, RefreshFollowsTheScheduleAndReportsRateChangesOnly) {
  VirtualClock clock(monday(17, 59, 30));
  Changes changes;
  Windows ws = {window({1, 2, 3, 4, 5}, "08:00", "18:00", 100), window({1}, "18:00", "19:00", 1000),
                window({1}, "19:00", "20:00", 0)};
  // A long interval: only the test calls Refresh.
  auto l = mustStart("UTC", 1000, ws, {.onChange = changes.fn(), .refresh = std::chrono::hours(1), .now = clock.fn()});
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Current(), (Limit{100, "lun-vie 08:00-18:00"}));
  EXPECT_EQ(formatRFC3339(*l->Until()), formatRFC3339(monday(18, 0)));

  // The end of a window is exclusive: at 18:00 sharp the first one is over and the second applies.
  // The rate goes from 100 to 1000, and the report carries the new window's name.
  clock.set(monday(18, 0));
  l->Refresh();
  // Into a window with the default's rate: the name changes, nothing is reported.
  EXPECT_EQ(l->Current(), (Limit{1000, "lun 18:00-19:00"}));
  ASSERT_EQ(changes.all().size(), 1u);
  EXPECT_EQ(changes.all()[0].From, 100);
  EXPECT_EQ(changes.all()[0].To, 1000);
  EXPECT_EQ(changes.all()[0].Window, "lun 18:00-19:00");
  EXPECT_EQ(formatRFC3339(*l->Until()), formatRFC3339(monday(19, 0)));

  // Still the same window and rate, so a second reading must add no report.
  clock.set(monday(18, 30));
  l->Refresh();
  EXPECT_EQ(changes.all().size(), 1u);

  // Going to 0, which lifts the limit, is reported like any other change of rate.
  clock.set(monday(19, 0));
  l->Refresh();
  ASSERT_EQ(changes.all().size(), 2u);
  EXPECT_EQ(changes.all()[1].To, 0);
  EXPECT_EQ(changes.all()[1].Window, "lun 19:00-20:00");
}

TEST(Limiter, RateChangesReachTheProxy) {
  // The storage just drains what arrives, so that pacing, not a full socket, is what holds Sent
  // back.
  Server storage([](Native fd) { readN(fd, 1 << 30, std::chrono::seconds(10)); });
  VirtualClock clock(monday(12, 0));
  VirtualClock pace;  // the bucket's time stands still: only a new rate lets the rest go
  // 1 KiB/s at noon, no limit from 13:00.
  auto l = mustStart("UTC", 0, {window({1}, "00:00", "13:00", 1)},
                     {.refresh = 1h,
                      .now = clock.fn(),
                      .paceNow = pace.fn(),
                      .paceSleep = pace.sleeper(),
                      .proxy = {.dial = redirect(storage.port(), std::make_shared<DialLog>())}});
  ASSERT_TRUE(l);
  auto url = parseURL(l->ProxyURL());
  ASSERT_TRUE(url);
  EXPECT_EQ(url->user, "velmora");
  EXPECT_EQ(url->host, "127.0.0.1");
  Sock fd = connectTo(std::stoi(url->port));
  ASSERT_TRUE(sendAll(
      fd.get(), "CONNECT storage.invalid:443 HTTP/1.1\r\nHost: storage.invalid:443\r\nProxy-Authorization: Basic " +
                    base64(url->user + ":" + url->password) + "\r\n\r\n"));
  ASSERT_EQ(readResponse(fd.get()).status, 200);
  ASSERT_TRUE(sendAll(fd.get(), std::string(4 * 8192, 'u')));
  // The first of four 8192-byte blocks goes out at once. At 1 KiB/s it is worth 8 seconds, which
  // never pass on the pacing clock; settle(1) waits until the sender is asleep, so the next check
  // is not merely too early.
  ASSERT_TRUE(eventually([&] { return l->Sent() == 8192; }));
  pace.settle(1);
  EXPECT_EQ(l->Sent(), 8192);  // the rest owes seconds
  // No window applies from 13:00 and the default is 0. The new rate has to reach a wait already
  // under way, since pace does not advance.
  clock.set(monday(13, 0));
  l->Refresh();
  EXPECT_TRUE(eventually([&] { return l->Sent() == 4 * 8192; }));
}

TEST(Limiter, PacesInRealTimeWhateverClockTheScheduleReads) {
  Server storage([](Native fd) { readN(fd, 1 << 30, std::chrono::seconds(10)); });
  // Only the schedule gets this clock. If the bucket read it too, it would never refill and Sent
  // would stop short of 32768.
  VirtualClock frozen(monday(12, 0));
  auto l = mustStart("UTC", 256, {},
                     {.refresh = std::chrono::hours(1),
                      .now = frozen.fn(),
                      .proxy = {.dial = redirect(storage.port(), std::make_shared<DialLog>())}});
  ASSERT_TRUE(l);
  auto url = parseURL(l->ProxyURL());
  Sock fd = connectTo(std::stoi(url->port));
  ASSERT_TRUE(sendAll(
      fd.get(), "CONNECT storage.invalid:443 HTTP/1.1\r\nHost: storage.invalid:443\r\nProxy-Authorization: Basic " +
                    base64(url->user + ":" + url->password) + "\r\n\r\n"));
  ASSERT_EQ(readResponse(fd.get()).status, 200);
  ASSERT_TRUE(sendAll(fd.get(), std::string(4 * 8192, 'u')));  // about 0.1 s at 256 KiB/s
  EXPECT_TRUE(eventually([&] { return l->Sent() == 4 * 8192; }));
}

TEST(Limiter, FollowerRefreshesUntilClosed) {
  VirtualClock clock(monday(7, 59));
  Changes changes;
  auto l = mustStart("UTC", 0, {window({1}, "08:00", "09:00", 50)},
                     {.onChange = changes.fn(), .refresh = 1min, .now = clock.fn(), .sleep = clock.sleeper()});
  ASSERT_TRUE(l);
  // The follower must be in its pause before the clock moves: the jump from 7:59 to 8:00 is
  // exactly one refresh interval and wakes it once.
  clock.settle(1);
  clock.set(monday(8, 0));
  clock.settle(1);  // the follower woke, refreshed and waits again
  ASSERT_EQ(changes.all().size(), 1u);
  EXPECT_EQ(l->Current().KiBps, 50);
  l->Close();
  // No sleeper may be left after Close. At 9:00 the window ends and the rate would go from 50 to
  // 0, so a follower still running would add a second report. The repeated Close must do no harm.
  clock.settle(0);
  clock.set(monday(9, 0));
  EXPECT_EQ(changes.all().size(), 1u);  // nothing after Close
  l->Close();
}

}  // namespace
}  // namespace velmora::uploadlimit
