// Random data as upper-case hex text: from the software generator and from the token.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "apiwrapper.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/subject.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

constexpr int kRandomFailed = 534;

void writeHex(char* out, const unsigned char* bytes, int size) {
  hexEncode(out, bytes, size);
  out[2 * static_cast<size_t>(size)] = '\0';
}

}  // namespace

extern "C" {

KMTVXE_API int getRandom(char* randomHex, int size, int* status) {
  ExportCall call("getRandom", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    call.lock().release();
    if (!randomHex) KX_FAIL(call, kNullOutput);
    if (size < 0) KX_FAIL(call, kRandomFailed);
    const RAND_METHOD* method = RAND_get_rand_method();
    std::vector<unsigned char> bytes(static_cast<size_t>(size) + 1);
    if (!method || !method->bytes) KX_FAIL(call, kRandomFailed);
    if (size > 0 && method->bytes(bytes.data(), size) <= 0) KX_FAIL(call, kRandomFailed);
    writeHex(randomHex, bytes.data(), size);
    KX_SUCCEED(call, "getRandom has been run successfully.");
  });
}

KMTVXE_API int genRandom(int slot, int size, char* randomHex, int* status) {
  ExportCall call("genRandom", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (!randomHex) KX_FAIL(call, kNullOutput);
    if (size < 0) KX_FAIL(call, kRandomFailed);
    std::vector<unsigned char> bytes(static_cast<size_t>(size) + 1);
    // The session table is shared with the other exports, so the token work stays under the lock.
    CK_SLOT_ID slotId = 0;
    int rc = getTokenSlotId(slot, slotId);
    if (rc != 0) KX_FAIL(call, rc);
    CK_SESSION_HANDLE session = 0;
    rc = getSlotSession(slotId, session);
    if (rc != 0) KX_FAIL(call, rc);
    if (!fl()) KX_FAIL(call, kNoFunctionList);
    // One byte more than asked for, as the token generator has always been driven.
    rc = static_cast<int>(fl()->C_GenerateRandom(session, bytes.data(), static_cast<CK_ULONG>(size) + 1));
    int rel = releaseSession(session);
    if (rel != 0) rc = rel;
    if (rc != 0) KX_FAIL(call, rc);
    writeHex(randomHex, bytes.data(), size);
    KX_SUCCEED(call, "genRandom has been run successfully.");
  });
}

}  // extern "C"
