// Digest exports: in software over a buffer, a file or a certificate, and on the token.
#include <cstring>
#include <string>
#include <vector>

#include "exports/export_call.h"
#include "exports/outputs.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/digest.h"
#include "ops/state.h"

using namespace kmtvxe;

namespace {

// Clears a caller buffer up to its first zero byte, as far as the room it is known to have.
void clearToZero(void* buffer, size_t room) {
  if (!buffer) return;
  unsigned char* p = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < room && p[i] != 0; ++i) p[i] = 0;
}

// The digest bytes and their lower-case hex text, neither with a terminator of its own.
void writeDigest(const DigestValue& md, unsigned char* digest, char* hexDigest) {
  std::memcpy(digest, md.bytes.data(), md.bytes.size());
  std::memcpy(hexDigest, md.hex.data(), md.hex.size());
}

}  // namespace

extern "C" {

KMTVXE_API int genHash(int hashAlg, int dataType, const unsigned char* data, int len, unsigned char* digest,
                       char* hexDigest, int* status) {
  ExportCall call("genHash", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (hashAlg < 0) KX_FAIL(call, kBadHashAlg);
    if (!digest || !hexDigest) KX_FAIL(call, kNullOutput);
    clearToZero(digest, kRoomDigest);
    clearToZero(hexDigest, kRoomDigestHex);
    DigestValue md;
    int rc;
    {
      // Digesting a large file must not hold up the other exports.
      ApiUnlockScope unlocked(call.lock());
      rc = softwareDigest(hashAlg, dataType, data, len, md);
    }
    if (rc != kOk) KX_FAIL(call, rc);
    writeDigest(md, digest, hexDigest);
    KX_SUCCEED(call, "genHash has been run successfully.");
  });
}

KMTVXE_API int genHashByToken(int slot, int hashAlg, const unsigned char* data, int len,
                              unsigned char* digest, char* hexDigest, int* status) {
  ExportCall call("genHashByToken", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    if (!data || len <= 0) KX_FAIL(call, kDataEmpty);
    if (!digest || !hexDigest) KX_FAIL(call, kNullOutput);
    clearToZero(digest, kRoomDigest);
    clearToZero(hexDigest, kRoomDigestHex);
    int rc = tokenDigestOf(slot, hashAlg, data, len,
                           [&](const DigestValue& md) { writeDigest(md, digest, hexDigest); });
    KX_END(call, rc, "genhashByToken function has been run successfully.");
  });
}

}  // extern "C"
