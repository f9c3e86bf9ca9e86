#include <gtest/gtest.h>

#include "servicemgr/servicemgr.h"

namespace velmora::servicemgr {
namespace {

TEST(StatusLine, KeepsOneLine) { EXPECT_EQ(statusLine("a\nb\r\nc"), "a b  c"); }

}  // namespace
}  // namespace velmora::servicemgr
