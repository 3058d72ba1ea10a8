// Listing exports: the certificates and public keys of a token as item lists, and the certificate
// of a listed public key.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "apiwrapper.h"
#include "apiwrapper_certs.h"
#include "configlog.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/subject.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// What the walk found of one certificate object.
struct CertItems {
  std::string cert;  // getCerts only: Base64 of the stored value
  // Upper-case hex of the object's identifier; the table entry keeps the same identifier as raw
  // bytes.
  std::string keyId;
  std::string pubKey;
  std::string subject;
};

// Handles of every object of a kind: count, room, list. 0 or the listing's code.
int listHandles(int kind, CK_SESSION_HANDLE session, std::vector<CK_OBJECT_HANDLE>& handles, bool& none) {
  // The first pass has no list and only asks for the number of objects, which sizes the list for
  // the second. When there are none, the function returns 0 with none set and leaves handles
  // untouched.
  CK_ULONG count = 0;
  int rc = findObjectsByClass(kind, session, nullptr, 0, count);
  if (rc != 0) return rc;
  none = count == 0;
  if (none) return 0;
  handles.assign(count, 0);
  CK_ULONG got = 0;
  rc = findObjectsByClass(kind, session, handles.data(), count, got);
  if (rc != 0) return rc;
  // Objects may have gone between the two passes; shrinking the list keeps unfilled zero handles
  // from being read as objects.
  if (got < handles.size()) handles.resize(got);
  return 0;
}

// The items of one certificate object; fills the table entry when `entry` is given.
int certificateItems(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE h, bool withCert, TokenCertEntry* entry,
                     CertItems& out) {
  PKI_Buf keyId;
  int rc = readObjectId(session, h, keyId);
  if (rc != 0) return rc;
  out.keyId = toHexUpper(keyId.start, keyId.len);
  if (entry) entry->keyId.assign(keyId.start, keyId.start + keyId.len);

  PKI_Buf value;
  rc = readObjectValue(session, h, kCertificate, value);
  if (rc != 0) return rc;
  PKI_Certificate own;
  // With a table entry the certificate is loaded straight into it, so it outlives this call for
  // getCertById. Otherwise it goes into a local one that ends with the function.
  PKI_Certificate& cert = entry ? entry->certificate : own;
  // The loader's and the parser's own codes go to the log; the walk carries on with the library's
  // code for the failed step.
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
  X509Ptr x(nullptr, X509_free);
  rc = duplicateCert(cert, x);
  if (rc != 0) return rc;
  // Must come before the text is made, since it completes the fields from the certificate's name.
  getSurnameAndGivenName(f, X509_get_subject_name(x.get()));
  subjectFieldsToText(out.subject, f);
  PkeyPtr key(X509_get_pubkey(x.get()), EVP_PKEY_free);
  if (!key) {
    ERR_clear_error();
    return 1000;
  }
  rc = publicKeyItem(key.get(), out.pubKey);
  if (rc != 0) return rc;
  if (withCert) {
    PKI_Buf text;
    // The Base64 is made from the value as read from the token, not from the parsed certificate
    // written out again.
    e = PKI_Convert::der2Pem(&value, &text, false);
    if (e != 0) {
      logErrorCode("PKI_Convert.der2Pem", e);
      return kPkiBase64;
    }
    out.cert = text.str();
  }
  // The entry holds exactly the text that goes into the caller's key list.
  if (entry) entry->publicKeyText = out.pubKey;
  return 0;
}

// The certificate walk of getCerts, getTokenCertsInfo and getPubKeys. `refill` empties and refills
// the token certificate table.
int certificateWalk(int slotIndex, bool refill, bool withCert, CallSession& session,
                    std::vector<CertItems>& items) {
  TokenCertTable& table = tokenCertTable();
  // The table is emptied before the session is opened, so a walk that fails leaves just the
  // entries it completed.
  if (refill) table.count = 0;
  // The session stays open on return, after success as well as failure. The callers end it through
  // finishListing or failListing.
  int rc = session.open(slotIndex);
  if (rc != 0) return rc;
  std::vector<CK_OBJECT_HANDLE> handles;
  bool none = false;
  rc = listHandles(kCertificate, session.handle(), handles, none);
  if (rc != 0) return rc;
  if (none) return 530;
  for (CK_OBJECT_HANDLE h : handles) {
    TokenCertEntry* entry = nullptr;
    if (refill) {
      // Tested before the entry's address is taken, so the index stays below kTokenCertMax. One
      // certificate too many fails the whole listing instead of shortening it.
      if (table.count == kTokenCertMax) return kBufferTooSmall;
      entry = &table.entries[table.count];
    }
    CertItems it;
    rc = certificateItems(session.handle(), h, withCert, entry, it);
    if (rc != 0) return rc;
    if (entry) {
      entry->objectHandle = h;
      // Counted only once every field is filled. If an object fails halfway, its entry lies beyond
      // the count.
      ++table.count;
    }
    items.push_back(std::move(it));
  }
  return 0;
}

