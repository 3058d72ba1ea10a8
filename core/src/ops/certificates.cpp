/*
 * Loads certificates from text or file and derives the OpenSSL copy, the public key item and the
 * subject text from them. A failing PKI_Certificate call is logged with its own code and turned
 * into one result code for that step. Public key items of DER structures are kept in a small map
 * with its own mutex, so repeated reads of the same key skip the decoding.
 */
#include "ops/certificates.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <unordered_map>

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
  // A call that reports success but gives no certificate counts as a failure too and is logged as
  // 1.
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
    // Clears OpenSSL's per-thread error queue, so that a later call does not find this error.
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

int publicKeyItemOfDer(const PKI_Buf& spki, std::string& item) {
  // The same bytes always give the same item. Decoding the key and writing its PEM cost several times
  // the token's read, so the items of the keys read last are remembered by their bytes.
  static std::mutex lock;
  static std::unordered_map<std::string, std::string> items;
  constexpr size_t kRemembered = 64;
  if (!spki.start || spki.len <= 0) return kPkiCertPublicKey;
  std::string der(reinterpret_cast<const char*>(spki.start), static_cast<size_t>(spki.len));
  {
    // Held for the lookup only, as decoding is slow. Two threads may decode the same key at once;
    // emplace then keeps the first item.
    std::lock_guard<std::mutex> held(lock);
    auto it = items.find(der);
    if (it != items.end()) {
      item = it->second;
      return kOk;
    }
  }
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and spki.start stays in place.
  const unsigned char* p = spki.start;
  PKI_EvpKeyPtr key(d2i_PUBKEY(nullptr, &p, spki.len));
  if (!key) {
    ERR_clear_error();
    return kPkiCertPublicKey;
  }
  int rc = publicKeyItem(key.get(), item);
  if (rc != kOk) return rc;
  std::lock_guard<std::mutex> held(lock);
  // At 64 items the whole map is emptied, which bounds it without tracking age.
  if (items.size() >= kRemembered) items.clear();
  items.emplace(std::move(der), item);
  return kOk;
}

int subjectText(const PKI_Certificate& cert, X509* copy, std::string& text) {
  SubjectFields f;
  int e = cert.getSubj(&f);
  if (e != 0) {
    logErrorCode("PKI_Certificate.getSubj", e);
    return kPkiCertSubject;
  }
  // Adds to f from the copy's subject, so it must come before the fields are made into text.
  getSurnameAndGivenName(f, X509_get_subject_name(copy));
  subjectFieldsToText(text, f);
  return kOk;
}

}  // namespace kmtvxe
