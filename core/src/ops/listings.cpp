/*
 * Lists a token's certificates and public keys as text items and finds a certificate again by its
 * public key item. Each listing opens a session for the call, walks the objects, hands the
 * complete result to deliver and then releases the session. A certificate listing can also refill
 * the shared table from tokenCertTable. certificateByPublicKey answers from that table alone, so
 * such a listing must have succeeded before it.
 */
#include "ops/listings.h"

#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <cstring>

#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/cert_table.h"
#include "ops/certificates.h"
#include "ops/codec.h"
#include "ops/objects.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

// Room for a key ID and a certificate in the one attribute call a listing makes per object; anything
// larger is read the long way.
constexpr size_t kIdRoom = 256;
// A larger value makes the combined call fail, and readIdAndValue then reads ID and value one
// after the other.
constexpr size_t kValueRoom = 16384;

// Copies the first n bytes of a room into a buffer of exactly that size; the caller has checked
// that n is within the room.
int takeBytes(const std::vector<unsigned char>& v, CK_ULONG n, PKI_Buf& out) {
  if (out.allocate(static_cast<int>(n)) != 0) {
    logErrorCode("PKI_Buf.allocate", 1);
    return kNoMemory;
  }
  if (n > 0) std::memcpy(out.start, v.data(), n);
  return kOk;
}

// CKA_ID and CKA_VALUE of a certificate object, both in one call when they fit; else each on its own,
// its length first, as any other object is read.
int readIdAndValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, PKI_Buf& keyId, PKI_Buf& value) {
  std::vector<unsigned char> id(kIdRoom), der(kValueRoom);
  CK_ATTRIBUTE a[] = {{CKA_ID, id.data(), id.size()}, {CKA_VALUE, der.data(), der.size()}};
  // The lengths are compared even after CKR_OK, because takeBytes copies as many bytes as the
  // module reported.
  if (fl()->C_GetAttributeValue(session, h, a, 2) == CKR_OK && a[0].ulValueLen <= id.size() &&
      a[1].ulValueLen <= der.size()) {
    int rc = takeBytes(id, a[0].ulValueLen, keyId);
    return rc != kOk ? rc : takeBytes(der, a[1].ulValueLen, value);
  }
  int rc = readObjectId(session, h, keyId);
  if (rc != kOk) return rc;
  return readObjectValue(session, h, kCertificate, value);
}

// The public key item straight from the certificate's SubjectPublicKeyInfo DER.
int publicKeyItemOfCert(X509* x, std::string& item) {
  // With a null pointer i2d_X509_PUBKEY allocates the output itself, which is why it is released
  // with OPENSSL_free once the text is made.
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  if (n <= 0 || !der) {
    // The failure is reported by the return code, so OpenSSL's error queue is emptied rather than
    // left for a later call to find.
    ERR_clear_error();
    return kPkiCertPublicKey;
  }
  int rc = derToBase64(der, static_cast<size_t>(n), item);
  OPENSSL_free(der);
  return rc;
}

// The items of one certificate object, its value parsed once; fills the table entry when `entry` is
// given.
int certificateItems(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, bool withCert, TokenCertEntry* entry,
                     CertificateItems& out) {
  PKI_Buf keyId, value;
  int rc = readIdAndValue(session, h, keyId, value);
  if (rc != kOk) return rc;
  out.keyId = toHexUpper(keyId.start, keyId.len);
  if (entry) entry->keyId.assign(keyId.start, keyId.start + keyId.len);

  PKI_Certificate own;
  // With a table entry the certificate is parsed directly into it and stays there after the
  // listing; otherwise the local object lasts only for this call.
  PKI_Certificate& cert = entry ? entry->certificate : own;
  int e = cert.load(&value);
  if (e != 0) {
    logErrorCode("PKI_Certificate.load", e);
    return kPkiCertLoad;
  }
  SubjectFields f;
  e = cert.getSubj(&f);
  if (e != 0) {
    logErrorCode("PKI_Certificate.getSubj", e);
    return kPkiCertSubject;
  }
  getSurnameAndGivenName(f, X509_get_subject_name(cert.cert));
  subjectFieldsToText(out.subject, f);
  rc = publicKeyItemOfCert(cert.cert, out.pubKey);
  if (rc != kOk) return rc;
  if (withCert) {
    // The text is made from the bytes the token stores, not from a new encoding of the parsed
    // certificate.
    rc = derToBase64(value, out.cert);
    if (rc != kOk) return rc;
  }
  if (entry) entry->publicKeyText = out.pubKey;
  return kOk;
}