// Each item is followed by a semicolon, the last one and empty ones too: "0A" and an empty
// identifier give "0A;;". Position n therefore means the same certificate in every list of a call.
std::string joinItems(const std::vector<CertItems>& items, std::string CertItems::*field) {
  std::string s;
  for (const CertItems& it : items) s += it.*field + ";";
  return s;
}

// Ends a listing: the session's release decides the result when it fails.
int finishListing(ExportCall& call, CallSession& session, const char* success, int line) {
  int rel = session.release();
  if (rel != 0) return call.fail(rel, line);
  return call.succeed(success, line);
}

int failListing(ExportCall& call, CallSession& session, int code, int line) {
  int rel = session.release();
  // A failing release outranks the original code: a walk that found no certificates reports 530
  // only if the release returns 0.
  return call.fail(rel != 0 ? rel : code, line);
}

// 0 when every list fits its caller's room of the certificate lists, else the code to report.
int checkListRooms(const std::string* lists, char* const* outs, int n) {
  // Lists are tested in order and the first problem decides, the null pointer before the size. The
  // extra byte is for the terminator, whether the caller writes it or has zero-filled the buffer.
  for (int i = 0; i < n; ++i) {
    if (!outs[i]) return kNullOutput;
    if (lists[i].size() + 1 > kRoomCertList) return kBufferTooSmall;
  }
  return 0;
}

}  // namespace

extern "C" {

// Lists the certificates themselves as well. It walks without refilling the table, so getCertById
// goes on answering from the listing before.
KMTVXE_API int getCerts(int slot, char* certs, char* keyIds, char* pubKeys, char* subjects, int* status) {
  ExportCall call("getCerts", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    CallSession session;
    std::vector<CertItems> items;
    int rc = certificateWalk(slot, false, true, session, items);
    if (rc != 0) return failListing(call, session, rc, __LINE__);
    const std::string lists[4] = {joinItems(items, &CertItems::cert), joinItems(items, &CertItems::keyId),
                                  joinItems(items, &CertItems::pubKey),
                                  joinItems(items, &CertItems::subject)};
    char* outs[4] = {certs, keyIds, pubKeys, subjects};
    // Written only when all four fit; no terminator of their own (the callers zero-fill).
    if (int room = checkListRooms(lists, outs, 4)) return failListing(call, session, room, __LINE__);
    for (int i = 0; i < 4; ++i) std::memcpy(outs[i], lists[i].data(), lists[i].size());
    return finishListing(call, session, "getCerts has been run successfully.", __LINE__);
  });
}

KMTVXE_API int getTokenCertsInfo(int slot, char* keyIds, char* pubKeys, char* subjects, int* status) {
  ExportCall call("getTokenCertsInfo", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    CallSession session;
    std::vector<CertItems> items;
    int rc = certificateWalk(slot, true, false, session, items);
    if (rc != 0) return failListing(call, session, rc, __LINE__);
    const std::string lists[3] = {joinItems(items, &CertItems::keyId), joinItems(items, &CertItems::pubKey),
                                  joinItems(items, &CertItems::subject)};
    char* outs[3] = {keyIds, pubKeys, subjects};
    if (int room = checkListRooms(lists, outs, 3)) return failListing(call, session, room, __LINE__);
    // The room was tested for all three lists above, so these copies fit and their results need no
    // check.
    for (int i = 0; i < 3; ++i) copyWithNul(outs[i], lists[i], kRoomCertList);
    // Set after the lists have been handed over; getCertById answers 532 while it is unset.
    tokenCertTable().built = true;
    return finishListing(call, session, "getTokenCertsInfo has been run successfully.", __LINE__);
  });
}

