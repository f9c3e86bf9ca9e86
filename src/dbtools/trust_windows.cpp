#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "dbtools/dbtools.h"
#include "dbtools/paths.h"
#include "dbtools/trust.h"

namespace velmora::dbtools {

namespace {

struct localFree {
  void operator()(void* p) const { LocalFree(p); }
};
using localPtr = std::unique_ptr<void, localFree>;

// What lets an account replace or change a program, or the folder it lies in.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC |
                                      WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The accounts that may own and change what the agent runs: LocalSystem,
// the Administrators group, TrustedInstaller (which owns what Windows
// installs), the account the agent runs as, and the owner's own rights.
class trustedAccounts {
 public:
  trustedAccounts() {
    for (const wchar_t* s : {L"S-1-5-18", L"S-1-5-32-544",
                             L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", L"S-1-3-4"}) {
      PSID sid = nullptr;
      if (ConvertStringSidToSidW(s, &sid)) sids_.emplace_back(sid);
    }
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD size = 0;
      GetTokenInformation(token, TokenUser, nullptr, 0, &size);
      self_.resize(size);
      if (size == 0 || !GetTokenInformation(token, TokenUser, self_.data(), size, &size)) self_.clear();
      CloseHandle(token);
    }
  }

  bool has(PSID sid) const {
    if (!sid || !IsValidSid(sid)) return false;
    for (const auto& s : sids_)
      if (EqualSid(s.get(), sid)) return true;
    return !self_.empty() && EqualSid(reinterpret_cast<const TOKEN_USER*>(self_.data())->User.Sid, sid);
  }

 private:
  std::vector<localPtr> sids_;
  std::vector<unsigned char> self_;  // TOKEN_USER
};

// "DOMINIO\nombre", or the SID's text when the account has no name here.
std::string accountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD n = 256, d = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &n, domain, &d, &use))
    return d > 0 ? narrow(domain) + "\\" + narrow(name) : narrow(name);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "?";
  std::string out = narrow(text);
  LocalFree(text);
  return out;
}

}  // namespace

// The agent runs as LocalSystem: what it runs must be owned by the accounts
// above, and no entry of the access list that applies to it may let anyone
// else change it. Entries that only deny are left aside; they take nothing
// away from the accounts trusted here.
Error checkEntry(const std::string& path) {
  static const trustedAccounts trusted;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD e =
      GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd);
  if (e != ERROR_SUCCESS) return winError("GetNamedSecurityInfo", path, e);
  localPtr held(sd);
  if (!trusted.has(owner))
    return errorf("%s pertenece a %s y no a SYSTEM ni a los administradores", path, accountName(owner));
  if (!dacl) return errorf("otros usuarios pueden modificar %s (no tiene lista de acceso)", path);
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    ACE_HEADER* h = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&h))) continue;
    if (h->AceType != ACCESS_ALLOWED_ACE_TYPE && h->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) continue;
    if (h->AceFlags & INHERIT_ONLY_ACE) continue;  // only for what is created inside
    auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(h);
    PSID sid = &allowed->SidStart;
    if ((allowed->Mask & kChangeRights) && !trusted.has(sid))
      return errorf("otros usuarios pueden modificar %s (%s)", path, accountName(sid));
  }
  return {};
}

// A new folder takes the access list of the one it is made in (Program
// Files: only administrators write).
Error MakeDir(const std::string& dir) {
  if (Error e = FileSystem::real().makeDirs(dir, 0755)) return e;
  std::error_code ec;
  if (!std::filesystem::is_directory(fsPath(dir), ec)) return errorf("%s no es una carpeta", dir);
  return {};
}

}  // namespace velmora::dbtools
