// Object exports: deletion, certificate injection and import of keys, certificates and PKCS#12 files.
#include <string>

#include "exports/export_call.h"
#include "exports/outputs.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/import.h"

using namespace kmtvxe;

extern "C" {

KMTVXE_API int deleteObj(int objectType, const char* keyId, unsigned long handle, int* status) {
  ExportCall call("deleteObj", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    KX_END(call, deleteObject(objectType, keyId, handle), "Delete object has been run successfully.");
  });
}

KMTVXE_API int injectCert(const char* certificate, char* information, int* status) {
  ExportCall call("injectCert", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    std::string description;
    // The description must fit before the certificate is written; it is handed out after.
    int rc = injectCertificate(certificate, [&](const std::string& text) -> int {
      if (!information) return kNullOutput;
      if (text.size() + 1 > kRoomInjectInfo) return kBufferTooSmall;
      description = text;
      return kOk;
    });
    if (rc != kOk) KX_FAIL(call, rc);
    copyWithNul(information, description, kRoomInjectInfo);
    KX_SUCCEED(call, "injectCert has been run successfully.");
  });
}

KMTVXE_API int import(int slot, int sessionType, int objectType, const char* object, const char* p12Password,
                      char* keyId, int* keyIdLen, int* status) {
  ExportCall call("import", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (sessionType != 0 && sessionType != 1) KX_FAIL(call, kBadSessionType);
    if (objectType < 0 || objectType > 3) KX_FAIL(call, kBadObjectKind);
    // Without somewhere to put the identifier nothing is written to the token.
    if (!keyId || !keyIdLen) KX_FAIL(call, kNullOutput);
    std::string hex;
    bool handOut = false;
    int rc = importObject(slot, sessionType, objectType, object, p12Password, hex, handOut);
    // The identifier goes out whenever the object is there, also when another write failed.
    if (handOut) {
      int given = kOk;
      if (copyWithNul(keyId, hex, kRoomImportKeyId))
        *keyIdLen = static_cast<int>(hex.size());
      else
        given = kBufferTooSmall;
      if (rc == kOk) rc = given;
    }
    KX_END(call, rc, "import has been run successfully.");
  });
}

}  // extern "C"