// Runs the same walk as getTokenCertsInfo and refills the same table, so getCertById can follow
// either. The keys come from the certificates, not from the token's public key objects.
KMTVXE_API int getPubKeys(int slot, char* subjects, char* pubKeys, int* status) {
  ExportCall call("getPubKeys", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    CallSession session;
    std::vector<CertItems> items;
    int rc = certificateWalk(slot, true, false, session, items);
    if (rc != 0) return failListing(call, session, rc, __LINE__);
    const std::string subj = joinItems(items, &CertItems::subject),
                      keys = joinItems(items, &CertItems::pubKey);
    if (!subjects || !pubKeys) return failListing(call, session, kNullOutput, __LINE__);
    // These lists have a room of their own, kRoomPubKeysList, which is why checkListRooms is not
    // used. Both are tested before either is written.
    if (subj.size() + 1 > kRoomPubKeysList || keys.size() + 1 > kRoomPubKeysList)
      return failListing(call, session, kBufferTooSmall, __LINE__);
    copyWithNul(subjects, subj, kRoomPubKeysList);
    copyWithNul(pubKeys, keys, kRoomPubKeysList);
    tokenCertTable().built = true;
    return finishListing(call, session, "getPubKeys has been run successfully.", __LINE__);
  });
}

// Reads the token's public key objects directly and leaves the certificate table alone, so a key
// listed here need not be one that getCertById can find.
KMTVXE_API int getTokenPubKeys(int slot, char* pubKeys, int* status) {
  ExportCall call("getTokenPubKeys", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    CallSession session;
    int rc = session.open(slot);
    if (rc != 0) KX_FAIL(call, rc);
    // A first listing that fails counts as no keys.
    CK_ULONG count = 0;
    // Set back to zero on failure, as the count may already have been changed. The caller then
    // gets 643, not the code of the listing.
    if (findObjectsByClass(kPublicKey, session.handle(), nullptr, 0, count) != 0) count = 0;
    if (count == 0) return failListing(call, session, 643, __LINE__);
    std::vector<CK_OBJECT_HANDLE> handles(count, 0);
    CK_ULONG got = 0;
    rc = findObjectsByClass(kPublicKey, session.handle(), handles.data(), count, got);
    if (rc != 0) return failListing(call, session, rc, __LINE__);
    if (got < handles.size()) handles.resize(got);
    std::string list;
    for (CK_OBJECT_HANDLE h : handles) {
      PKI_Buf spki;
      rc = readObjectValue(session.handle(), h, kPublicKey, spki);
      if (rc != 0) return failListing(call, session, rc, __LINE__);
      // The decoder moves the pointer it is given, so it gets a copy and the buffer keeps its own
      // start.
      const unsigned char* p = spki.start;
      // An empty value skips the decoder and ends like a broken one, with 1000. One such key fails
      // the listing, and nothing has been written to the caller yet.
      PkeyPtr key(spki.start ? d2i_PUBKEY(nullptr, &p, spki.len) : nullptr, EVP_PKEY_free);
      if (!key) {
        ERR_clear_error();
        return failListing(call, session, 1000, __LINE__);
      }
      std::string item;
      rc = publicKeyItem(key.get(), item);
      if (rc != 0) return failListing(call, session, rc, __LINE__);
      list += item + ";";
    }
    if (!pubKeys) return failListing(call, session, kNullOutput, __LINE__);
    if (!copyWithNul(pubKeys, list, kRoomCertList))
      return failListing(call, session, kBufferTooSmall, __LINE__);
    return finishListing(call, session, "getTokenPubKeys has been run successfully.", __LINE__);
  });
}

// Takes an item of an earlier key list and returns its certificate from the table, without opening
// a session on the token.
KMTVXE_API int getCertById(const char* pubKey, char* cert, int* status) {
  ExportCall call("getCertById", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!tokenCertTable().built) KX_FAIL(call, 532);
    // The entry is part of the shared table, not a copy, so the call keeps its lock to the end and
    // no refill can change the entry meanwhile.
    const TokenCertEntry* entry = findTokenCert(pubKey ? pubKey : "");
    if (!entry) KX_FAIL(call, 533);
    PKI_Buf der, text;
    // The table holds the parsed certificate, so it is written out as DER first and then turned
    // into text.
    int e = entry->certificate.writeToBuffer(&der, 0);
    if (e != 0) {
      logErrorCode("PKI_Certificate.writeToBuffer", e);
      KX_FAIL(call, kPkiCertWrite);
    }
    e = PKI_Convert::der2Pem(&der, &text, false);
    if (e != 0) {
      logErrorCode("PKI_Convert.der2pem", e);
      KX_FAIL(call, kPkiBase64);
    }
    if (!cert) KX_FAIL(call, kNullOutput);
    if (!copyWithNul(cert, text.str(), kRoomCertById)) KX_FAIL(call, kBufferTooSmall);
    KX_SUCCEED(call, "getCertById has been run successfully.");
  });
}

}  // extern "C"
