// The users' folders of this machine, read from its registry.
#include <windows.h>

#include <utility>

#include "base/env.h"
#include "base/oserror.h"
#include "base/wide.h"
#include "browse/userfolders.h"
#include "browse/winfolders.h"

namespace velmora::browse {

namespace {

constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr char kProfileListName[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr wchar_t kUserShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kShellFolders[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr wchar_t kEnvironment[] = L"Environment";

// A user's hive is that user's to write: what is read of it is bounded.
constexpr DWORD kMaxValueBytes = 32768 * sizeof(wchar_t);  // the longest environment value, and its end
constexpr DWORD kMaxValues = 1000;                         // per key
constexpr DWORD kMaxValueName = 16384;                     // the registry's own limit, and the end

class Key {
 public:
  Key(Key&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Key& operator=(Key&&) = delete;
  Key(const Key&) = delete;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  HKEY get() const { return h_; }

  // The 64-bit view where there is one: a 32-bit agent reads the machine's
  // own profile list, not its redirected copy.
  static Result<Key> open(HKEY parent, const wchar_t* name, REGSAM access) {
    HKEY h = nullptr;
    LSTATUS rc = RegOpenKeyExW(parent, name, 0, access | KEY_WOW64_64KEY, &h);
    if (rc != ERROR_SUCCESS) return fail(winError("RegOpenKeyExW", narrow(name), static_cast<unsigned long>(rc)));
    return Key(h);
  }

 private:
  explicit Key(HKEY h) : h_(h) {}
  HKEY h_;
};

bool isString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ; }

// String data as stored: up to its first NUL, never expanded here.
std::string stringOf(const BYTE* data, DWORD bytes) {
  std::wstring_view units(reinterpret_cast<const wchar_t*>(data), bytes / sizeof(wchar_t));
  units = units.substr(0, units.find(L'\0'));
  return narrow(units);
}

std::optional<std::string> stringValue(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (!isString(type) || size > kMaxValueBytes) return std::nullopt;
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  DWORD got = size;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS ||
      !isString(type))
    return std::nullopt;
  return stringOf(reinterpret_cast<const BYTE*>(buf.data()), got);
}

// Every string value of the key below parent; empty when it cannot be opened.
std::map<std::string, std::string> stringValues(HKEY parent, const wchar_t* sub) {
  std::map<std::string, std::string> out;
  auto key = Key::open(parent, sub, KEY_QUERY_VALUE);
  if (!key) return out;
  std::wstring name(kMaxValueName, L'\0');
  std::wstring data(kMaxValueBytes / sizeof(wchar_t), L'\0');
  for (DWORD i = 0; i < kMaxValues; ++i) {
    DWORD nameLen = kMaxValueName, type = 0, size = kMaxValueBytes;
    LSTATUS rc = RegEnumValueW(key->get(), i, name.data(), &nameLen, nullptr, &type,
                               reinterpret_cast<BYTE*>(data.data()), &size);
    if (rc == ERROR_MORE_DATA) continue;  // too long to be a folder or a variable
    if (rc != ERROR_SUCCESS) break;       // the end, or a key that went away
    if (!isString(type)) continue;
    out[narrow(std::wstring_view(name.data(), nameLen))] = stringOf(reinterpret_cast<const BYTE*>(data.data()), size);
  }
  return out;
}

}  // namespace

Result<std::vector<windowsProfile>> registrySource::profiles() const {
  auto list = Key::open(HKEY_LOCAL_MACHINE, kProfileList, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE);
  if (!list) return fail(list.error());
  std::vector<windowsProfile> out;
  for (DWORD i = 0;; ++i) {
    wchar_t sid[256];  // the longest key name, and its end
    DWORD len = 256;
    LSTATUS rc = RegEnumKeyExW(list->get(), i, sid, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return fail(winError("RegEnumKeyExW", kProfileListName, static_cast<unsigned long>(rc)));
    auto profile = Key::open(list->get(), sid, KEY_QUERY_VALUE);
    if (!profile) continue;
    auto path = stringValue(profile->get(), L"ProfileImagePath");
    if (!path || path->empty()) continue;
    out.push_back({narrow(std::wstring_view(sid, len)), std::move(*path)});
  }
  return out;
}

std::pair<windowsHive, bool> registrySource::hive(const std::string& sid) const {
  auto root = Key::open(HKEY_USERS, widen(sid).c_str(), KEY_READ);
  if (!root) return {windowsHive{}, false};  // not signed in
  windowsHive h;
  h.UserShellFolders = stringValues(root->get(), kUserShellFolders);
  h.ShellFolders = stringValues(root->get(), kShellFolders);
  h.Environment = stringValues(root->get(), kEnvironment);
  return {std::move(h), true};
}

bool registrySource::isDir(const std::string& path) const {
  DWORD a = GetFileAttributesW(widen(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string registrySource::getenv(const std::string& name) const { return processEnv(name); }

std::vector<api::UserFolder> Find() { return windowsFolders(registrySource()); }

}  // namespace velmora::browse
