/*
 * Sends the process SIGINT, SIGTERM and SIGHUP in turn and checks that a live StopSignals cancels,
 * with ErrCanceled, the context whose canceler it was given.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/signals.h"

namespace velmora {
namespace {

TEST(StopSignalsTest, EachStopSignalCancels) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    auto [ctx, cancel] = withCancel(Context::background());
    {
      StopSignals stop(cancel);
      kill(getpid(), sig);
      EXPECT_TRUE(ctx.waitFor(std::chrono::seconds(10)));
    }
    EXPECT_TRUE(Is(ctx.err(), ErrCanceled));
  }
}

}  // namespace
}  // namespace velmora
