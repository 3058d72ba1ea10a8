#include "ops/certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/codec.h"
#include "pki/subject.h"

namespace kmtvxe {

int loadCertificateText(const char* text, PKI_Certificate& cert) {
  PKI_Buf der;
  int rc = base64ToDer(text, der);
  if (rc != kOk) return rc;
  int e = cert.load(&der);
  if (e != 0) {
    logErrorCode("PKI_Certificate.load", e);
    return kPkiCertLoad;
  }
  return kOk;
}

int loadCertificateFile(const char* path, PKI_Certificate& cert) {
  int e = cert.load(path ? path : "");
  if (e != 0) {
    logErrorCode("PKI_Certificate.load", e);
    return kPkiCertLoad;
  }
  return kOk;
}

int duplicateCert(const PKI_Certificate& cert, PKI_X509Ptr& out) {
  int e = cert.getCert(out);
  if (e != 0 || !out) {
    logErrorCode("PKI_Certificate.getCert", e ? e : 1);
    return kPkiCertCopy;
  }
  return kOk;
}

int publicKeyItem(EVP_PKEY* key, std::string& item) {
  if (!key) return kPkiCertPublicKey;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return kNoMemory;
  if (!PEM_write_bio_PUBKEY(bio.get(), key)) {
    ERR_clear_error();
    return kPkiCertPublicKey;
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0 || !data) return kNothingRead;
  std::string pem(data, static_cast<size_t>(n));
  item = stripPublicKeyArmour(pem.c_str());
  return kOk;
}

int subjectText(const PKI_Certificate& cert, X509* copy, std::string& text) {
  SubjectFields f;
  int e = cert.getSubj(&f);
  if (e != 0) {
    logErrorCode("PKI_Certificate.getSubj", e);
    return kPkiCertSubject;
  }
  getSurnameAndGivenName(f, X509_get_subject_name(copy));
  subjectFieldsToText(text, f);
  return kOk;
}

}  // namespace kmtvxe
