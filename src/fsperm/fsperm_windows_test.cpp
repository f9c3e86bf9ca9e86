/*
 * Checks the Windows access list twice: as restrictedAcl builds it in memory, and as the system
 * returns it for a folder and for a file created inside. entriesOf turns either list into plain
 * Entry values, so both go through the same expectations. The second check is skipped under Wine,
 * after RestrictDir itself has been seen to succeed.
 */
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/wide.h"
#include "fsperm/acl_windows.h"
#include "fsperm/fsperm.h"
#include "tests/support/tempdir.h"

namespace velmora::fsperm {
namespace {

struct Entry {
  std::string sid;
  ACCESS_MASK mask;
  BYTE flags;
};

// A null list gives no entries, which then fails the size check in expectSystemAndAdministrators.
std::vector<Entry> entriesOf(PACL acl) {
  std::vector<Entry> out;
  for (DWORD i = 0; acl && i < acl->AceCount; i++) {
    void* ace = nullptr;
    GetAce(acl, i, &ace);
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    wchar_t* sid = nullptr;
    // SidStart is only the first word of the SID, which runs on past the struct, so its address is
    // what gets passed.
    ConvertSidToStringSidW(&allowed->SidStart, &sid);
    out.push_back({narrow(sid), allowed->Mask, allowed->Header.AceFlags});
    LocalFree(sid);
  }
  return out;
}

// Order matters here, LocalSystem first. Flags are left to the callers, because an inherited entry
// carries different ones from the entry it came from.
void expectSystemAndAdministrators(const std::vector<Entry>& entries) {
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sid, "S-1-5-18");
  EXPECT_EQ(entries[1].sid, "S-1-5-32-544");
  for (const auto& e : entries) {
    SCOPED_TRACE(e.sid);
    EXPECT_EQ(e.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  }
}

// Wine keeps a file's access list as its Unix mode and reads back a list
// made from that mode, so the list a folder holds is checked on Windows only.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The folder's access list as the security API reads it back.
std::vector<Entry> readAcl(const std::string& path, bool* isProtected) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring w = widen(path);
  EXPECT_EQ(
      GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr, &sd),
      ERROR_SUCCESS);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  *isProtected = control & SE_DACL_PROTECTED;
  std::vector<Entry> out = entriesOf(acl);
  // acl points into sd, so sd may be freed only once entriesOf has copied the entries out.
  LocalFree(sd);
  return out;
}

TEST(RestrictDirWindowsTest, TheListHoldsSystemAndAdministratorsInherited) {
  auto acl = restrictedAcl();
  ASSERT_TRUE(acl) << acl.error().text();
  auto entries = entriesOf(acl->get());
  expectSystemAndAdministrators(entries);
  // Both flags are needed: one passes the entry on to files, the other to sub-folders.
  for (const auto& e : entries) EXPECT_EQ(e.flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) << e.sid;
}

TEST(RestrictDirWindowsTest, TheFolderAndItsNewFilesHoldExactlyThatList) {
  testing::TempDir tmp("velmora-fsperm");
  std::string dir = tmp.dir("datos ñ");
  ASSERT_FALSE(RestrictDir(dir));
  if (underWine()) GTEST_SKIP() << "Wine reads access lists back from Unix modes";
  bool isProtected = false;
  auto entries = readAcl(dir, &isProtected);
  EXPECT_TRUE(isProtected);
  expectSystemAndAdministrators(entries);
  ASSERT_FALSE(writeFileAtomic(dir, "agent.json", "{}"));
  // The file was given no list of its own, so these two entries must have come from the folder.
  expectSystemAndAdministrators(readAcl(dir + "/agent.json", &isProtected));
}

TEST(RestrictDirWindowsTest, MissingFolderIsWorded) {
  testing::TempDir tmp;
  Error e = RestrictDir(tmp.file("no-existe"));
  ASSERT_TRUE(e);
  // rfind with position 0 matches only at the start, making this a prefix test. The system's own
  // wording after it is left open.
  EXPECT_EQ(e.text().rfind("restringiendo los permisos de " + tmp.file("no-existe") + ": ", 0), 0u) << e.text();
}

}  // namespace
}  // namespace velmora::fsperm
