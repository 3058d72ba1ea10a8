// Exports that read one certificate handed over by the caller: common name, subject, key and key
// identifier, the information and extensions texts, the usage profile check, and text normalising.
// Each releases the lock after its opening check: everything after it touches only the caller's data.
#include <cstring>
#include <string>

#include "exports/export_call.h"
#include "exports/outputs.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/certinfo.h"

using namespace kmtvxe;

extern "C" {

// The name is worked out in a local string and copied out last, so commonName stays untouched when
// reading the certificate fails.
KMTVXE_API int getCN(const char* certificate, char* commonName, int* status) {
  ExportCall call("getCN", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (int rc = call.startedThenUnlocked()) KX_FAIL(call, rc);
    std::string cn;
    int rc = commonNameOf(certificate, cn);
    if (rc != kOk) KX_FAIL(call, rc);
    // Tested only after the certificate has been read: with both a bad certificate and a null
    // buffer, the caller gets the certificate's error.
    if (!commonName) KX_FAIL(call, kNullOutput);
    if (!copyWithNul(commonName, cn, kRoomCommonName)) KX_FAIL(call, kBufferTooSmall);
    KX_SUCCEED(call, "getCN has been run successfully.");
  });
}

// Loads the certificate once and takes three texts from it, in the order key, subject, key
// identifier. Each text is written as soon as it is ready, so a later failure leaves the earlier
// ones in place. With a null subject, for instance, the status is kNullOutput although pubKey has
// already been filled; callers must go by the status, not by the buffers.
KMTVXE_API int getCertData(const char* certificate, int form, char* subject, char* pubKey, char* keyId,
                           int* status) {
  ExportCall call("getCertData", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (int rc = call.startedThenUnlocked()) KX_FAIL(call, rc);
    CallerCertificate c;
    int rc = loadCallerCertificate(certificate, form, c);
    if (rc != kOk) KX_FAIL(call, rc);
    std::string keyText;
    rc = publicKeyItemOf(c, keyText);
    if (rc != kOk) KX_FAIL(call, rc);
    // No terminator of its own: the caller's buffer is zero-filled.
    if (!pubKey) KX_FAIL(call, kNullOutput);
    if (!copyWithoutNul(pubKey, keyText, kRoomPubKeyText)) KX_FAIL(call, kBufferTooSmall);
    std::string subj;
    rc = subjectTextOf(c, subj);
    if (rc != kOk) KX_FAIL(call, rc);
    if (!subject) KX_FAIL(call, kNullOutput);
    if (!copyWithNul(subject, subj, kRoomSubject)) KX_FAIL(call, kBufferTooSmall);
    const std::string hex = subjectKeyIdHex(c);
    // An empty identifier text is no error: keyId is left as it was, may even be null, and the
    // export still succeeds. The caller can recognise this case only if it cleared keyId
    // beforehand.
    if (!hex.empty()) {
      if (!keyId) KX_FAIL(call, kNullOutput);
      if (!copyWithoutNul(keyId, hex, kRoomKeyIdText)) KX_FAIL(call, kBufferTooSmall);
    }
    KX_SUCCEED(call, "getCertdata has been run successfully.");
  });
}

KMTVXE_API int getInfoCertificate(const char* certificate, int form, char* information, int* status) {
  ExportCall call("getInfoCertificate", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (int rc = call.startedThenUnlocked()) KX_FAIL(call, rc);
    // Tested before the certificate is loaded, unlike in getCertData, because the failure path
    // below also writes to this buffer.
    if (!information) KX_FAIL(call, kNullOutput);
    CallerCertificate c;
    int rc = loadCallerCertificate(certificate, form, c);
    if (rc != kOk) KX_FAIL(call, rc);
    std::string text;
    rc = certificateInfoText(c, text);
    // A failure keeps the fields built before it, when they fit.
    if (rc != kOk) {
      // The result is ignored on purpose: the status has to stay the code from
      // certificateInfoText, even if the partial text finds no room.
      appendWithNul(information, text, kRoomCertInfo);
      KX_FAIL(call, rc);
    }
    if (!appendWithNul(information, text, kRoomCertInfo)) KX_FAIL(call, kBufferTooSmall);
    KX_SUCCEED(call, "getInfoCertificate has been run successfully.");
  });
}

// Takes form before certificate, the reverse of getInfoCertificate. When building the text fails,
// nothing reaches the buffer, whereas getInfoCertificate hands out what it has so far.
KMTVXE_API int getCertExtension(int form, const char* certificate, char* extensions, int* status) {
  ExportCall call("getCertExtension", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (int rc = call.startedThenUnlocked()) KX_FAIL(call, rc);
    // A null and an empty certificate text are refused with the same code, before the output
    // buffer is looked at.
    if (!certificate || !*certificate) KX_FAIL(call, kPkiCertLoad);
    // A null buffer gives kOutOfMemory here, not the kNullOutput of the neighbouring exports;
    // callers that branch on the code have to know this.
    if (!extensions) KX_FAIL(call, kOutOfMemory);
    CallerCertificate c;
    int rc = loadCallerCertificate(certificate, form, c);
    if (rc != kOk) KX_FAIL(call, rc);
    std::string text;
    rc = certificateExtensionsText(c, text);
    if (rc != kOk) KX_FAIL(call, rc);
    if (!appendWithNul(extensions, text, kRoomExtensions)) KX_FAIL(call, kBufferTooSmall);
    KX_SUCCEED(call, "getCertExtension has been run successfully.");
  });
}

KMTVXE_API int getExtByName(const char* extensions, const char* name, char* value, int* status) {
  ExportCall call("getExtByName", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // Only the lock is let go; there is no start-up test as in startedThenUnlocked(), so this
    // export does not itself report 511. The work needs nothing but the two texts passed in.
    call.lock().release();
    std::string item;
    int rc = extensionByName(extensions, name, item);
    if (rc != kOk) KX_FAIL(call, rc);
    if (!value) KX_FAIL(call, kNullOutput);
    if (!copyWithNul(value, item, kRoomExtItem)) KX_FAIL(call, kBufferTooSmall);
    KX_SUCCEED(call, "getExtByName has been run successfully.");
  });
}

KMTVXE_API int checkCertUsage(const char* certificate, const char* profile, int* status) {
  ExportCall call("checkCertUsage", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (int rc = call.startedThenUnlocked()) KX_FAIL(call, rc);
    // There is no output buffer: the verdict is the status alone. 0 means that the profile check
    // passed, and any other code goes through fail().
    KX_END(call, checkUsageProfile(certificate, profile), "checkCertUsage has been run successfully.");
  });
}

KMTVXE_API int normalize(const char* input, char* output, int* status) {
  ExportCall call("normalize", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    call.lock().release();
    // Refuses null only; an empty string goes on to the copy below.
    if (!input) KX_FAIL(call, kDataEmpty);
    if (!output) KX_FAIL(call, kNullOutput);
    // The caller's zeroed room is at least as long as the input; no terminator of its own.
    const std::string text = withoutControlCharacters(input);
    // Copies exactly the bytes of the result. If the buffer still held "abcdef" and the result
    // were "xyz", the caller would read "xyzdef", which is why the room must be zeroed before each
    // call.
    std::memcpy(output, text.data(), text.size());
    KX_SUCCEED(call, "normalize has been run successfully.");
  });
}

}  // extern "C"
