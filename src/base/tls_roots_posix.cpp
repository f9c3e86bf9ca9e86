#include <string>

#include <openssl/x509.h>

#include "base/tls_roots.h"

namespace velmora::net {

// Like OpenSSL's own defaults: the file and the folders of the system's store,
// each replaced by the one the configuration names.
void loadTrustedRoots(X509_STORE* store, const TlsConfig& config) {
  std::string file = config.caFile.empty() ? X509_get_default_cert_file() : config.caFile;
  std::string dir = config.caDir.empty() ? X509_get_default_cert_dir() : config.caDir;
  if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file()))
    X509_LOOKUP_load_file(lookup, file.c_str(), X509_FILETYPE_PEM);
  if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
}

}  // namespace velmora::net
