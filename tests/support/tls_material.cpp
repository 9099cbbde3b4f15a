/*
 * Builds an EC key and an X.509 certificate signed with that same key in memory, then writes both
 * as PEM, certificate first. Owning pointers free every OpenSSL object and close both files on
 * each early return. A failure while writing the key leaves the certificate file behind.
 */
#include "tests/support/tls_material.hpp"

#include "base/format.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

namespace ravo::testsupport {
namespace {

// Carries the free function in the type, so the deleter holds no state and needs no constructor
// argument.
template <auto F>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    F(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

base::Result<void> WriteSelfSignedCert(const std::string& certPath, const std::string& keyPath,
                                       const std::string& commonName) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Error("tls material: key generation failed");
  X509Ptr cert(X509_new());
  if (!cert) return base::Error("tls material: X509_new failed");
  // The field is zero-based: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  // This name belongs to the certificate, so the entry is added in place and must not be freed
  // here.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  std::string san = "DNS:" + commonName + ",IP:127.0.0.1";
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return base::Error("tls material: subjectAltName failed");
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::Error("tls material: signing failed");

  std::unique_ptr<std::FILE, FileCloser> cf(std::fopen(certPath.c_str(), "w"));
  if (!cf || PEM_write_X509(cf.get(), cert.get()) != 1) return base::Errorf("tls material: write %s failed", certPath);
  std::unique_ptr<std::FILE, FileCloser> kf(std::fopen(keyPath.c_str(), "w"));
  // The mode is narrowed before any key bytes are written.
  if (!kf) return base::Errorf("tls material: write %s failed", keyPath);
  ::chmod(keyPath.c_str(), 0600);
  if (PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Errorf("tls material: write %s failed", keyPath);
  return base::Ok();
}

}  // namespace ravo::testsupport
