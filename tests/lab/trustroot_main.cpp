// velmora_trustroot add|remove CA.pem: puts a lab authority into the machine's
// trusted roots of a Wine prefix (or takes it out again), as an administrator
// would with certutil, so a Windows program there trusts the lab's servers
// through the system store alone.
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string der(const std::string& pem) {
  DWORD n = 0;
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr,
                            nullptr))
    return "";
  std::string out(n, '\0');
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            reinterpret_cast<BYTE*>(out.data()), &n, nullptr, nullptr))
    return "";
  out.resize(n);
  return out;
}

int fail(const char* what) {
  std::fprintf(stderr, "velmora_trustroot: %s (error %lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "add" && std::string(argv[1]) != "remove")) {
    std::fprintf(stderr, "uso: velmora_trustroot add|remove CA.pem\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream pem;
  pem << in.rdbuf();
  std::string cert = der(pem.str());
  if (cert.empty()) return fail("no certificate in the file");
  // The registry half of the store: Wine takes an entry away only there.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!store) return fail("cannot open the machine's ROOT store");
  const BYTE* bytes = reinterpret_cast<const BYTE*>(cert.data());
  DWORD size = static_cast<DWORD>(cert.size());
  int code = 0;
  if (std::string(argv[1]) == "add") {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes, size, CERT_STORE_ADD_USE_EXISTING, nullptr))
      code = fail("cannot add the certificate");
  } else if (PCCERT_CONTEXT mine = CertCreateCertificateContext(X509_ASN_ENCODING, bytes, size)) {
    if (PCCERT_CONTEXT found =
            CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, mine, nullptr))
      if (!CertDeleteCertificateFromStore(found)) code = fail("cannot remove the certificate");
    CertFreeCertificateContext(mine);
  } else {
    code = fail("not a certificate");
  }
  CertCloseStore(store, 0);
  return code;
}
