/*
 * Builds what a restic child is started with: its environment, parts of its argument list and the
 * repository URL. The environment begins with the few agent variables on a fixed list; the cache
 * folder, the repository's entries and the system's own follow in that order. Other agent
 * variables are dropped, so a password or token among them does not reach restic this way.
 */
#include "base/env.h"

#include <algorithm>
#include <array>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "restic/internal.h"

namespace velmora::restic {

const Args kRetryLock{"--retry-lock", "30m"};

namespace {

// Upper case, because entries are compared after upper(). The array size must equal the number of
// names: a spare slot would be an empty name and let entries such as "=C:=C:\" through.
constexpr std::array<std::string_view, 9> kPassed = {
    "PATH", "TMPDIR", "TMP", "TEMP", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"};
constexpr std::array<std::string_view, 3> kProxies = {"HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"};

bool among(std::string_view name, auto const& list) { return std::find(list.begin(), list.end(), name) != list.end(); }

}  // namespace

std::string lookup(const Env& env, std::string_view name) {
  std::string value;
  for (const auto& e : env) {
    auto eq = e.find('=', 1);  // Windows' "=C:=C:\..." entries have a name that starts with "="
    if (eq != std::string::npos && sameVariable(std::string_view(e).substr(0, eq), name)) value = e.substr(eq + 1);
  }
  return value;
}

Env environment(const Repository& repo, const Env& agent) {
  Env out;
  bool proxy = !repo.ProxyURL.empty();
  for (const auto& e : agent) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = upper(std::string_view(e).substr(0, eq));
    // With a proxy set, NO_PROXY is dropped too, or the hosts it lists would bypass that proxy.
    if (!among(name, kPassed) || (proxy && among(name, kProxies))) continue;
    out.push_back(e);
  }
  if (proxy) {
    out.push_back("HTTPS_PROXY=" + repo.ProxyURL);
    out.push_back("HTTP_PROXY=" + repo.ProxyURL);
  }
  std::string cache = lookup(agent, "RESTIC_CACHE_DIR");
  if (cache.empty()) cache = resticCacheDir(agent);
  if (!cache.empty()) out.push_back("RESTIC_CACHE_DIR=" + cache);
  out.push_back("RESTIC_REPOSITORY=" + repo.URL);
  out.push_back("RESTIC_PASSWORD=" + repo.Password);
  out.push_back("AWS_DEFAULT_REGION=" + repo.Region);
  out.push_back("AWS_CONTAINER_CREDENTIALS_FULL_URI=" + repo.CredentialsURI);
  out.push_back("AWS_CONTAINER_AUTHORIZATION_TOKEN=" + repo.CredentialsToken);
  // With these set, a credentials file in the user's home cannot supply keys in place of the
  // endpoint above.
  for (const char* name : {"AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE", "MINIO_SHARED_CREDENTIALS_FILE"})
    out.push_back(std::string(name) + "=" + kNoCredentialsFile);
  systemEntries(out, agent);
  return out;
}

Env environment(const Repository& repo) { return environment(repo, processEnvironment()); }

Env passedEnvironment() {
  Env agent = processEnvironment(), out;
  for (const auto& entry : agent) {
    auto eq = entry.find('=');
    if (eq != std::string::npos && among(upper(std::string_view(entry).substr(0, eq)), kPassed)) out.push_back(entry);
  }
  systemEntries(out, agent);
  return out;
}

std::string resticDuration(Duration d) {
  int64_t total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // The minutes are what is left after whole hours: 5400 seconds are 90 minutes, so h is 1, m is
  // 30 and the text is "1h30m0s".
  int64_t h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return format("%dh%dm%ds", h, m, s);
  if (m > 0) return format("%dm%ds", m, s);
  return format("%ds", s);
}

Error checkSnapshotID(std::string_view id) {
  // The length check is what refuses an empty ID, since find_first_not_of finds nothing wrong in
  // it.
  bool hex = id.size() >= 8 && id.size() <= 64 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  if (hex || id == "latest") return {};
  return errorf("el ID de snapshot %q no es válido", std::string(id));
}

Args with(Args a, const Args& more) {
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

Args repositoryArgs(const Repository& repo, Args args) {
  if (repo.StuckRequestTimeout <= Duration::zero() || args.empty()) return args;
  args.insert(args.begin() + 1, {"--stuck-request-timeout", resticDuration(repo.StuckRequestTimeout)});
  return args;
}

std::string RepositoryURL(const api::Credentials& creds, std::string_view prefix) {
  std::string endpoint(trimRight(creds.Endpoint, "/"));
  if (endpoint.empty())
    endpoint = creds.Region.empty() ? "https://s3.amazonaws.com" : "https://s3." + creds.Region + ".amazonaws.com";
  std::string url = "s3:" + endpoint + "/" + creds.Bucket;
  // Slashes are trimmed at both ends so that joining adds no double or trailing one; a prefix of
  // "/" becomes empty and adds nothing.
  std::string_view p = trim(prefix, "/");
  if (!p.empty()) url += "/" + std::string(p);
  return url;
}

}  // namespace velmora::restic
