/*
 * Checks the time limits and slots of Lister, the answers of systemWork, and the path and UTF-8
 * helpers. The Lister tests pass in a work function that blocks on a condition variable, so the
 * test decides when a listing ends while List gives up waiting for it. A test must release that
 * work before its Lister goes out of scope. The remaining tests call their functions directly and
 * compare the results with fixed answers.
 */
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "browse/browse.h"

namespace velmora::browse {
namespace {

using namespace std::chrono_literals;

// Work that stays stuck until released, like a listing on a dead share.
class StuckWork {
 public:
  // The returned function keeps a pointer to this object, so each test declares its StuckWork
  // before the Lister: it is then destroyed after it.
  Work work() {
    return [this](const api::BrowseRequest& req) {
      {
        // Waiting gives the mutex up, so several works can be stuck here at once and started() can
        // still be read.
        std::unique_lock l(mu_);
        ++started_;
        cv_.notify_all();
        // released_ is never set back, so a work that starts after release() passes straight
        // through.
        cv_.wait(l, [&] { return released_; });
      }
      api::BrowseListing out;
      out.Path = req.Path;
      out.Entries = std::vector<api::BrowseEntry>{{"a", req.Path + "/a", "dir"}};
      std::lock_guard l(mu_);
      // Counted before the listing is returned: waitFinished() can wake while the work is still on
      // its way out.
      ++finished_;
      cv_.notify_all();
      return out;
    };
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void waitFinished(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return finished_ >= n; });
  }
  int started() {
    std::lock_guard l(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int started_ = 0, finished_ = 0;
};

api::BrowseRequest request(std::string path) { return api::BrowseRequest{"b1", "", std::move(path), false}; }

TEST(ListerTest, StuckListingsHoldTheirSlotsUntilTheyReallyEnd) {
  StuckWork stuck;
  // Each stuck request costs the test 30 ms, and its work goes on blocking after List has
  // answered.
  Lister lister(30ms, stuck.work());
  for (int i = 0; i < Lister::kSlots; ++i) {
    SCOPED_TRACE(i);
    auto out = lister.List({}, request("/stuck"));
    ASSERT_TRUE(out.Error);
    EXPECT_EQ(out.Error->Code, "timeout");
    EXPECT_EQ(out.Error->Message, "el listado no terminó a tiempo (¿un recurso de red caído?)");
    EXPECT_EQ(out.Path, "/stuck");
    ASSERT_TRUE(out.Entries);
    EXPECT_TRUE(out.Entries->empty());
  }
  // The fifth is refused without starting any work.
  auto busy = lister.List({}, request("/otra"));
  ASSERT_TRUE(busy.Error);
  EXPECT_EQ(busy.Error->Code, "busy");
  EXPECT_EQ(busy.Error->Message, "hay demasiados listados sin terminar (¿un recurso de red caído?)");
  EXPECT_EQ(busy.Path, "/otra");
  EXPECT_EQ(stuck.started(), Lister::kSlots);

  stuck.release();
  stuck.waitFinished(Lister::kSlots);
  // A finished work gives its slot back just after handing over its listing.
  api::BrowseListing served;
  // The slots may still be taken just after waitFinished(), so a busy answer is retried every
  // millisecond, up to 1000 times.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    served = lister.List({}, request("/x"));
    if (!served.Error) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(served.Error);
  EXPECT_EQ(served.Path, "/x");
  ASSERT_TRUE(served.Entries);
  EXPECT_EQ(served.Entries->size(), 1u);
}

TEST(ListerTest, TheRequestContextEndsTheWaitWithItsError) {
  StuckWork stuck;
  // With an hour's limit, the context is what ends the wait here, not the clock.
  Lister lister(1h, stuck.work());
  auto [ctx, cancel] = withCancel({});
  // The cancel may land before List begins or while it waits; the expected answer is the same for
  // both.
  std::thread canceller([c = cancel] { c(); });
  auto out = lister.List(ctx, request("/lento"));
  canceller.join();
  ASSERT_TRUE(out.Error);
  // A cancelled context shares the code of a time limit; the message tells them apart.
  EXPECT_EQ(out.Error->Code, "timeout");
  EXPECT_EQ(out.Error->Message, "context canceled");
  stuck.release();  // the lister's end waits for the work
}

TEST(ListerTest, UnknownKindsAreAnsweredInTheListing) {
  auto out = systemWork({"b1", "tree", "/tmp", false});
  ASSERT_TRUE(out.Error);
  EXPECT_EQ(out.Error->Code, "unknown");
  EXPECT_EQ(out.Error->Message, "pedido del explorador desconocido: tree");
  EXPECT_EQ(out.Path, "/tmp");

  auto users = systemWork({"b2", "user-folders", "", false});
  EXPECT_FALSE(users.Error);
  EXPECT_EQ(users.Path, "");
  // No folders is a list that is present and empty, not a missing one.
  ASSERT_TRUE(users.Entries);
  EXPECT_TRUE(users.Entries->empty());
}

// The cleaning works on the text alone. At the root a ".." has nothing to remove and vanishes,
// while a relative path keeps it: in "a/../../b" the first ".." cancels "a" and the second stays,
// giving "../b". A backslash is an ordinary character.
TEST(PathsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/x/../y", "/y"}, {"//a///b/", "/a/b"},   {"/a/./b/.", "/a/b"}, {"/..", "/"},
      {"/../a/..", "/"}, {"/a/b/../../..", "/"}, {"/a\\b", "/a\\b"},   {"a/../../b", "../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(PathsTest, ValidUTF8AndFolding) {
  struct Case {
    std::string in, valid;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                     // one run, one replacement
      {"\xC3", "\xEF\xBF\xBD"},                  // cut short
      {"\xED\xA0\x80", "\xEF\xBF\xBD"},          // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD"},              // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // beyond the basic plane
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(validUTF8(c.in), c.valid);
    EXPECT_EQ(isValidUTF8(c.in), c.in == c.valid);
    // Starting from "x" shows that appendKey adds to the string and leaves what it held. The key
    // is built from the cleaned name even when the result is false.
    std::string key = "x";
    EXPECT_EQ(appendKey(c.in, key), c.in == c.valid);
    EXPECT_EQ(key, "x" + foldCase(c.valid));
  }
  EXPECT_EQ(foldCase("ÁRBOL Ñandú ΣΩ ДОМ Ł"), "árbol ñandú σω дом ł");
  std::string key;
  EXPECT_TRUE(appendKey("ÁRBOL Ñandú ΣΩ ДОМ Ł", key));
  EXPECT_EQ(key, "árbol ñandú σω дом ł");
}

}  // namespace
}  // namespace velmora::browse
