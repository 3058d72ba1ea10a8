// Device authentication and the application's PINs. Every proof is bound to the challenge of the
// GenRandom just before it: a wrong proof costs a try, a missing challenge answers 6985 and costs none.
#include <openssl/crypto.h>

#include "card.h"

namespace hidsim {

namespace {

bool sameBytes(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The new PIN inside the data of ChangePin, UnblockPin and ReloadPin (application id taken): the
// cryptogram under key and the MAC under key with the challenge as IV. None when either is wrong.
std::optional<std::string> newPinFrom(FieldReader& r, const Key16& key, const Challenge& challenge) {
  if (r.left() < 20 || (r.left() - 4) % 16 != 0) fail(kWrongLength);
  Bytes cryptogram = r.bytes(r.left() - 4);
  Bytes mac = r.bytes(4);
  auto secret = openCryptogram(key, cryptogram);
  if (!secret) return std::nullopt;
  auto expected = pinMac(key, challengeBlock(challenge), *secret);
  if (!sameBytes(mac, Bytes(expected.begin(), expected.end()))) {
    OPENSSL_cleanse(secret->data(), secret->size());
    return std::nullopt;
  }
  return secret;
}

void setPin(PinRecord& p, std::string& pin) {
  p.key = pinKey(pin);
  p.remaining = p.maxRetries;
  p.isDefault = false;
  OPENSSL_cleanse(pin.data(), pin.size());
}

}  // namespace

Card::Reply Card::devAuth(const Command& c) {
  if (c.p1 != 0 || c.p2 != 0) fail(kWrongP1P2);  // key id 0 is the token's only key
  if (c.data.size() != 16) fail(kWrongLength);
  DeviceRecord& d = state.device;
  if (d.devAuthRemaining == 0) fail(kBlocked);
  if (!taken_) fail(kConditionsNotSatisfied);
  Key16 block = challengeBlock(*taken_);
  const Bytes expected = sm4Ecb(d.devAuthKey, Bytes(block.begin(), block.end()), true);
  if (!sameBytes(c.data, expected)) {
    authenticated_ = false;
    --d.devAuthRemaining;
    dirty = true;
    return Reply{{}, static_cast<uint16_t>(0x63C0 | d.devAuthRemaining)};
  }
  authenticated_ = true;
  if (d.devAuthRemaining != d.devAuthMax) dirty = true;
  d.devAuthRemaining = d.devAuthMax;
  return {};
}

Card::Reply Card::getPinInfo(const Command& c) {
  if (c.p1 != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  r.end();
  const PinRecord& p = pin(a, c.p2);
  return {Bytes{p.maxRetries, p.remaining, static_cast<uint8_t>(p.isDefault ? 1 : 0)}};
}

Card::Reply Card::verifyPin(const Command& c) {
  if (c.p1 != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  const uint16_t appId = r.u16();
  Bytes proof = r.bytes(16);
  r.end();
  ApplicationRecord& a = app(appId);
  PinRecord& p = pin(a, c.p2);
  bool& verified = c.p2 == 0 ? security_[appId].admin : security_[appId].user;
  if (p.remaining == 0) fail(kBlocked);
  if (!taken_) fail(kConditionsNotSatisfied);
  if (!sameBytes(proof, sm4Ecb(p.key, challengeMessage(*taken_), true))) {
    verified = false;
    return wrongPin(p);
  }
  verified = true;
  if (p.remaining != p.maxRetries) dirty = true;
  p.remaining = p.maxRetries;
  return {};
}

Card::Reply Card::changePin(const Command& c) {
  if (c.p1 != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  PinRecord& p = pin(a, c.p2);
  if (p.remaining == 0) fail(kBlocked);
  if (!taken_) fail(kConditionsNotSatisfied);
  auto next = newPinFrom(r, p.key, *taken_);
  if (!next) return wrongPin(p);
  if (next->size() < p.minLength || next->size() > p.maxLength) fail(kWrongData);
  setPin(p, *next);
  dirty = true;
  return {};
}

Card::Reply Card::unblockPin(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  ApplicationRecord& a = app(r.u16());
  if (a.admin.remaining == 0) fail(kBlocked);
  if (!taken_) fail(kConditionsNotSatisfied);
  auto next = newPinFrom(r, a.admin.key, *taken_);
  if (!next) return wrongPin(a.admin);
  if (next->size() < a.user.minLength || next->size() > a.user.maxLength) fail(kWrongData);
  setPin(a.user, *next);
  a.admin.remaining = a.admin.maxRetries;
  dirty = true;
  return {};
}

Card::Reply Card::reloadPin(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  const uint16_t appId = r.u16();
  ApplicationRecord& a = app(appId);
  if (!allowed(kAdmin, appId)) fail(kSecurityNotSatisfied);
  if (!taken_) fail(kConditionsNotSatisfied);
  // Key and IV are the same block: the proof is the administrator's security state, not the key.
  auto next = newPinFrom(r, challengeBlock(*taken_), *taken_);
  if (!next) fail(kWrongData);
  if (next->size() < a.user.minLength || next->size() > a.user.maxLength) fail(kWrongData);
  setPin(a.user, *next);
  dirty = true;
  return {};
}

Card::Reply Card::clearSecureState(const Command& c) {
  if (c.p1p2() != 0) fail(kWrongP1P2);
  FieldReader r(c.data);
  const uint16_t appId = r.u16();
  r.end();
  app(appId);
  security_.erase(appId);
  return {};
}

}  // namespace hidsim
