// The updater's own pieces, shared by its sources and its unit test.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "update/update.h"

namespace velmora::update {

inline constexpr size_t kSumsLimit = 1 << 20;
inline constexpr size_t kBinaryLimit = size_t(512) << 20;

// One executable to swap: the installed file and its downloaded successor.
struct replacement {
  std::string current;
  std::string staged;
};

// The version's parts, or none when the text is not a version.
std::optional<std::vector<int>> parseVersion(std::string_view text);

// Standard base64, padded, surrounding white space ignored.
Result<std::string> decodeBase64(std::string_view text);

// Checks the DER ECDSA signature (base64 text) over SHA-256 of `data`.
Error verifySignature(const PublicKey& key, std::string_view data, std::string_view signatureText);

// name -> digest from SHA256SUMS; other lines are ignored, a later line wins.
std::map<std::string, std::string> parseChecksums(std::string_view text);

// Puts the staged file at the current one's path, keeping the old one as
// "<current>.prev": on Linux a hard link (or a copy) and the staged file
// renamed over it; on Windows, where a running program cannot be overwritten,
// the old file moved aside and the staged one moved in. Each step is on disk
// before the next.
Error replace(const replacement& r);
// Puts "<path>.prev" back at path; the failed file is kept as "<path>.failed".
Error restore(const std::string& path);
// Called once each step of an update is on disk (the record saved, a file
// moved); a product build does nothing there, a test build may end the
// process to show what a crash at that step leaves.
void stepDone(const std::string& path);

// GET of a small file (at most `limit` bytes) within 15 min.
Result<std::string> fetch(const http::Client& client, const Context& ctx, const std::string& url, size_t limit);
// GET of an executable into `path` (mode 0700, synced) within 15 min, at most
// `limit` bytes, checked against its listed digest; the file is removed on
// any failure.
Error fetchBinary(const http::Client& client, const Context& ctx, const std::string& url, const std::string& path,
                  const std::string& digest, size_t limit = kBinaryLimit);

// Lower-case hex SHA-256 of a file's content.
Result<std::string> fileDigest(const std::string& path);

// A new file for writing, this user's alone (and executable where that is a
// mode), replacing what was at path; not inherited by children.
Result<Fd> createPrivateFile(const std::string& path);
// A new folder for this user alone.
Error makePrivateDir(const std::string& path);

// A path as the file system functions take it, from UTF-8 on every system.
inline std::filesystem::path utf8Path(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace velmora::update
