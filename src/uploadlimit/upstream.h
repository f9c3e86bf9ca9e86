// How the local proxy reaches the storage: directly, or through the proxy that
// the machine's environment names (HTTPS_PROXY for https targets, HTTP_PROXY
// for http targets, NO_PROXY for exceptions).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/dial.h"
#include "base/error.h"
#include "base/url.h"

namespace velmora::uploadlimit {

// URLs, and the chaining rules the agent's HTTP client shares.
using net::joinHostPort;
using net::parseURL;
using net::unsupportedUpstream;
using net::UnsupportedUpstreamError;
using net::upstreamAddress;
using net::Url;

// For a request to `target` (scheme, host, port): the proxy to use, none to
// connect directly, or an error.
using Upstream = std::function<Result<std::optional<Url>>(const Url& target)>;

struct ProxySettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
};

// The settings in the agent's environment now (upper-case names first).
ProxySettings environmentProxySettings();

// The upstream for these settings. Targets on localhost or a loopback address
// are always reached directly.
Upstream settingsUpstream(ProxySettings settings);

// settingsUpstream(environmentProxySettings()).
Upstream environmentUpstream();

// Whether requests to `target` can go the way `upstream` (empty: the
// environment) says: "proxy del host: %w" when it fails, the upstreamAddress
// error when the named proxy cannot be chained.
Error CheckUpstream(const Upstream& upstream, const Url& target);

}  // namespace velmora::uploadlimit
