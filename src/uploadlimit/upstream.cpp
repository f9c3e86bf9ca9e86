/*
 * Chooses the proxy for a target from stored settings and checks that a chosen proxy can be
 * chained. settingsUpstream keeps its own copy of the settings and, for each target, hands them to
 * http::proxyFor as if they were environment variables, then parses the answer.
 * environmentUpstream feeds it the values read from the environment.
 */
#include "uploadlimit/upstream.h"

#include "base/env.h"
#include "base/format.h"
#include "base/http.h"

namespace velmora::uploadlimit {
namespace {

std::string env(const char* upper, const char* lowerName) {
  // A variable set to an empty string counts as unset, so the lower-case name is still tried.
  if (std::string v = processEnv(upper); !v.empty()) return v;
  return processEnv(lowerName);
}

// A proxy setting as written in the environment; without a scheme it is http.
Result<std::optional<Url>> parseProxySetting(const std::string& value) {
  if (value.empty()) return std::optional<Url>();
  std::string text = value.find("://") == std::string::npos ? "http://" + value : value;
  auto u = parseURL(text);
  // The value can hold a user and password, so the message takes it through redactURL.
  if (!u) return fail(errorf("dirección de proxy inválida %q: %w", net::redactURL(value), u.error()));
  return std::optional<Url>(*u);
}

}  // namespace

ProxySettings environmentProxySettings() {
  return {env("HTTP_PROXY", "http_proxy"), env("HTTPS_PROXY", "https_proxy"), env("NO_PROXY", "no_proxy")};
}

Upstream settingsUpstream(ProxySettings settings) {
  return [settings = std::move(settings)](const Url& target) -> Result<std::optional<Url>> {
    // The same choice as the agent's own HTTPS client makes, from these values.
    auto getenv = [&settings](const std::string& name) -> std::string {
      if (name == "HTTPS_PROXY") return settings.httpsProxy;
      if (name == "HTTP_PROXY") return settings.httpProxy;
      if (name == "NO_PROXY") return settings.noProxy;
      return "";
    };
    // A colon in the host means an IPv6 address, which needs brackets to keep it apart from the
    // port: "::1" with port 443 gives "[::1]:443".
    std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    std::string proxy = http::proxyFor(target.scheme + "://" + host + ":" + target.portOrDefault() + "/", getenv);
    return parseProxySetting(proxy);
  };
}

// The environment is read here, once; later changes to it do not reach the returned function.
Upstream environmentUpstream() { return settingsUpstream(environmentProxySettings()); }

Error CheckUpstream(const Upstream& upstream, const Url& target) {
  // With an empty `upstream` the environment is read afresh at each check.
  auto proxy = upstream ? upstream(target) : environmentUpstream()(target);
  if (!proxy) return errorf("proxy del host: %w", proxy.error());
  if (!*proxy) return {};
  auto addr = upstreamAddress(**proxy);
  return addr ? Error() : addr.error();
}

}  // namespace velmora::uploadlimit
