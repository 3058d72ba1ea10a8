/*
 * Moves data between raw buffers and OpenSSL objects: fills and drains memory streams, copies an
 * X.509 name into text fields and cuts the first element out of a DER sequence. The two functions
 * that fill a PKI_Buf build the result in a temporary and swap it in as their last step, so a
 * false result leaves the caller's buffer as it was.
 */
#include "internal.h"

#include <climits>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/objects.h>

namespace pki_internal {

BioPtr memBioWith(const unsigned char* bytes, int length, bool* writeFailed) {
  if (writeFailed) *writeFailed = false;
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return bio;
  if (length > 0 && BIO_write(bio.get(), bytes, length) != length) {
    if (writeFailed) *writeFailed = true;
    bio.reset();
  }
  return bio;
}

bool drainBio(BIO* bio, PKI_Buf& out) {
  long pending = BIO_ctrl_pending(bio);
  if (pending < 0 || pending > 0x7fffffffL) return false;
  PKI_Buf tmp;
  if (tmp.allocate(static_cast<int>(pending)) != 0) return false;
  if (pending > 0 && BIO_read(bio, tmp.start, static_cast<int>(pending)) != pending) return false;
  out.swap(tmp);
  return true;
}

void nameToFields(const X509_NAME* name, SubjectFields& out, bool raw) {
  struct Row {
    int nid;
    std::string SubjectFields::*field;
  };
  static const Row rows[] = {
      {NID_commonName, &SubjectFields::commonName},
      {NID_countryName, &SubjectFields::countryName},
      {NID_pkcs9_emailAddress, &SubjectFields::emailAddress},
      {NID_organizationName, &SubjectFields::organizationName},
      {NID_organizationalUnitName, &SubjectFields::organizationalUnitName},
      {NID_stateOrProvinceName, &SubjectFields::stateOrProvinceName},
      {NID_localityName, &SubjectFields::localityName},
      {NID_serialNumber, &SubjectFields::serialNumber},
      {NID_pkcs9_unstructuredName, &SubjectFields::unstructuredName},
      {NID_pkcs9_unstructuredAddress, &SubjectFields::unstructuredAddress},
      {NID_domainComponent, &SubjectFields::domainComponent},
      {NID_givenName, &SubjectFields::givenName},
      {NID_surname, &SubjectFields::surname},
      {NID_title, &SubjectFields::title},
  };
  for (const Row& r : rows) {
    std::string& field = out.*(r.field);
    field.clear();
    // Passing the last index back finds the next entry with the same NID, so repeated attributes
    // are joined in name order: units a and b give "a,b". The comma depends on the text so far, so
    // an empty first value adds none.
    for (int idx = X509_NAME_get_index_by_NID(name, r.nid, -1); idx >= 0;
         idx = X509_NAME_get_index_by_NID(name, r.nid, idx)) {
      const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
      std::string value;
      if (data && raw) {
        const char* p = reinterpret_cast<const char*>(ASN1_STRING_get0_data(data));
        int n = ASN1_STRING_length(data);
        value.assign(p, strnlen(p, n > 0 ? n : 0));
      } else if (data) {
        unsigned char* utf8 = nullptr;
        int n = ASN1_STRING_to_UTF8(&utf8, data);
        // A failed conversion gives a negative n, and the entry is then joined as an empty value.
        if (n > 0) value.assign(reinterpret_cast<char*>(utf8), n);
        OPENSSL_free(utf8);
      }
      if (!field.empty()) field += ',';
      field += value;
    }
  }
}

bool firstInner(const unsigned char* der, long length, PKI_Buf& out) {
  const unsigned char* p = der;
  long len = 0;
  int tag = 0, cls = 0;
  int rc = ASN1_get_object(&p, &len, &tag, &cls, length);
  // 0x80 marks a header that is unreadable or runs past the input, and bit 0 an indefinite length,
  // which gives no size to copy. The outer element must be constructed; the inner one need not be.
  if ((rc & 0x80) || !(rc & V_ASN1_CONSTRUCTED) || (rc & 1)) return false;
  const unsigned char* inner = p;
  long left = length - (p - der);
  rc = ASN1_get_object(&p, &len, &tag, &cls, left);
  if ((rc & 0x80) || (rc & 1)) return false;
  // The copy includes the inner header: a 4-byte header with 300 content bytes gives 304.
  long total = (p - inner) + len;
  if (total <= 0 || total > left || total > INT_MAX) return false;
  PKI_Buf tmp;
  if (tmp.allocate(static_cast<int>(total)) != 0) return false;
  memcpy(tmp.start, inner, total);
  out.swap(tmp);
  return true;
}

int noPassword(char*, int, int, void*) { return 0; }

}  // namespace pki_internal
