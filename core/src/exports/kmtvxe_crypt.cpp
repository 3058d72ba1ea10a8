// Encryption exports: setCryptMech stores the settings, doCrypt runs one operation with them.
#include "exports/export_call.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/crypt.h"
#include "ops/crypt_settings.h"

using namespace kmtvxe;

extern "C" {

// Hands the arguments on unchecked; storeCryptSettings validates and keeps them. doCrypt has no
// parameters for these settings, so they must be stored by an earlier call.
KMTVXE_API int setCryptMech(int operation, int cryptType, int cryptFormat, int cryptMech, int cipherAlg,
                            const int* mechParams, const unsigned char* mechBytes, int* status) {
  ExportCall call("setCryptMech", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    KX_END(call,
           storeCryptSettings(operation, cryptType, cryptFormat, cryptMech, cipherAlg, mechParams, mechBytes),
           "setCryptMech function has been run successfully.");
  });
}

KMTVXE_API int doCrypt(int operation, unsigned long keyHandle, int slot, const char* pin, const char* keyId,
                       const char* certificates, int inputType, const unsigned char* input, int inputLen,
                       unsigned char* out, int* outLen, unsigned char* outBase64, int* outBase64Len,
                       int* status) {
  ExportCall call("doCrypt", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // Comes first so that an operation that cannot run is refused before any other argument is
    // considered.
    int rc = cryptPreconditions(operation);
    if (rc != kOk) KX_FAIL(call, rc);
    // Gathers the arguments for runCrypt. None of the pointers or lengths is tested here; whoever
    // adds a field must also fill it in below.
    CryptRequest r;
    r.operation = operation;
    r.keyHandle = keyHandle;
    r.slot = slot;
    r.pin = pin;
    r.keyId = keyId;
    r.certificates = certificates;
    r.inputType = inputType;
    r.input = input;
    r.inputLen = inputLen;
    r.out = out;
    r.outLen = outLen;
    r.outBase64 = outBase64;
    r.outBase64Len = outBase64Len;
    // runCrypt receives the call's lock along with the request, so code added around this call
    // must not count on the lock being held throughout the operation.
    KX_END(call, runCrypt(r, call.lock()), "doCrypt function has been run successfully.");
  });
}

}  // extern "C"
