// Listing exports: the certificates and public keys of a token as item lists, and the certificate of
// a listed public key.
#include <cstring>
#include <string>
#include <vector>

#include "exports/export_call.h"
#include "exports/outputs.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/listings.h"

using namespace kmtvxe;

namespace {

// One output list of a certificate listing: the field its items come from and the caller's buffer.
struct ListOutput {
  // A pointer to member lets one loop serve different columns of the same items: with
  // &CertificateItems::keyId, joinItems builds the list of key identifiers, with
  // &CertificateItems::subject the list of subjects.
  std::string CertificateItems::*field;
  char* out;
};

// The certificate listings: every list is written when all fit their room, each with a terminator of
// its own or, for getCerts, without (its callers zero-fill).
int certificateListing(int slot, const ListingOptions& options, std::initializer_list<ListOutput> outputs,
                       size_t room, bool terminated) {
  // The work is done in a callback that listCertificates runs with the items it has read; the code
  // returned here goes back to it. The callback makes two passes, first building and checking the
  // lists, then writing them.
  return listCertificates(slot, options, [&](const std::vector<CertificateItems>& items) -> int {
    std::vector<std::string> lists;
    for (const ListOutput& o : outputs) {
      lists.push_back(joinItems(items, o.field));
      // Outputs are checked in the order of the braces at the call, so the first one that is null
      // or too small decides the code.
      if (!o.out) return kNullOutput;
      // One byte is counted for a terminator even when terminated is false, so in both modes a
      // list may have at most room - 1 characters. With a room of 100, 99 fit and 100 do not.
      if (lists.back().size() + 1 > room) return kBufferTooSmall;
    }
    // Reached only when each list has passed the checks above, so a failure leaves all the buffers
    // as they were. The index keeps in step because lists was filled in the order of outputs.
    size_t i = 0;
    for (const ListOutput& o : outputs) {
      const std::string& list = lists[i++];
      // The result of copyWithNul needs no test, since the size including the terminator was
      // checked in the first pass.
      if (terminated)
        copyWithNul(o.out, list, room);
      else
        std::memcpy(o.out, list.data(), list.size());
    }
    return kOk;
  });
}

}  // namespace

extern "C" {

KMTVXE_API int getCerts(int slot, char* certs, char* keyIds, char* pubKeys, char* subjects, int* status) {
  ExportCall call("getCerts", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    ListingOptions options;
    // Needed for the cert column; the other two listings do not ask for that column and leave this
    // option at its default.
    options.withCertificates = true;
    int rc = certificateListing(slot, options,
                                {{&CertificateItems::cert, certs},
                                 {&CertificateItems::keyId, keyIds},
                                 {&CertificateItems::pubKey, pubKeys},
                                 {&CertificateItems::subject, subjects}},
                                kRoomCertList, false);
    KX_END(call, rc, "getCerts has been run successfully.");
  });
}

KMTVXE_API int getTokenCertsInfo(int slot, char* keyIds, char* pubKeys, char* subjects, int* status) {
  ExportCall call("getTokenCertsInfo", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    ListingOptions options;
    options.refillTable = true;
    int rc = certificateListing(slot, options,
                                {{&CertificateItems::keyId, keyIds},
                                 {&CertificateItems::pubKey, pubKeys},
                                 {&CertificateItems::subject, subjects}},
                                kRoomCertList, true);
    KX_END(call, rc, "getTokenCertsInfo has been run successfully.");
  });
}

KMTVXE_API int getPubKeys(int slot, char* subjects, char* pubKeys, int* status) {
  ExportCall call("getPubKeys", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    ListingOptions options;
    options.refillTable = true;
    // The same flow with two columns and a room of its own, kRoomPubKeysList; both buffers must
    // have that size.
    int rc = certificateListing(
        slot, options, {{&CertificateItems::subject, subjects}, {&CertificateItems::pubKey, pubKeys}},
        kRoomPubKeysList, true);
    KX_END(call, rc, "getPubKeys has been run successfully.");
  });
}

KMTVXE_API int getTokenPubKeys(int slot, char* pubKeys, int* status) {
  ExportCall call("getTokenPubKeys", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // The list arrives already joined, so certificateListing is not used; the callback only places
    // it and returns the code for a null or too small buffer.
    int rc = listPublicKeys(slot, [&](const std::string& list) -> int {
      if (!pubKeys) return kNullOutput;
      return copyWithNul(pubKeys, list, kRoomCertList) ? kOk : static_cast<int>(kBufferTooSmall);
    });
    KX_END(call, rc, "getTokenPubKeys has been run successfully.");
  });
}

// Despite its name it looks the certificate up by the public key text, not by a key identifier.
// The text is fetched before cert is tested, so a failed search is reported even when cert is
// null.
KMTVXE_API int getCertById(const char* pubKey, char* cert, int* status) {
  ExportCall call("getCertById", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    std::string text;
    int rc = certificateByPublicKey(pubKey, text);
    if (rc != kOk) KX_FAIL(call, rc);
    if (!cert) KX_FAIL(call, kNullOutput);
    if (!copyWithNul(cert, text, kRoomCertById)) KX_FAIL(call, kBufferTooSmall);
    KX_SUCCEED(call, "getCertById has been run successfully.");
  });
}

}  // extern "C"
