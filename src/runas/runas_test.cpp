/*
 * Checks the POSIX Current with fixed answers, for root, a named user and a uid without a name,
 * and then with the real system functions, compared with geteuid.
 */
#include "runas/runas.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace velmora::runas {
namespace {

TEST(Current, DescribesTheEffectiveAccount) {
  struct Case {
    const char* name;
    uid_t uid;
    std::string userName;
    bool service;
    Identity want;
  } cases[] = {
      {"root by hand", 0, "root", false, {"root", "0", true, "", "manual"}},
      {"user under systemd", 1000, "ana", true, {"ana", "1000", false, "", "service"}},
      {"uid without a name", 4242, "", false, {"4242", "4242", false, "", "manual"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The functions capture tc by reference; sys lives no longer than one turn of the loop.
    System sys{[&] { return tc.uid; }, [&](uid_t) { return tc.userName; }, [&] { return tc.service; }};
    auto id = Current(sys);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->User, tc.want.User);
    EXPECT_EQ(id->ID, tc.want.ID);
    EXPECT_EQ(id->Elevated, tc.want.Elevated);
    EXPECT_EQ(id->NetworkAccount, "");
    EXPECT_EQ(id->Mode, tc.want.Mode);
  }
}

TEST(Current, ReadsThisProcess) {
  auto id = Current();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->ID, std::to_string(geteuid()));
  EXPECT_EQ(id->Elevated, geteuid() == 0);
  // Holds even for a uid without an account, as User is then the uid text.
  EXPECT_FALSE(id->User.empty());
}

}  // namespace
}  // namespace velmora::runas
