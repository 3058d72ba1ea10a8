// Cryptographic commands: RSA and ECDSA signatures, RSA verification, HMAC start and finish,
// encryption and decryption.
#include "hmac_context.h"
#include "key_crypto.h"
#include "object_store.h"

#include "link_cipher.h"

namespace tovsim {

namespace {

constexpr size_t kMaxHmacOperations = 64;

// The key a request names: visible to the requester, of that class (and key type), allowed that use.
uint32_t useKey(CommandContext& c, uint32_t handle, const Owner& who, uint32_t cls,
                std::optional<uint32_t> type, uint32_t usage, const TokenObject*& key) {
  key = visibleObject(c, handle, who);
  if (!key) return kKeyHandleInvalid;
  if (objectClass(*key) != cls || (type && keyType(*key) != *type)) return kKeyTypeInconsistent;
  if (!boolAttribute(*key, usage)) return kKeyFunctionNotPermitted;
  return kOk;
}

// Output reply: 5 the output's length, 9 the bytes that follow, 13 the output. A capacity below the
// length answers 0x150 with the length and no bytes.
void putOutput(CommandContext& c, const Bytes& out, uint32_t capacity) {
  c.putU32(static_cast<uint32_t>(out.size()));
  if (capacity < out.size()) {
    c.status = kBufferTooSmall;
    c.putU32(0);
    return;
  }
  c.putU32(static_cast<uint32_t>(out.size()));
  c.put(out.data(), out.size());
}

// 12 and 112: 2 owner; 6 key; 10 capacity; 14 data length; 18 mechanism, only on firmware above 3.80
// and only when the request carries it (a head of 22 bytes, else 18); then the data.
struct SignRequest {
  Owner who;
  uint32_t key = 0, capacity = 0;
  std::optional<uint32_t> mechanism;
  Bytes data;
};

bool readSignRequest(const CommandContext& c, SignRequest& r) {
  if (!c.has(18)) return false;
  r.who = c.owner(2);
  r.key = c.u32(6);
  r.capacity = c.u32(10);
  const uint32_t length = c.u32(14);
  const size_t rest = c.request.size() - 18;
  size_t at = 18;
  if (length != rest) {
    if (!firmwareAbove(c.state, 3, 80) || rest < 4 || length != rest - 4) return false;
    r.mechanism = c.u32(18);
    at = 22;
  }
  r.data.assign(c.request.begin() + static_cast<long>(at), c.request.end());
  return true;
}

void signRsa(CommandContext& c) {
  SignRequest r;
  if (!readSignRequest(c, r)) return c.fail(kArgumentsBad);
  const uint32_t m = r.mechanism.value_or(0);
  if (r.mechanism && m != CKM_RSA_PKCS && m != CKM_RSA_X_509 && m != CKM_SHA1_RSA_PKCS)
    return c.fail(kMechanismInvalid);
  const TokenObject* key = nullptr;
  if (uint32_t st = useKey(c, r.key, r.who, CKO_PRIVATE_KEY, CKK_RSA, CKA_SIGN, key)) return c.fail(st);
  Bytes signature;
  if (uint32_t st = rsaSign(*key, m, r.data, signature)) return c.fail(st);
  putOutput(c, signature, r.capacity);
}

// The hash comes as it is; the ECDSA_SHA1 path names its SHA-1 digest with the mechanism 0x06.
void signEcdsa(CommandContext& c) {
  SignRequest r;
  if (!readSignRequest(c, r)) return c.fail(kArgumentsBad);
  if (r.mechanism && *r.mechanism != CKM_ECDSA && *r.mechanism != CKM_SHA1_RSA_PKCS)
    return c.fail(kMechanismInvalid);
  if (r.data.empty() || (r.mechanism == CKM_SHA1_RSA_PKCS && r.data.size() != 20))
    return c.fail(kDataLenRange);
  const TokenObject* key = nullptr;
  if (uint32_t st = useKey(c, r.key, r.who, CKO_PRIVATE_KEY, CKK_EC, CKA_SIGN, key)) return c.fail(st);
  // The key's curve must have been taught since power-up (command 104).
  if (!curveTaught(c.power, *attribute(*key, CKA_EC_PARAMS))) return c.fail(kDomainParamsInvalid);
  Bytes signature;
  if (uint32_t st = ecdsaSign(*key, r.data, signature)) return c.fail(st);
  putOutput(c, signature, r.capacity);
}

// 13: 2 owner; 6 key; 10 data length; 14 data; then signature length, signature and, on firmware
// above 3.80 and only when given, the mechanism. The status is the verdict.
void verifyRsa(CommandContext& c) {
  if (!c.has(14)) return c.fail(kArgumentsBad);
  const uint32_t dataLength = c.u32(10);
  if (dataLength > c.request.size() - 14 || c.request.size() - 14 - dataLength < 4)
    return c.fail(kArgumentsBad);
  const size_t sigAt = 14 + size_t{dataLength};
  const uint32_t sigLength = c.u32(sigAt);
  if (sigLength > c.request.size() - sigAt - 4) return c.fail(kArgumentsBad);
  const size_t tail = c.request.size() - sigAt - 4 - sigLength;
  std::optional<uint32_t> mechanism;
  if (tail == 4 && firmwareAbove(c.state, 3, 80))
    mechanism = c.u32(c.request.size() - 4);
  else if (tail != 0)
    return c.fail(kArgumentsBad);
  const uint32_t m = mechanism.value_or(0);
  if (mechanism && m != CKM_RSA_PKCS && m != CKM_RSA_X_509 && m != CKM_SHA1_RSA_PKCS)
    return c.fail(kMechanismInvalid);
  const TokenObject* key = nullptr;
  if (uint32_t st = useKey(c, c.u32(6), c.owner(2), CKO_PUBLIC_KEY, CKK_RSA, CKA_VERIFY, key))
    return c.fail(st);
  const Bytes data(c.request.begin() + 14, c.request.begin() + static_cast<long>(sigAt));
  const Bytes signature(c.request.begin() + static_cast<long>(sigAt + 4),
                        c.request.begin() + static_cast<long>(sigAt + 4 + sigLength));
  c.fail(rsaVerify(*key, m, data, signature));
}

// 121: 2 owner; 6 key; 10 mechanism. Reply: context length, operation word, context.
void hmacBegin(CommandContext& c) {
  if (c.request.size() != 14) return c.fail(kArgumentsBad);
  const Owner who = c.owner(2);
  const uint32_t m = c.u32(10);
  auto shape = hmacShape(m);
  if (!shape || (isGeneralHmac(m) && !firmwareAtLeast(c.state, 3, 93))) return c.fail(kMechanismInvalid);
  const TokenObject* key = nullptr;
  if (uint32_t st = useKey(c, c.u32(6), who, CKO_SECRET_KEY, std::nullopt, CKA_SIGN, key)) return c.fail(st);
  HmacOperation op;
  op.mechanism = m;
  op.ownerProcess = who.process;
  op.ownerSession = who.session;
  op.keyBlock = hmacKeyBlock(m, *attribute(*key, CKA_VALUE));
  Bytes context = hmacStart(m, op.keyBlock);
  uint32_t word = 0;
  while (word == 0 || c.power.hmac.count(word)) randomBytes(reinterpret_cast<uint8_t*>(&word), sizeof(word));
  if (c.power.hmac.size() >= kMaxHmacOperations) {
    auto old = c.power.hmac.begin();
    tovelin::secureWipe(old->second.keyBlock.data(), old->second.keyBlock.size());
    c.power.hmac.erase(old);
  }
  c.power.hmac.emplace(word, std::move(op));
  c.putU32(static_cast<uint32_t>(context.size()));
  c.putU32(word);
  c.put(context.data(), context.size());
  tovelin::secureWipe(context.data(), context.size());
}

// 122: 2 owner; 6 operation word; 10 mechanism; 14 context length n; 18 context. Reply: MAC length, MAC.
void hmacEnd(CommandContext& c) {
  if (!c.has(18) || c.request.size() - 18 != c.u32(14)) return c.fail(kArgumentsBad);
  const Owner who = c.owner(2);
  auto it = c.power.hmac.find(c.u32(6));
  if (it == c.power.hmac.end() || it->second.ownerProcess != who.process)
    return c.fail(kOperationNotInitialized);
  if (it->second.mechanism != c.u32(10)) return c.fail(kMechanismInvalid);
  const Bytes context(c.request.begin() + 18, c.request.end());
  Bytes mac;
  if (!hmacFinish(it->second.mechanism, it->second.keyBlock, context, c.state.hmacWideOutput, mac))
    return c.fail(kArgumentsBad);
  tovelin::secureWipe(it->second.keyBlock.data(), it->second.keyBlock.size());
  c.power.hmac.erase(it);
  c.putU32(static_cast<uint32_t>(mac.size()));
  c.put(mac.data(), mac.size());
}

bool isFeedbackMechanism(uint32_t m) {
  return m == CKM_DES_OFB64 || m == CKM_DES_OFB8 || m == CKM_DES_CFB64 || m == CKM_DES_CFB8;
}

// 17 and 23: 2 owner; 6 key; 10 and 14 the capacity and the input length (decryption: capacity first;
// encryption: input length first); 18 mechanism; 22 parameter length p; 26 input; then the parameter.
// The padded CBC mechanisms never reach the token: the host pads and sends plain CBC.
void crypt(CommandContext& c, bool encrypt) {
  if (!c.has(26)) return c.fail(kArgumentsBad);
  const uint32_t capacity = c.u32(encrypt ? 14 : 10), inLength = c.u32(encrypt ? 10 : 14);
  const uint32_t m = c.u32(18), paramLength = c.u32(22);
  const size_t rest = c.request.size() - 26;
  if (inLength > rest || paramLength != rest - inLength) return c.fail(kArgumentsBad);
  const Owner who = c.owner(2);
  const Bytes in(c.request.begin() + 26, c.request.begin() + 26 + static_cast<long>(inLength));
  const Bytes param(c.request.begin() + 26 + static_cast<long>(inLength), c.request.end());
  const TokenObject* key = nullptr;
  Bytes out;
  uint32_t st = kOk;
  if (m == CKM_RSA_PKCS || m == CKM_RSA_X_509) {
    if (encrypt && m == CKM_RSA_X_509 && !firmwareAbove(c.state, 3, 80)) return c.fail(kMechanismInvalid);
    if (!param.empty()) return c.fail(kMechanismParamInvalid);
    st = useKey(c, c.u32(6), who, encrypt ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY, CKK_RSA,
                encrypt ? CKA_ENCRYPT : CKA_DECRYPT, key);
    if (!st) st = encrypt ? rsaEncrypt(*key, m, in, out) : rsaDecrypt(*key, m, in, out);
  } else if (isCipherMechanism(m)) {
    if (isFeedbackMechanism(m) && !firmwareAtLeast(c.state, 3, 93)) return c.fail(kMechanismInvalid);
    st = useKey(c, c.u32(6), who, CKO_SECRET_KEY, std::nullopt, encrypt ? CKA_ENCRYPT : CKA_DECRYPT, key);
    if (!st) st = cipherRun(*key, m, param, encrypt, in, out);
  } else {
    return c.fail(kMechanismInvalid);
  }
  if (st) return c.fail(st);
  putOutput(c, out, capacity);
  tovelin::secureWipe(out.data(), out.size());
}

void decrypt(CommandContext& c) { crypt(c, false); }
void encrypt(CommandContext& c) { crypt(c, true); }

bool aboveOldest(const TokenState& s) { return firmwareAbove(s, 2, 54); }
bool majorFiveOrMore(const TokenState& s) { return s.firmware[0] >= 5; }

}  // namespace

void addCryptoCommands(CommandTable& t) {
  t.add(12, "Sign_RSA", signRsa);
  t.add(112, "Sign_ECDSA", signEcdsa, majorFiveOrMore);
  t.add(13, "Verify", verifyRsa);
  t.add(121, "SignInit", hmacBegin, aboveOldest);
  t.add(122, "SignFinal", hmacEnd, aboveOldest);
  t.add(17, "Decrypt", decrypt);
  t.add(23, "Encrypt", encrypt);
}

}  // namespace tovsim
