/*
 * Opens a PKCS#12 container and keeps its private key and certificate as two owned objects, which
 * getCert and getPrvKey then copy into objects of the caller. load must have succeeded before the
 * getters have both to give. A container whose key is missing or not RSA is refused with 14.
 */
#include <pki/pkcs12.h>

#include <memory>
#include <new>

#include <openssl/err.h>
#include <openssl/pkcs12.h>

#include <pki/certificate.h>
#include <pki/rsa.h>

#include "internal.h"

PKI_PKCS12::~PKI_PKCS12() {
  delete key;
  delete cert;
}

int PKI_PKCS12::load(const PKI_Buf* data, const char* password) {
  if (!data || !data->start || data->len < 1) return 1;
  bool wf = false;
  pki_internal::BioPtr bio = pki_internal::memBioWith(data->start, data->len, &wf);
  if (!bio) return wf ? 3 : 2;
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12_bio(bio.get(), nullptr), PKCS12_free);
  if (!p12) {
    ERR_clear_error();
    return 7;
  }
  EVP_PKEY* pkey = nullptr;
  X509* x509 = nullptr;
  STACK_OF(X509)* ca = nullptr;
  if (!PKCS12_parse(p12.get(), password ? password : "", &pkey, &x509, &ca)) {
    ERR_clear_error();
    return 8;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkeyOwner(pkey, EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> certOwner(x509, X509_free);
  sk_X509_pop_free(ca, X509_free);  // further certificates are not kept

  // The old key is dropped here, before the new one is known to be usable. After a return of 14
  // the object holds an agent without a key, and the certificate of an earlier load is still in
  // place.
  delete key;
  key = new (std::nothrow) PKI_RSAAgent();
  if (!key) return 13;
  const RSA* rsa = pkey ? EVP_PKEY_get0_RSA(pkey) : nullptr;
  ERR_clear_error();
  if (!rsa || key->setKey(rsa) != 0) return 14;

  delete cert;
  // certOwner still owns x509 and releases it on return.
  cert = new (std::nothrow) PKI_Certificate(x509);
  if (!cert) return 11;
  return 0;
}

int PKI_PKCS12::load(const char* path, const char* password) {
  PKI_Buf file;
  int e = file.loadFile(path);
  if (e) return PkiError{1, e}.code();
  e = load(&file, password);
  return nestedFailure(2, e);
}

int PKI_PKCS12::getCert(PKI_Certificate* out) const {
  if (!cert) return 1;
  X509* x = nullptr;
  int e = cert->getCert(&x);
  if (e) return PkiError{2, e}.code();
  std::unique_ptr<X509, decltype(&X509_free)> owner(x, X509_free);
  // A null target is reported like a failed setCert with inner code 1: 1 * 256 + 3 = 259.
  if (!out) return PkiError{3, 1}.code();
  e = out->setCert(x);
  return nestedFailure(3, e);
}

int PKI_PKCS12::getPrvKey(PKI_RSAAgent* out) const {
  if (!key) return 1;
  RSA* rsa = nullptr;
  // getKey hands over a duplicate, so it has to be freed here after setKey has made its own.
  if (key->getKey(&rsa) != 0) return 3;
  std::unique_ptr<RSA, decltype(&RSA_free)> owner(rsa, RSA_free);
  if (!out || out->setKey(rsa) != 0) return 4;
  return 0;
}
