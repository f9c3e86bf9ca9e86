// Where TLS clients find the authorities they trust: one implementation per
// platform. For base's TLS, and for the database clients, which do their own.
#pragma once

#include "base/tls.h"

typedef struct x509_store_st X509_STORE;

namespace velmora::net {

// Adds the trusted certificates to `store`: those the configuration names,
// else the system's. What cannot be read is left out.
void loadTrustedRoots(X509_STORE* store, const TlsConfig& config);

}  // namespace velmora::net
