/*
 * Describes the Windows account the process runs as, in the form of an Identity. realSystem binds
 * each question to a function that makes the Win32 calls, and Current asks only through the System
 * it is given, so the naming rules can run against fakes. The SID is read first because the rest
 * leans on it: it is the fallback name, the key for the account lookup, and what decides whether a
 * machine account applies. Only a failure to read the SID makes Current fail; other failed queries
 * leave a weaker answer, such as the SID text as the name or an empty NetworkAccount.
 */
#include <windows.h>
// windows.h first: these need its types.
#include <lm.h>
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "runas/runas.h"
#include "servicemgr/servicemgr.h"

namespace velmora::runas {

namespace {

// Well-known SIDs are the same on every Windows machine, while the account names change with the
// system's language, so accounts are compared by SID text.
constexpr char kLocalSystem[] = "S-1-5-18";
constexpr char kNetworkService[] = "S-1-5-20";

struct closeHandle {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using OwnedHandle = std::unique_ptr<void, closeHandle>;

// ConvertSidToStringSidW and ConvertStringSidToSidW allocate their results with LocalAlloc, so
// LocalFree must release them.
struct localFree {
  void operator()(void* p) const { LocalFree(p); }
};

Result<OwnedHandle> processToken() {
  HANDLE token = nullptr;
  // TOKEN_QUERY is all that GetTokenInformation needs here. The handle from GetCurrentProcess is a
  // pseudo handle and needs no closing.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    return fail(winError("OpenProcessToken", "", GetLastError()));
  return OwnedHandle(token);
}

Result<std::string> tokenUserSid() {
  auto token = processToken();
  if (!token) return fail(token.error());
  DWORD size = 0;
  // This call is expected to fail and only fills in size. If it fails for some other reason, size
  // stays 0 and the second call reports the error.
  GetTokenInformation(token->get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token->get(), TokenUser, buf.data(), size, &size))
    return fail(winError("GetTokenInformation", "", GetLastError()));
  wchar_t* text = nullptr;
  // The SID pointer leads into buf itself, so buf must live until the conversion is done.
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return fail(winError("ConvertSidToStringSid", "", GetLastError()));
  std::unique_ptr<void, localFree> owned(text);
  return narrow(text);
}

std::optional<Account> lookupAccount(const std::string& sidText) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(widen(sidText).c_str(), &sid)) return std::nullopt;
  std::unique_ptr<void, localFree> owned(sid);
  std::wstring name(64, L'\0'), domain(64, L'\0');
  for (int attempt = 0; attempt < 3; attempt++) {
    DWORD nameLen = static_cast<DWORD>(name.size()), domainLen = static_cast<DWORD>(domain.size());
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name.data(), &nameLen, domain.data(), &domainLen, &use)) {
      // On success the lengths leave out the terminating null, so this cuts the padding: "SYSTEM"
      // shrinks the 64 characters to 6.
      name.resize(nameLen);
      domain.resize(domainLen);
      return Account{narrow(domain), narrow(name)};
    }
    // Too small: the lengths now hold what is needed.
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || nameLen > 4096 || domainLen > 4096) return std::nullopt;
    // Either buffer may be the short one. If the name needs 80 and the domain 10, the name grows
    // to 80 and the domain stays at 64.
    name.resize(std::max<size_t>(nameLen, name.size()));
    domain.resize(std::max<size_t>(domainLen, domain.size()));
  }
  return std::nullopt;
}

std::optional<bool> memberOfAdministrators() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return std::nullopt;
  BOOL member = FALSE;
  // A null token means the caller's own. A group that is present for deny only, as in an
  // administrator's unelevated UAC token, gives false.
  if (!CheckTokenMembership(nullptr, sid, &member)) return std::nullopt;
  return member != FALSE;
}

bool tokenElevated() {
  auto token = processToken();
  if (!token) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return GetTokenInformation(token->get(), TokenElevation, &elevation, sizeof elevation, &size) &&
         elevation.TokenIsElevated;
}

std::optional<std::string> domainJoined() {
  wchar_t* name = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  NET_API_STATUS e = NetGetJoinInformation(nullptr, &name, &status);
  std::optional<std::string> domain;
  // A workgroup also comes back with a name, so the status decides. Joined without a name gives an
  // empty string, which differs from none.
  if (e == NERR_Success && status == NetSetupDomainName) domain = name ? narrow(name) : "";
  if (name) NetApiBufferFree(name);
  return domain;
}

std::string localComputerName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1];
  // Goes in as the buffer size with the terminating null and comes out as the length without it.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(buf, &n)) return "";
  return narrow(std::wstring_view(buf, n));
}

bool isAdministrator(const System& sys) {
  // A definite "no" is final; the elevation flag is asked only when membership could not be
  // tested.
  if (auto member = sys.inAdministrators()) return *member;
  return sys.elevated();
}

// LocalSystem and NetworkService reach the network as the computer's account.
bool usesMachineAccount(const std::string& sid) { return sid == kLocalSystem || sid == kNetworkService; }

std::string machineAccount(const System& sys) {
  auto domain = sys.joinedDomain();
  if (!domain) return "";
  std::string computer = sys.computerName();
  if (computer.empty()) return "";
  // Domain CORP and computer PC01 give "CORP\PC01$"; an empty domain name gives just "PC01$".
  return (domain->empty() ? "" : *domain + "\\") + computer + "$";
}

}  // namespace

System realSystem() {
  // The order must follow the fields of System. elevated and underServiceManager share a
  // signature, so swapping those two would still compile.
  return System{
      tokenUserSid, lookupAccount, memberOfAdministrators, tokenElevated, domainJoined, localComputerName, [] {
        return servicemgr::startedByServiceManager(processEnv);
      }};
}

Result<Identity> Current(const System& sys) {
  auto sid = sys.userSid();
  if (!sid) return fail(errorf("leyendo el usuario del proceso: %w", sid.error()));
  Identity id;
  id.User = *sid;
  id.ID = *sid;
  id.Mode = "manual";
  // LocalSystem counts as elevated without asking about groups.
  id.Elevated = *sid == kLocalSystem || isAdministrator(sys);
  if (auto account = sys.lookup(*sid); account && !account->name.empty())
    id.User = account->domain.empty() ? account->name : account->domain + "\\" + account->name;
  if (usesMachineAccount(*sid)) id.NetworkAccount = machineAccount(sys);
  if (sys.underServiceManager()) id.Mode = "service";
  return id;
}

}  // namespace velmora::runas
