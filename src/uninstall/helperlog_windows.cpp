// The helper's log in the temporary folder, where another user may have put
// a file under its name first: such a file is never written to.
#include <aclapi.h>
#include <windows.h>

#include "base/oserror.h"
#include "base/wide.h"
#include "uninstall/launch.h"
#include "uninstall/uninstall.h"

namespace velmora::uninstall {

namespace {

class handleSink : public LogSink {
 public:
  explicit handleSink(HANDLE h, bool owned) : h_(h), owned_(owned) {}
  ~handleSink() override {
    if (owned_) CloseHandle(h_);
  }
  void write(std::string_view line) override {
    while (!line.empty()) {
      DWORD n = 0;
      if (!WriteFile(h_, line.data(), static_cast<DWORD>(line.size()), &n, nullptr) || n == 0) return;
      line.remove_prefix(n);
    }
  }

 private:
  HANDLE h_;
  bool owned_;
};

// Whether the owner is this process's account, LocalSystem or the
// Administrators group (which own what a service or an elevated
// administrator makes).
bool ownedByUs(PSID owner) {
  if (!owner) return false;
  for (WELL_KNOWN_SID_TYPE t : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD n = sizeof sid;
    if (CreateWellKnownSid(t, nullptr, sid, &n) && EqualSid(owner, sid)) return true;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  BYTE buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD n = 0;
  bool same = GetTokenInformation(token, TokenUser, buf, sizeof buf, &n) &&
              EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid);
  CloseHandle(token);
  return same;
}

// A plain file of this account's with no other name, opened for appending;
// never through a link.
HANDLE openOwn(const std::string& path, DWORD disposition) {
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | READ_CONTROL, FILE_SHARE_READ, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info{};
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
            !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) &&
            info.nNumberOfLinks == 1 &&
            GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) ==
                ERROR_SUCCESS &&
            ownedByUs(owner);
  if (sd) LocalFree(sd);
  if (!ok) {
    CloseHandle(h);
    return nullptr;
  }
  return h;
}

}  // namespace

std::shared_ptr<LogSink> OpenHelperLog(const std::string& tempDir, std::string& path) {
  path = tempDir + "/" + kHelperLog;
  if (HANDLE h = openOwn(path, OPEN_ALWAYS)) return std::make_shared<handleSink>(h, true);
  auto dir = makeHelperDir(tempDir);
  if (!dir) return nullptr;
  path = *dir + "/" + kHelperLog;
  if (HANDLE h = openOwn(path, CREATE_NEW)) return std::make_shared<handleSink>(h, true);
  return nullptr;
}

std::shared_ptr<LogSink> StderrLog() { return std::make_shared<handleSink>(GetStdHandle(STD_ERROR_HANDLE), false); }

}  // namespace velmora::uninstall
