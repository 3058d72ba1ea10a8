// Small certificates and CRLs made in memory for tests of the certificate stores and their users.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace testcerts {

// With a null pointer passed in, i2d_X509 allocates the buffer itself; the bytes are copied into
// the string before OPENSSL_free releases it.
inline std::string toDer(X509* c) {
  unsigned char* p = nullptr;
  int n = i2d_X509(c, &p);
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

// One key, made on the first call and kept for the whole process, signs both certificates and
// CRLs, so a CRL from here verifies with the public key of any certificate from here.
inline EVP_PKEY* key() {
  static EVP_PKEY* k = EVP_EC_gen("P-256");
  return k;
}

// A self-signed certificate (DER) with the common name and serial number.
inline std::string selfSigned(const std::string& cn, long serial = 1) {
  std::unique_ptr<X509, decltype(&X509_free)> c(X509_new(), X509_free);
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), 0);
  // Valid from now for 3600 seconds, one hour.
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 3600);
  X509_NAME* n = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // The issuer is a copy of the subject, so the CN must be added first. The name n belongs to the
  // certificate and is not freed here.
  X509_set_issuer_name(c.get(), n);
  X509_set_pubkey(c.get(), key());
  // Signing comes last because the signature covers every field set above.
  if (!X509_sign(c.get(), key(), EVP_sha256())) throw std::runtime_error("X509_sign");
  return toDer(c.get());
}

// A CRL (DER) of the issuer name, told apart by its CRL number.
inline std::string crl(const std::string& issuerCn, long number) {
  std::unique_ptr<X509_CRL, decltype(&X509_CRL_free)> c(X509_CRL_new(), X509_CRL_free);
  // Here 1 means v2, the CRL version that allows extensions such as the CRL number.
  X509_CRL_set_version(c.get(), 1);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> n(X509_NAME_new(), X509_NAME_free);
  X509_NAME_add_entry_by_txt(n.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(issuerCn.c_str()), -1, -1, 0);
  X509_CRL_set_issuer_name(c.get(), n.get());
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> t(ASN1_TIME_new(), ASN1_TIME_free);
  X509_gmtime_adj(t.get(), 0);
  // Stores a copy, so t still frees its own time. No next update and no revoked entries are set.
  X509_CRL_set1_lastUpdate(c.get(), t.get());
  std::unique_ptr<ASN1_INTEGER, decltype(&ASN1_INTEGER_free)> num(ASN1_INTEGER_new(), ASN1_INTEGER_free);
  ASN1_INTEGER_set(num.get(), number);
  // Encodes the number into a non-critical extension; num stays owned here.
  X509_CRL_add1_ext_i2d(c.get(), NID_crl_number, num.get(), 0, 0);
  if (!X509_CRL_sign(c.get(), key(), EVP_sha256())) throw std::runtime_error("X509_CRL_sign");
  unsigned char* p = nullptr;
  int len = i2d_X509_CRL(c.get(), &p);
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(len));
  OPENSSL_free(p);
  return s;
}

// PEM text of DER bytes under the label ("CERTIFICATE", "X509 CRL").
inline std::string pem(const std::string& der, const char* label) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio(b.get(), label, "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  // The pointer refers to memory inside the BIO, so the text is copied before b is freed.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace testcerts
