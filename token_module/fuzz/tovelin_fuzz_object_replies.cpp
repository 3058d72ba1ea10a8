// The token's replies to attribute reads (commands 9 and 119) and to a search step (command 11), and
// what the host reads out of the attributes it gets: a key's curve and public point, with which it
// verifies ECDSA signatures.
//
// Input: byte 0 chooses the reply kind (bit 0: search step, bit 1: read for wrapping); a search takes
// byte 1 as its maximum count; an attribute read takes byte 1 as its attribute count (at most 8) and
// then two bytes per attribute, a type (an index into kTypes) and a capacity (255: a length query).
// The rest is the whole TokenReply.
#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "command_frame.h"
#include "crypto_commands.h"
#include "object_commands.h"

namespace {

const uint32_t kTypes[] = {CKA_CLASS,     CKA_KEY_TYPE,    CKA_VALUE_LEN, CKA_MODULUS_BITS, CKA_LABEL,
                           CKA_VALUE,     CKA_MODULUS,     CKA_ID,        CKA_EC_PARAMS,    CKA_EC_POINT,
                           CKA_SENSITIVE, CKA_EXTRACTABLE, CKA_PRIVATE,   CKA_SIGN,         CKA_VERIFY};

void search(const uint8_t* data, size_t size) {
  if (size < 2) return;
  const uint32_t maxCount = data[1];
  std::vector<uint32_t> handles(maxCount);
  uint32_t count = 0;
  const tovelin::Step s =
      tovelin::readFoundHandles(data + 2, static_cast<int32_t>(size - 2), handles.data(), maxCount, &count);
  if (s.rv.ok() && count > maxCount) __builtin_trap();
}

void read(const uint8_t* data, size_t size, bool forWrapping) {
  if (size < 2) return;
  const size_t n = std::min<size_t>(data[1], 8);
  if (size < 2 + 2 * n) return;
  tovelin::WireTemplate t(n);
  for (size_t i = 0; i < n; ++i) {
    t[i].type = kTypes[data[2 + 2 * i] % (sizeof kTypes / sizeof kTypes[0])];
    t[i].wantValue = data[3 + 2 * i] != 255;
    t[i].capacity = t[i].wantValue ? data[3 + 2 * i] : 0;
  }
  const size_t at = 2 + 2 * n;
  tovelin::readAttributeAnswers(data + at, static_cast<int32_t>(size - at), t, forWrapping);
  const tovelin::WireAttribute *params = nullptr, *point = nullptr;
  for (const auto& a : t) {
    // The host keeps what it asked room for, and a CK_ULONG whole.
    if (a.value.size() > a.capacity || (!a.wantValue && !a.value.empty())) __builtin_trap();
    if (tovelin::isUlongAttribute(a.type) && !a.value.empty() && a.value.size() != 4) __builtin_trap();
    if (a.answered && a.type == CKA_EC_PARAMS) params = &a;
    if (a.answered && a.type == CKA_EC_POINT) point = &a;
  }
  if (params && point) {
    static const uint8_t hash[32] = {1, 2, 3};
    static const uint8_t signature[132] = {5, 6, 7};
    for (uint32_t length : {56u, 64u, 132u}) {
      try {
        tovelin::verifyEcdsaWithKey(params->value, point->value, hash, sizeof hash, signature, length);
      } catch (const tovelin::Error&) {
      } catch (const std::bad_alloc&) {
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    search(data, size);
  else
    read(data, size, (data[0] & 2) != 0);
  return 0;
}