// One certificate that cannot be read or parsed ends the whole walk, so deliver never sees a
// partial list.
int walkCertificates(CK_SESSION_HANDLE session, const ListingOptions& options,
                     std::vector<CertificateItems>& items) {
  TokenCertTable& table = tokenCertTable();
  std::vector<CK_OBJECT_HANDLE> handles;
  int rc = listObjects(kCertificate, session, handles);
  if (rc != kOk) return rc;
  if (handles.empty()) return kNoCertificates;
  for (CK_OBJECT_HANDLE h : handles) {
    TokenCertEntry* entry = nullptr;
    if (options.refillTable) {
      // Checked before the entry is taken: a table filled exactly to kTokenCertMax is fine, and
      // one more certificate fails the call.
      if (table.count == kTokenCertMax) return kBufferTooSmall;
      entry = &table.entries[table.count];
    }
    CertificateItems it;
    rc = certificateItems(session, h, options.withCertificates, entry, it);
    if (rc != kOk) return rc;
    if (entry) {
      entry->objectHandle = h;
      // The entry counts only once it is complete. After a failure in certificateItems the
      // half-filled slot lies beyond count.
      ++table.count;
    }
    items.push_back(std::move(it));
  }
  return kOk;
}

// Runs work on a session of the call for the slot; the session's release decides the result when it
// fails.
int onCallSession(int slotIndex, const std::function<int(CK_SESSION_HANDLE)>& work) {
  CallSession session;
  int rc = session.open(slotIndex);
  if (rc == kOk) rc = work(session.handle());
  int released = session.release();
  return released != kOk ? released : rc;
}

}  // namespace

// The member pointer selects the field, so one function serves all four lists. Key IDs "0A" and
// "0B" give "0A;0B;", and no items give an empty string.
std::string joinItems(const std::vector<CertificateItems>& items, std::string CertificateItems::*field) {
  std::string s;
  for (const CertificateItems& it : items) s += it.*field + ";";
  return s;
}

int listCertificates(int slotIndex, const ListingOptions& options,
                     const std::function<int(const std::vector<CertificateItems>&)>& deliver) {
  if (!state().binding.moduleBound) return kNotBound;
  // The walk appends at count, so it has to start from zero or the previous token's entries would
  // stay in front.
  if (options.refillTable) tokenCertTable().count = 0;
  return onCallSession(slotIndex, [&](CK_SESSION_HANDLE session) {
    std::vector<CertificateItems> items;
    int rc = walkCertificates(session, options, items);
    if (rc == kOk) rc = deliver(items);
    // Set only after the delivery succeeded, because certificateByPublicKey refuses to search
    // until then.
    if (rc == kOk && options.refillTable) tokenCertTable().built = true;
    return rc;
  });
}

int listPublicKeys(int slotIndex, const std::function<int(const std::string&)>& deliver) {
  if (!state().binding.moduleBound) return kNotBound;
  return onCallSession(slotIndex, [&](CK_SESSION_HANDLE session) {
    // A first listing that fails counts as no keys.
    CK_ULONG count = 0;
    // This first pass has no array and only asks for the number of objects, which sizes the vector
    // for the second.
    if (findObjectsByClass(kPublicKey, session, nullptr, 0, count) != kOk) count = 0;
    if (count == 0) return static_cast<int>(kNoPublicKeys);
    std::vector<CK_OBJECT_HANDLE> handles(count, 0);
    CK_ULONG got = 0;
    int found = findObjectsByClass(kPublicKey, session, handles.data(), count, got);
    if (found != kOk) return found;
    // If the second pass finds fewer objects, the tail still holds zeros, which must not be read
    // as handles.
    if (got < handles.size()) handles.resize(got);
    std::string list;
    for (CK_OBJECT_HANDLE h : handles) {
      PKI_Buf spki;
      int rc = readObjectValue(session, h, kPublicKey, spki);
      if (rc != kOk) return rc;
      std::string item;
      rc = publicKeyItemOfDer(spki, item);
      if (rc != kOk) return rc;
      list += item + ";";
    }
    return deliver(list);
  });
}

// Needs no session: the certificate is encoded again from the parsed copy in the table. A null
// pubKey is searched for as empty text.
int certificateByPublicKey(const char* pubKey, std::string& certText) {
  if (!tokenCertTable().built) return kCertTableNotBuilt;
  const TokenCertEntry* entry = findTokenCert(pubKey ? pubKey : "");
  if (!entry) return kNoCertForPublicKey;
  PKI_Buf der;
  int e = entry->certificate.writeToBuffer(&der, 0);
  if (e != 0) {
    logErrorCode("PKI_Certificate.writeToBuffer", e);
    return kPkiCertWrite;
  }
  return derToBase64(der, certText);
}

}  // namespace kmtvxe
