// The system's certificate store is what a client trusts when nothing else is
// named: a server whose authority is not in it is refused, and once the
// authority is added to the machine's trusted roots the same server is
// accepted.
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include <memory>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/files.h"
#include "base/httptest.h"

namespace velmora::http {
namespace {

using lab::Reply;
using lab::ServerRequest;

// The certificate of a PEM file in DER form.
std::string derOf(const std::string& pemFile) {
  auto pem = readFile(pemFile);
  if (!pem) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(std::max(n, 0)));
  OPENSSL_free(der);
  return out;
}

// A certificate in the machine's "ROOT" store for as long as this lives.
// The store's registry half is changed directly: Wine takes an entry away
// only there, and both write their changes when the store is closed.
class TrustedRoot {
 public:
  explicit TrustedRoot(std::string der) : der_(std::move(der)) {
    HCERTSTORE store = open();
    if (!store) return;
    added_ = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes(), size(), CERT_STORE_ADD_NEW, nullptr);
    CertCloseStore(store, 0);
  }
  ~TrustedRoot() {
    if (!added_) return;
    HCERTSTORE store = open();
    if (!store) return;
    PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, bytes(), size());
    if (PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr))
      CertDeleteCertificateFromStore(found);  // frees `found` too
    CertFreeCertificateContext(mine);
    CertCloseStore(store, 0);
  }
  TrustedRoot(const TrustedRoot&) = delete;
  TrustedRoot& operator=(const TrustedRoot&) = delete;
  bool added() const { return added_; }

 private:
  static HCERTSTORE open() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  }
  const BYTE* bytes() const { return reinterpret_cast<const BYTE*>(der_.data()); }
  DWORD size() const { return static_cast<DWORD>(der_.size()); }

  std::string der_;
  bool added_ = false;
};

TEST_F(HttpClientTest, TheSystemStoreIsTrustedWhenNothingElseIsNamed) {
  serve([](const ServerRequest&) { return Reply{200, {}, "ok"}; });
  Options systemOnly;
  systemOnly.getenv = [](const std::string&) { return std::string(); };
  auto refused = Client(systemOnly).send({}, {"GET", url("/")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "GET " + url("/") + ": certificado no válido: unable to get local issuer certificate");

  std::string der = derOf(certs_.caCert);
  ASSERT_FALSE(der.empty());
  {
    TrustedRoot root(der);
    if (!root.added()) GTEST_SKIP() << "the machine's trusted roots cannot be changed by this account";
    auto ok = Client(systemOnly).send({}, {"GET", url("/")});
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->body, "ok");
  }
  // Gone again with the store's entry: nothing of the test stays trusted.
  EXPECT_FALSE(Client(systemOnly).send({}, {"GET", url("/")}));
}

}  // namespace
}  // namespace velmora::http
