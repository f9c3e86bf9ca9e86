/*
 * Checks the Windows Current against a table of fixed answers, a failing token read and the real
 * process. In the table the System functions return fields of the row, so a row shows which answer
 * wins when they disagree. The other two tests use realSystem: one replaces only the SID read, the
 * other replaces nothing and compares the result with what Windows says.
 */
#include <windows.h>
// windows.h first: shlobj.h needs its types.
#include <shlobj.h>

#include <iostream>
#include <optional>

#include <gtest/gtest.h>

#include "base/oserror.h"
#include "runas/runas.h"

namespace velmora::runas {
namespace {

// Not one of the SIDs that stand for the computer on the network, so rows with it expect no
// NetworkAccount even on a domain member.
constexpr char kUser[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

// For S-1-5-18, membership and flag may both be false and Elevated is still true. For kUser,
// member false with the flag true gives false; only member none lets the flag decide. An empty
// domain differs from none: the first gives SRV01$, the second an empty NetworkAccount.
TEST(CurrentWindows, DescribesTheProcessAccount) {
  struct Case {
    const char* name;
    std::string sid;
    // None is a failed lookup; an Account with an empty name has the same result, the SID as User.
    std::optional<Account> account;
    std::optional<bool> member;  // of Administrators; none: cannot be tested
    bool elevatedToken;
    std::optional<std::string> domain;  // joined to; none: workgroup
    std::string computer;
    bool service;
    Identity want;
  } cases[] = {
      {"LocalSystem service on a domain member",
       "S-1-5-18",
       Account{"NT AUTHORITY", "SYSTEM"},
       true,
       true,
       "CORP",
       "SRV01",
       true,
       {"NT AUTHORITY\\SYSTEM", "S-1-5-18", true, "CORP\\SRV01$", "service"}},
      {"LocalSystem is elevated whatever the token says, no machine account in a workgroup",
       "S-1-5-18",
       Account{"NT AUTHORITY", "SYSTEM"},
       false,
       false,
       std::nullopt,
       "SRV01",
       false,
       {"NT AUTHORITY\\SYSTEM", "S-1-5-18", true, "", "manual"}},
      {"NetworkService, domain without a name",
       "S-1-5-20",
       Account{"NT AUTHORITY", "NETWORK SERVICE"},
       false,
       false,
       "",
       "SRV01",
       true,
       {"NT AUTHORITY\\NETWORK SERVICE", "S-1-5-20", false, "SRV01$", "service"}},
      {"NetworkService, computer name unreadable",
       "S-1-5-20",
       Account{"NT AUTHORITY", "NETWORK SERVICE"},
       false,
       false,
       "CORP",
       "",
       false,
       {"NT AUTHORITY\\NETWORK SERVICE", "S-1-5-20", false, "", "manual"}},
      {"domain administrator: no machine account for a person",
       kUser,
       Account{"CORP", "ana"},
       true,
       false,
       "CORP",
       "SRV01",
       false,
       {"CORP\\ana", kUser, true, "", "manual"}},
      {"membership decides over the elevation flag",
       kUser,
       Account{"SRV01", "ana"},
       false,
       true,
       std::nullopt,
       "SRV01",
       false,
       {"SRV01\\ana", kUser, false, "", "manual"}},
      {"membership untestable: the elevation flag",
       kUser,
       Account{"", "ana"},
       std::nullopt,
       true,
       std::nullopt,
       "SRV01",
       false,
       {"ana", kUser, true, "", "manual"}},
      {"membership untestable, not elevated",
       kUser,
       Account{"", "ana"},
       std::nullopt,
       false,
       std::nullopt,
       "SRV01",
       false,
       {"ana", kUser, false, "", "manual"}},
      {"account not found: the SID",
       kUser,
       std::nullopt,
       false,
       false,
       std::nullopt,
       "SRV01",
       false,
       {kUser, kUser, false, "", "manual"}},
      {"account without a name: the SID",
       kUser,
       Account{"CORP", ""},
       false,
       false,
       std::nullopt,
       "SRV01",
       false,
       {kUser, kUser, false, "", "manual"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    System sys{[&]() -> Result<std::string> { return tc.sid; },
               [&](const std::string& sid) {
                 // Current must look up the very SID that userSid gave.
                 EXPECT_EQ(sid, tc.sid);
                 return tc.account;
               },
               [&] { return tc.member; },
               [&] { return tc.elevatedToken; },
               [&] { return tc.domain; },
               [&] { return tc.computer; },
               [&] { return tc.service; }};
    auto id = Current(sys);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(id->User, tc.want.User);
    EXPECT_EQ(id->ID, tc.want.ID);
    EXPECT_EQ(id->Elevated, tc.want.Elevated);
    EXPECT_EQ(id->NetworkAccount, tc.want.NetworkAccount);
    EXPECT_EQ(id->Mode, tc.want.Mode);
  }
}

TEST(CurrentWindows, AnUnreadableTokenIsWorded) {
  System sys = realSystem();
  // Current returns on this error before it asks the other functions, so they can stay the real
  // ones.
  sys.userSid = []() -> Result<std::string> { return fail(winError("OpenProcessToken", "", ERROR_ACCESS_DENIED)); };
  auto id = Current(sys);
  ASSERT_FALSE(id);
  // rfind from position 0 tests only the start, so the wording after the prefix is left open.
  EXPECT_EQ(id.error().text().rfind("leyendo el usuario del proceso: OpenProcessToken: ", 0), 0u) << id.error().text();
  // The kind of the error must still be found through the added prefix.
  EXPECT_TRUE(Is(id.error(), ErrPermission));
}

// Wine runs every program as the Unix user, mapped to a local administrator.
TEST(CurrentWindows, ReadsThisProcess) {
  auto id = Current();
  ASSERT_TRUE(id) << id.error().text();
  std::cout << "User=" << id->User << " ID=" << id->ID << " Elevated=" << id->Elevated
            << " NetworkAccount=" << id->NetworkAccount << " Mode=" << id->Mode << "\n";
  EXPECT_EQ(id->ID.rfind("S-1-5-", 0), 0u) << id->ID;
  EXPECT_NE(id->User, id->ID) << "the account of the process can be looked up";
  // The expected value depends on who runs the test, so it comes from the shell's own check.
  EXPECT_EQ(id->Elevated, IsUserAnAdmin() != FALSE);
  EXPECT_EQ(id->Mode, "manual") << "a test is no service";
  // For these two SIDs the value depends on whether the machine is in a domain, so nothing is
  // asserted.
  if (id->ID != "S-1-5-18" && id->ID != "S-1-5-20") {
    EXPECT_EQ(id->NetworkAccount, "");
  }
}

}  // namespace
}  // namespace velmora::runas
