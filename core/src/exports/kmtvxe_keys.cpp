// Key exports: key IDs of private keys, the public objects of a key ID, secret keys, and key
// generation on the token of the current login.
#include <cstring>
#include <string>
#include <vector>

#include "exports/export_call.h"
#include "exports/outputs.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/keys.h"

using namespace kmtvxe;

namespace {

// Shared by getKeyPairs and getKeysId, which differ only in filter and success text. The line is
// passed in so that the log entries point to the export and not to this helper.
int writeKeyIdList(ExportCall& call, int filter, char* out, const char* success, int line) {
  std::string list;
  int rc = privateKeyIds(filter, list);
  // Finding no keys is a failure, but the caller also gets an empty string, so a buffer with an
  // older list does not look current. A null buffer is tolerated here: the status stays
  // kNoPrivateKeys instead of turning into kNullOutput.
  if (rc == kNoPrivateKeys) {
    if (out) out[0] = 0;
    return call.fail(rc, line);
  }
  if (rc != kOk) return call.fail(rc, line);
  if (!out) return call.fail(kNullOutput, line);
  if (!copyWithNul(out, list, kRoomKeyIdList)) return call.fail(kBufferTooSmall, line);
  return call.succeed(success, line);
}

// A public object's text into its caller buffer, without a terminator (the callers zero-fill).
int putPublicObject(char* out, const std::string& text) {
  // The code goes back through the callback to publicObjectsOf, so a null buffer counts as an
  // error and not as an output the caller does not want.
  if (!out) return kNullOutput;
  return copyWithoutNul(out, text, kRoomPublicObject) ? kOk : static_cast<int>(kBufferTooSmall);
}

}  // namespace

extern "C" {

KMTVXE_API int getKeyPairs(char* keyIds, int* status) {
  ExportCall call("getKeyPairs", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    return writeKeyIdList(call, kKeyPairsOnly, keyIds, "getKeyPairs has been run successfully.", __LINE__);
  });
}

KMTVXE_API int getKeysId(int filter, char* keyIds, int* status) {
  ExportCall call("getKeysId", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // The key-pair test is internal: a negative filter is as invalid as any other outside 0 to 4.
    const int checked = filter < 0 ? 5 : filter;
    // A filter of -1 is passed on as 5, while 3 stays 3. This keeps callers from reaching the
    // value behind getKeyPairs.
    return writeKeyIdList(call, checked, keyIds, "getKeysId has been run successfully.", __LINE__);
  });
}

KMTVXE_API int getPublicObject(int slot, const char* keyId, char* cert, char* pubKey, int* status) {
  ExportCall call("getPublicObject", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // publicObjectsOf gets one writer for each object, the certificate first and the public key
    // second; both buffers need kRoomPublicObject bytes.
    int rc = publicObjectsOf(
        slot, keyId, [&](const std::string& text) { return putPublicObject(cert, text); },
        [&](const std::string& item) { return putPublicObject(pubKey, item); });
    KX_END(call, rc, "getPublicObject has been run successfully.");
  });
}

KMTVXE_API int getCertOfKeyId(int slot, const char* keyId, char* cert, int* status) {
  ExportCall call("getCertOfKeyId", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // The null second writer says that no public key is wanted. A writer with a null buffer would
    // not do, since putPublicObject answers that with kNullOutput.
    int rc = publicObjectsOf(
        slot, keyId, [&](const std::string& text) { return putPublicObject(cert, text); }, nullptr);
    KX_END(call, rc, "getCertOfKeyId has been run successfully.");
  });
}

// Works in two steps: listSecretKeys collects the handles, then secretKeyLabels turns them into
// the label text and the handle values for the caller. Both results are complete before either
// buffer is written.
KMTVXE_API int getSecKeyHandle(char* labels, unsigned int* handles, int* status) {
  ExportCall call("getSecKeyHandle", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    std::vector<CK_OBJECT_HANDLE> keys;
    int rc = listSecretKeys(keys);
    if (rc != kOk) KX_FAIL(call, rc);
    if (!labels || !handles) KX_FAIL(call, kNullOutput);
    std::string text;
    std::vector<unsigned int> out;
    rc = secretKeyLabels(keys, text, out);
    if (rc != kOk) KX_FAIL(call, rc);
    // The labels go first because they can still fail for lack of room; in that case handles has
    // not been touched.
    if (!copyWithNul(labels, text, kRoomSecKeyLabels)) KX_FAIL(call, kBufferTooSmall);
    // The size is in bytes, not entries: three keys take 12 bytes where unsigned int has four.
    std::memcpy(handles, out.data(), out.size() * sizeof(unsigned int));
    KX_SUCCEED(call, "getSecKeyHandle has been run successfully.");
  });
}

KMTVXE_API int genKeyPair(const char* label, int keyBits, int x931, int extractable, int sensitive,
                          unsigned long* privateKeyHandle, unsigned long* publicKeyHandle, char* keyIdHex,
                          int* status) {
  ExportCall call("genKeyPair", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    GeneratedPair pair;
    // The sixth argument tells generateKeyPair whether all three outputs are present. The writes
    // below have no null test of their own, so they rely on it returning an error when this is
    // false.
    int rc = generateKeyPair(label, keyBits, x931, extractable, sensitive,
                             keyIdHex && privateKeyHandle && publicKeyHandle, pair);
    if (rc != kOk) KX_FAIL(call, rc);
    // The extra byte copies the terminator: an identifier of 40 hex digits takes 41 bytes in
    // keyIdHex.
    std::memcpy(keyIdHex, pair.keyIdHex.c_str(), pair.keyIdHex.size() + 1);
    *privateKeyHandle = pair.privateKey;
    *publicKeyHandle = pair.publicKey;
    KX_SUCCEED(call, "generate key pair has been run successfully.");
  });
}

KMTVXE_API int genSymmetricKey(int mechanism, const char* label, int keyLength, int extractable,
                               int sensitive, unsigned long* keyHandle, int* status) {
  ExportCall call("genSymmetricKey", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // A local handle receives the new key, so the caller's variable changes only on success.
    CK_OBJECT_HANDLE key = 0;
    // As in genKeyPair, the presence of the output is passed along, and the write through
    // keyHandle below depends on a false value being refused.
    int rc =
        generateSecretKey(mechanism, label, keyLength, extractable, sensitive, keyHandle != nullptr, key);
    if (rc != kOk) KX_FAIL(call, rc);
    *keyHandle = key;
    KX_SUCCEED(call, "genSymmetricKey has been run successfully.");
  });
}

}  // extern "C"
