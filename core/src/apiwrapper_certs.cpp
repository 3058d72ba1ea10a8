// Helpers shared by the certificate, key and object exports, and the token certificate table.
#include "apiwrapper_certs.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

#include "apiwrapper.h"
#include "configlog.h"
#include "pki/subject.h"
#include "resultcodes.h"

namespace kmtvxe {

// Turns library, token and OpenSSL results into this layer's numeric codes, bounded text output
// and log entries. Certificate text goes through a buffer and DER into a certificate object, whose
// public key can then be reduced to one-line Base64. Session helpers borrow the current login or
// hold a session for one call. One process-wide table keeps listed token certificates for lookup
// by that public key text.
void logOperation(const char* name, const std::string& message, const std::string& code, int line) {
  LogEntry e;
  e.name = name;
  e.pid = currentPid();
  e.tid = currentTid();
  e.message = message;
  e.code = code;
  e.location = location("apiwrapper", line);
  writeLogEntry(e);
}

void logOperationResult(const char* name, int code, int line) {
  logOperation(name, errorMessage(code) + " " + std::to_string(code), std::to_string(code), line);
}

bool copyWithNul(char* out, const std::string& text, size_t room) {
  // The terminator counts: with room 256, 255 characters fit and 256 are refused.
  if (!out || text.size() + 1 > room) return false;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = 0;
  return true;
}

bool appendWithNul(char* out, const std::string& text, size_t room) {
  if (!out) return false;
  // The scan stops at room, so unterminated contents give used == room and are refused. With room
  // 10 and 4 characters present, at most 5 more fit.
  size_t used = strnlen(out, room);
  if (used >= room || text.size() + 1 > room - used) return false;
  std::memcpy(out + used, text.data(), text.size());
  out[used + text.size()] = 0;
  return true;
}

int publicKeyItem(EVP_PKEY* key, std::string& item) {
  if (!key) return 1000;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return kNoMemory;
  if (!PEM_write_bio_PUBKEY(bio.get(), key)) {
    ERR_clear_error();
    return 1000;
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  if (n <= 0 || !data) return 649;
  // The BIO's bytes carry no terminator and belong to it, so they are copied by length before
  // c_str() is used.
  std::string pem(data, static_cast<size_t>(n));
  item = stripPublicKeyArmour(pem.c_str());
  return 0;
}

int duplicateCert(const PKI_Certificate& cert, X509Ptr& out) {
  X509* raw = nullptr;
  int e = cert.getCert(&raw);
  // Ownership is taken before the result is checked, so an object handed back with an error is
  // still freed.
  out.reset(raw);
  if (e != 0 || !out) {
    logErrorCode("PKI_Certificate.getCert", e ? e : 1);
    return 1005;
  }
  return 0;
}

int loadCertText(const char* text, PKI_Certificate& cert) {
  PKI_Buf in, der;
  int e = in.init(text ? text : "");
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return 1021;
  }
  e = PKI_Convert::pem2Der(&in, &der);
  if (e != 0) {
    logErrorCode("PKI_Convert.pem2Der", e);
    return kPkiBase64;
  }
  e = cert.load(&der);
  if (e != 0) {
    logErrorCode("PKI_Certificate.load", e);
    return kPkiCertLoad;
  }
  return 0;
}

bool currentLoginSession(CK_SESSION_HANDLE& session) {
  const CurrentSlot& cur = state().current;
  if (!cur.any) return false;
  const SlotSession& rec = slotSession(cur.slotId);
  if (!rec.loggedIn) return false;
  session = rec.sessionHandle;
  return true;
}

int readObjectId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PKI_Buf& keyId) {
  if (!fl()) return kNoFunctionList;
  // A null value pointer asks the token for the length only.
  CK_ATTRIBUTE a{CKA_ID, nullptr, 0};
  CK_RV rv = fl()->C_GetAttributeValue(session, object, &a, 1);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // The upper bound keeps the later cast to int from overflowing.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > 0x7FFFFFF0ul) return kAttributeInvalid;
  PKI_Buf buf;
  if (a.ulValueLen > 0) {
    if (buf.allocate(static_cast<int>(a.ulValueLen)) != 0) {
      logErrorCode("PKI_Buf.allocate", 1);
      return kNoMemory;
    }
    int rc = getObjectId(session, object, buf);
    if (rc != 0) return rc;
  }
  // Swapped in only on success, so a failure leaves the caller's keyId as it was; a zero-length ID
  // gives an empty buffer and 0.
  keyId.swap(buf);
  return 0;
}

int CallSession::open(int slotIndex) {
  CK_SLOT_ID slotId = 0;
  int rc = getTokenSlotId(slotIndex, slotId);
  if (rc != 0) return rc;
  rc = getSlotSession(slotId, session_);
  if (rc != 0) return rc;
  open_ = true;
  return 0;
}

int CallSession::release() {
  if (!open_) return 0;
  // Cleared first, so the destructor does not release again even when this release fails.
  open_ = false;
  return releaseSession(session_);
}

TokenCertTable& tokenCertTable() {
  static TokenCertTable table;
  return table;
}

const TokenCertEntry* findTokenCert(const std::string& pubKey) {
  const TokenCertTable& t = tokenCertTable();
  // Only the first count entries are valid. The returned pointer refers into the table, so
  // refilling the table changes what it shows.
  for (size_t i = 0; i < t.count; ++i)
    if (t.entries[i].publicKeyText == pubKey) return &t.entries[i];
  return nullptr;
}

}  // namespace kmtvxe
