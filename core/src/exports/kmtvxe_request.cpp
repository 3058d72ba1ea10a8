// The certificate request exports: the request builder takes the lock and writes the entries of the
// work; each export adds its own closing entry afterwards.
#include <cstring>
#include <string>

#include "exports/export_call.h"
#include "exports/outputs.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/request.h"

using namespace kmtvxe;

namespace {

// Common body of genCSR and exGenCSR: it packs the arguments into one CsrRequest, has both texts
// built into local strings, and copies them out only when the builder returns kOk. A failed
// request therefore leaves both output buffers as they were.
int requestExport(const char* name, const char* keyId, const char* const* subjectFields,
                  const char* const* altNames, int keyBits, int x931, int extractable, int resetSignMech,
                  const char* keyUsage, const char* extendedKeyUsage, char* csrBase64, char* csrPem,
                  int* status) {
  ExportCall call(name, status, __LINE__, ExportCall::kClosingEntryOnly);
  return guardedExport(call, __LINE__, [&] {
    CsrRequest r;
    r.keyId = keyId;
    r.subject = subjectFields;
    r.altNames = altNames;
    r.keyBits = keyBits;
    r.x931 = x931;
    r.extractable = extractable;
    r.resetSignMech = resetSignMech;
    r.keyUsage = keyUsage;
    r.extendedKeyUsage = extendedKeyUsage;
    // The builder learns only whether both pointers were given. The copies below have no null
    // check of their own and rely on a request without outputs ending with an error code.
    r.outputsGiven = csrBase64 && csrPem;
    std::string base64, pem;
    // kRoomCsrText (32768) is handed over here because the copies below compare no sizes; both
    // texts must come back within that room.
    int rc = inGenCSR(r, kRoomCsrText, base64, pem);
    if (rc != kOk) KX_FAIL(call, rc);
    // This copy carries its own terminator, unlike the PEM copy after it.
    std::memcpy(csrBase64, base64.c_str(), base64.size() + 1);
    std::memcpy(csrPem, pem.data(), pem.size());  // the caller's zeroed room ends the text
    KX_SUCCEED(call, nullptr);
  });
}

}  // namespace

extern "C" {

KMTVXE_API int genCSR(const char* keyId, const char* const* subjectFields, const char* const* altNames,
                      int keyBits, int x931, int extractable, int resetSignMech, char* csrBase64,
                      char* csrPem, int* status) {
  // No usage extensions.
  return requestExport("genCSR", keyId, subjectFields, altNames, keyBits, x931, extractable, resetSignMech,
                       "", "", csrBase64, csrPem, status);
}

// The usage texts are passed on unchanged, null included. With two empty strings the request is
// the same as one from genCSR; only the name given to the call differs.
KMTVXE_API int exGenCSR(const char* keyId, const char* const* subjectFields, const char* const* altNames,
                        int keyBits, int x931, int extractable, int resetSignMech, const char* keyUsage,
                        const char* extendedKeyUsage, char* csrBase64, char* csrPem, int* status) {
  return requestExport("exGenCSR", keyId, subjectFields, altNames, keyBits, x931, extractable, resetSignMech,
                       keyUsage, extendedKeyUsage, csrBase64, csrPem, status);
}

}  // extern "C"
