/*
 * Builds an access list for two fixed accounts and puts it on a folder in place of the list it
 * had. restrictedAcl only allocates the list, so it can be inspected without touching a folder,
 * and RestrictDir applies it.
 */
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "base/format.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "fsperm/acl_windows.h"
#include "fsperm/fsperm.h"

namespace velmora::fsperm {

Result<OwnedAcl> restrictedAcl() {
  static constexpr const wchar_t* kSids[] = {L"S-1-5-18", L"S-1-5-32-544"};
  // Own the SIDs until the function returns: the entries only point at them, and SetEntriesInAclW
  // reads them through those pointers.
  LocalPtr sids[2];
  EXPLICIT_ACCESSW entries[2] = {};
  for (int i = 0; i < 2; i++) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(kSids[i], &sid))
      return fail(winError("ConvertStringSidToSid", narrow(kSids[i]), GetLastError()));
    sids[i].reset(sid);
    entries[i].grfAccessPermissions = FILE_ALL_ACCESS;
    entries[i].grfAccessMode = GRANT_ACCESS;
    entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[i].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field carries a SID pointer, not a name.
    entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sid);
  }
  PACL acl = nullptr;
  if (DWORD e = SetEntriesInAclW(2, entries, nullptr, &acl); e != ERROR_SUCCESS)
    return fail(winError("SetEntriesInAcl", "", e));
  return OwnedAcl(acl);
}

// Only LocalSystem and the Administrators group, inherited by everything
// created inside, whatever the parent folder allows.
Error RestrictDir(const std::string& dir) {
  auto acl = restrictedAcl();
  if (!acl) return acl.error();
  std::wstring path = widen(dir);
  // The PROTECTED flag stops entries of the parent folder from being inherited. Owner and group
  // are passed as null and stay as they are.
  DWORD e = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  acl->get(), nullptr);
  if (e != ERROR_SUCCESS)
    return errorf("restringiendo los permisos de %s: %w", dir, winError("SetNamedSecurityInfo", dir, e));
  return {};
}

}  // namespace velmora::fsperm
