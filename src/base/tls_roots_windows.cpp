#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include <initializer_list>

#include <openssl/x509.h>

#include "base/tls_roots.h"

namespace velmora::net {

namespace {

// Every certificate of one system store, the machine's or the account's.
void addSystemStore(X509_STORE* store, DWORD location, const wchar_t* name) {
  HCERTSTORE cs = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                location | CERT_STORE_READONLY_FLAG | CERT_STORE_OPEN_EXISTING_FLAG, name);
  if (!cs) return;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(cs, c)) != nullptr;) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, x);  // a duplicate is refused, which is fine
      X509_free(x);
    }
  }
  CertCloseStore(cs, 0);
}

}  // namespace

// The configuration's file and folders when it names any; else the system's
// trusted roots and intermediate authorities (the "ROOT" and "CA" stores of
// the machine and of the account), never OpenSSL's compiled-in paths: they
// name folders of the build machine that an ordinary user may create here.
// Intermediate authorities only complete chains: OpenSSL still wants a root.
void loadTrustedRoots(X509_STORE* store, const TlsConfig& config) {
  if (!config.caFile.empty() || !config.caDir.empty()) {
    if (!config.caFile.empty())
      if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file()))
        X509_LOOKUP_load_file(lookup, config.caFile.c_str(), X509_FILETYPE_PEM);
    if (!config.caDir.empty())
      if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(lookup, config.caDir.c_str(), X509_FILETYPE_PEM);
    return;
  }
  for (DWORD location : {CERT_SYSTEM_STORE_LOCAL_MACHINE, CERT_SYSTEM_STORE_CURRENT_USER})
    for (const wchar_t* name : {L"ROOT", L"CA"}) addSystemStore(store, location, name);
}

}  // namespace velmora::net
