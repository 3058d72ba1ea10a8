// Key generation: secret keys (24) and RSA (14, X9.31 114) and elliptic-curve (144) key pairs.
#include "key_crypto.h"
#include "object_store.h"

namespace tovsim {

namespace {

// Each handler reads one or two templates into scratch objects, checks them, fills in what
// generation implies, and only then makes key material and stores the result. Statuses run through
// st, where kOk counts as zero, so the first failure skips the remaining checks and becomes the
// reply. Secret values are drawn with randomBytes, while rsaGenerate and ecGenerate write into
// separate objects whose attributes are merged over those of the template. Handles are put in the
// reply last, after storage.
constexpr size_t kMinGenericSecret = 8, kMaxGenericSecret = 64;

// The value length a generated secret key of that type gets; kOk or the status.
uint32_t secretLength(const TokenState& s, const TokenObject& o, size_t& length) {
  // Optional for DES and DES3, whose length is fixed by the type, but required for AES and generic
  // secrets, where nothing else tells the size.
  const auto given = ulongAttribute(o, CKA_VALUE_LEN);
  switch (keyType(o)) {
    case CKK_DES:
      length = 8;
      break;
    case CKK_DES3:
      length = 24;
      break;
    case CKK_AES:
      if (!given) return kTemplateIncomplete;
      if (*given != 16 && *given != 24 && *given != 32) return kAttributeValueInvalid;
      length = *given;
      break;
    case CKK_GENERIC_SECRET:
      // The firmware test comes before the length tests, so older firmware answers as for an
      // unsupported key type even when the length is missing.
      if (!firmwareAtLeast(s, 3, 93)) return kAttributeValueInvalid;
      if (!given) return kTemplateIncomplete;
      if (*given < kMinGenericSecret || *given > kMaxGenericSecret) return kAttributeValueInvalid;
      length = *given;
      break;
    case 0xFFFFFFFFu:
      return kTemplateIncomplete;
    default:
      return kAttributeValueInvalid;
  }
  // Catches a length that contradicts a fixed-size type: DES3 with CKA_VALUE_LEN 16 is
  // inconsistent, with 24 or no length it passes.
  return given && *given != length ? kTemplateInconsistent : kOk;
}

// The class and key type a template may name, if it names them at all.
uint32_t checkKind(const TokenObject& o, uint32_t cls, uint32_t type) {
  auto givenClass = ulongAttribute(o, CKA_CLASS);
  auto givenType = ulongAttribute(o, CKA_KEY_TYPE);
  // An absent class or type passes, because the callers set the missing values later.
  return (givenClass && *givenClass != cls) || (givenType && *givenType != type) ? kTemplateInconsistent
                                                                                 : kOk;
}

// Material the token makes itself has no place in a generation template.
uint32_t refuseMaterial(const TokenObject& o, std::initializer_list<uint32_t> types) {
  // Presence alone is refused; the value is not looked at.
  for (uint32_t t : types)
    if (attribute(o, t)) return kTemplateInconsistent;
  return kOk;
}

// 24: 2 owner; 6 count; 10 attributes. Reply: the new key's handle.
void generateKey(CommandContext& c) {
  if (!c.has(10)) return c.fail(kArgumentsBad);
  const Owner who = c.owner(2);
  Template t;
  if (uint32_t st = readLastTemplate(c.request, 10, c.u32(6), t)) return c.fail(st);
  TokenObject o;
  size_t length = 0;
  uint32_t st = startObject(c, t, who, o);
  // The type is compared with itself here, so only the class is really tested; secretLength
  // decides which types are accepted.
  if (!st) st = checkKind(o, CKO_SECRET_KEY, keyType(o));
  if (!st) st = refuseMaterial(o, {CKA_VALUE});
  if (!st) st = secretLength(c.state, o, length);
  if (st) return c.fail(st);
  setUlong(o, CKA_CLASS, CKO_SECRET_KEY);
  // Recorded even when the template gave no length, so a DES key made without one still reports 8.
  setUlong(o, CKA_VALUE_LEN, static_cast<uint32_t>(length));
  completeGenerated(o, CKO_SECRET_KEY);
  if (uint32_t st2 = checkPrivateAccess(c, o)) return c.fail(st2);
  Bytes value(length);
  randomBytes(value.data(), value.size());
  o.attributes[CKA_VALUE] = std::move(value);
  uint32_t handle = 0;
  if (uint32_t st2 = storeObject(c.state, std::move(o), handle)) return c.fail(st2);
  c.putU32(handle);
}

// 14, 114 and 144: 2 owner; 6 public count; 10 public attributes; then the private count and the
// private attributes. Reply: public handle, private handle.
void generateKeyPair(CommandContext& c, uint32_t type, bool x931) {
  if (!c.has(10)) return c.fail(kArgumentsBad);
  const Owner who = c.owner(2);
  size_t at = 10;
  Template pubT, privT;
  if (uint32_t st = readTemplate(c.request, at, c.u32(6), pubT)) return c.fail(st);
  // Reading the public template moved the offset past its attributes. If they end at 40, the
  // private count takes bytes 40 to 43 and the private attributes start at 44.
  if (c.request.size() - at < 4) return c.fail(kArgumentsBad);
  if (uint32_t st = readLastTemplate(c.request, at + 4, le32(c.request.data() + at), privT))
    return c.fail(st);

  TokenObject pub, priv;
  uint32_t st = startObject(c, pubT, who, pub);
  if (!st) st = startObject(c, privT, who, priv);
  if (!st) st = checkKind(pub, CKO_PUBLIC_KEY, type);
  if (!st) st = checkKind(priv, CKO_PRIVATE_KEY, type);
  // CKA_PUBLIC_EXPONENT is not in this list because RSA generation takes it as an input from the
  // public template; the private template may not carry it.
  if (!st) st = refuseMaterial(pub, {CKA_MODULUS, CKA_EC_POINT, CKA_VALUE});
  if (!st)
    st = refuseMaterial(priv,
                        {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                         CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_VALUE, CKA_EC_POINT});
  if (st) return c.fail(st);
  // Points into pub and is used again by ecGenerate, so pub must not be moved, nor this attribute
  // removed, before then.
  const Bytes* params = attribute(pub, CKA_EC_PARAMS);
  std::optional<uint32_t> bits = ulongAttribute(pub, CKA_MODULUS_BITS);
  if (type == CKK_EC) {
    if (!params) return c.fail(kTemplateIncomplete);
    const Bytes* privParams = attribute(priv, CKA_EC_PARAMS);
    // The private template may leave out the curve or repeat it, but may not name another.
    if (privParams && *privParams != *params) return c.fail(kTemplateInconsistent);
    if (!curveNid(*params) || !curveTaught(c.power, *params)) return c.fail(kDomainParamsInvalid);
  } else if (!bits) {
    return c.fail(kTemplateIncomplete);
  }
  // Both halves are completed and access-checked before generation, so a refused private key costs
  // no key computation.
  for (TokenObject* o : {&pub, &priv}) {
    const uint32_t cls = o == &pub ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
    setUlong(*o, CKA_CLASS, cls);
    setUlong(*o, CKA_KEY_TYPE, type);
    completeGenerated(*o, cls);
    if (uint32_t st2 = checkPrivateAccess(c, *o)) return c.fail(st2);
  }

  TokenObject pubKey, privKey;
  st = type == CKK_EC ? ecGenerate(*params, pubKey, privKey)
                      : rsaGenerate(*bits, attribute(pub, CKA_PUBLIC_EXPONENT), x931, pubKey, privKey);
  if (st) return c.fail(st);
  // Generated attributes replace template ones of the same type, so the stored objects describe
  // the key that was really made.
  for (auto& [t, v] : pubKey.attributes) pub.attributes[t] = v;
  for (auto& [t, v] : privKey.attributes) priv.attributes[t] = std::move(v);
  // The pair must fit as a whole, or one half could be stored without the other: with 1,000 free,
  // sizes 600 and 500 are refused though each fits alone. The sum is taken in 64 bits so that it
  // cannot wrap.
  if (objectSize(pub) + uint64_t{objectSize(priv)} > c.state.freeMemory) return c.fail(kDeviceMemory);
  uint32_t pubHandle = 0, privHandle = 0;
  storeObject(c.state, std::move(pub), pubHandle);
  storeObject(c.state, std::move(priv), privHandle);
  c.putU32(pubHandle);
  c.putU32(privHandle);
}

void generateRsaPair(CommandContext& c) { generateKeyPair(c, CKK_RSA, false); }
void generateX931Pair(CommandContext& c) { generateKeyPair(c, CKK_RSA, true); }
void generateEcPair(CommandContext& c) { generateKeyPair(c, CKK_EC, false); }

}  // namespace

void addKeyGenerationCommands(CommandTable& t) {
  // Firmware 2.54 and older generates no secret keys (the host draws them and creates the object).
  t.add(24, "GenKey", generateKey, [](const TokenState& s) { return firmwareAbove(s, 2, 54); });
  t.add(14, "GenKeyPair", generateRsaPair);
  t.add(114, "GenKeyPair_X931", generateX931Pair,
        [](const TokenState& s) { return firmwareAbove(s, 3, 76); });
  // Only the first version number counts, so 5.0 qualifies and 4.99 does not.
  t.add(144, "GenKeyPair_EC", generateEcPair, [](const TokenState& s) { return s.firmware[0] >= 5; });
}

}  // namespace tovsim
