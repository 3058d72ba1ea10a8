// Random data as upper-case hex text: from the software generator and from the token.
#include <cstring>
#include <string>

#include "exports/export_call.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/random.h"

using namespace kmtvxe;

extern "C" {

KMTVXE_API int getRandom(char* randomHex, int size, int* status) {
  ExportCall call("getRandom", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // A non-zero result ends the call before the pointer check, so it is reported ahead of
    // kNullOutput.
    if (int rc = call.startedThenUnlocked()) KX_FAIL(call, rc);
    if (!randomHex) KX_FAIL(call, kNullOutput);
    std::string hex;
    int rc = softwareRandom(size, hex);
    if (rc != kOk) KX_FAIL(call, rc);
    // No room size comes in, so the caller's buffer must hold the text plus one byte; the extra
    // byte copied is the zero that c_str() ends with.
    std::memcpy(randomHex, hex.c_str(), hex.size() + 1);
    KX_SUCCEED(call, "getRandom has been run successfully.");
  });
}

KMTVXE_API int genRandom(int slot, int size, char* randomHex, int* status) {
  ExportCall call("genRandom", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (!randomHex) KX_FAIL(call, kNullOutput);
    std::string hex;
    // The text is built in a local string first, so a failing token leaves the caller's buffer
    // untouched.
    int rc = tokenRandom(slot, size, hex);
    if (rc != kOk) KX_FAIL(call, rc);
    std::memcpy(randomHex, hex.c_str(), hex.size() + 1);
    KX_SUCCEED(call, "genRandom has been run successfully.");
  });
}

}  // extern "C"
