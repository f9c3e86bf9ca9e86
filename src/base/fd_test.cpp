#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FdTest, ClosesWhatItOwnsExactlyOnce) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  {
    Fd a(p[0]);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), p[0]);
    Fd& same = b;
    b = std::move(same);  // moving onto itself keeps it
    EXPECT_TRUE(isOpen(p[0]));

    Fd c(p[1]);
    c = std::move(b);  // closes what c held
    EXPECT_FALSE(isOpen(p[1]));
    EXPECT_EQ(c.get(), p[0]);
  }
  EXPECT_FALSE(isOpen(p[0]));  // closed by c, and only by c
}

TEST(FdTest, ReleaseAndReset) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd a(p[0]);
  int raw = a.release();
  EXPECT_EQ(raw, p[0]);
  EXPECT_FALSE(a);
  a.reset(p[1]);
  EXPECT_TRUE(isOpen(raw));  // released: the caller's to close
  a.reset(p[1]);             // the descriptor it holds is not closed
  EXPECT_TRUE(isOpen(p[1]));
  a.reset();
  EXPECT_FALSE(isOpen(p[1]));
  EXPECT_EQ(::close(raw), 0);
}

}  // namespace
}  // namespace velmora
