#define OPENSSL_API_COMPAT 0x10100000L
#include "ops/random.h"

#include <openssl/rand.h>

#include <vector>

#include "frame/result_codes.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

std::string upperHex(const std::vector<unsigned char>& bytes, int size) {
  std::string hex(2 * static_cast<size_t>(size), '\0');
  if (size > 0) hexEncode(&hex[0], bytes.data(), size);
  return hex;
}

}  // namespace

int softwareRandom(int size, std::string& hex) {
  if (size < 0) return kRandomFailed;
  const RAND_METHOD* method = RAND_get_rand_method();
  std::vector<unsigned char> bytes(static_cast<size_t>(size) + 1, 0);
  if (!method || !method->bytes) return kRandomFailed;
  if (size > 0 && method->bytes(bytes.data(), size) <= 0) return kRandomFailed;
  hex = upperHex(bytes, size);
  return kOk;
}

int tokenRandom(int slotIndex, int size, std::string& hex) {
  if (size < 0) return kRandomFailed;
  std::vector<unsigned char> bytes(static_cast<size_t>(size) + 1, 0);
  // The session table is shared with the other exports, so the token work stays under the lock.
  CK_SESSION_HANDLE session = 0;
  int rc = openSlotSession(slotIndex, session);
  if (rc != kOk) return rc;
  if (!fl()) return kNoFunctionList;
  // One byte more than asked for, as the token generator has always been driven.
  rc = static_cast<int>(fl()->C_GenerateRandom(session, bytes.data(), static_cast<CK_ULONG>(size) + 1));
  int released = releaseSession(session);
  if (released != kOk) return released;
  if (rc == kOk) hex = upperHex(bytes, size);
  return rc;
}

}  // namespace kmtvxe
