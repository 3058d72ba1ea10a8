// PIN proof, PIN change and initialisation, PIN policy.
#include "commands.h"

#include "link_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

namespace tovsim {

namespace {

// Checked before the lengths are added up, so a SetPin request can be at most 11 + 256 + 256 = 523
// bytes and the sum cannot wrap.
constexpr size_t kMaxPinBytes = 256;

bool validKind(uint32_t kind) { return kind < static_cast<uint32_t>(kLoginKinds); }

// RC5 schedule of MD5(pin): the key both ends derive for the proof.
struct PinKey {
  uint32_t schedule[tovelin::kRc5ScheduleWords];
  // The 16-byte digest serves as the RC5 key. A throw from here reaches Token::process, which
  // answers kDeviceError.
  explicit PinKey(const std::string& pin) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(pin.data(), pin.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16)
      throw std::runtime_error("MD5 failed");
    tovelin::rc5SetupKey(schedule, digest);
    tovelin::secureWipe(digest, sizeof(digest));
  }
  ~PinKey() { tovelin::secureWipe(schedule, sizeof(schedule)); }
  void crypt(uint8_t* data, long n) const { tovelin::rc5StreamCrypt(schedule, data, data, n); }
};

// A wrong PIN costs a retry; the last one locks.
void wrongPin(PinState& pin) {
  // At 1 this goes to 0, after which usablePin refuses even the right PIN with kPinLocked; the
  // test keeps 0 from wrapping.
  if (pin.retriesLeft > 0) --pin.retriesLeft;
}

// Common checks before a PIN is compared: known, set, not locked.
bool usablePin(CommandContext& c, const PinState& pin) {
  if (!pin.set) {
    c.fail(kUserPinNotInitialized);
    return false;
  }
  if (pin.retriesLeft == 0) {
    c.fail(kPinLocked);
    return false;
  }
  return true;
}

void challenge(CommandContext& c) {
  // A new request drops the old challenge before its own checks, so a failed one leaves nothing to
  // answer.
  c.power.challenge.reset();
  if (!c.has(3)) return c.fail(kArgumentsBad);
  uint8_t kind = c.u8(2);
  if (!validKind(kind)) return c.fail(kUserTypeInvalid);
  if (!usablePin(c, c.state.pins[kind])) return;
  PendingChallenge p;
  p.kind = kind;
  randomBytes(p.challenge.data(), p.challenge.size());
  // An injected fault: the challenge still goes out, but with another status, and a wrong answer
  // to it costs no retry.
  if (c.faults.lenientChallenges > 0) {
    --c.faults.lenientChallenges;
    p.lenient = true;
    c.status = kLenientChallenge;
  }
  c.put(p.challenge.data(), p.challenge.size());
  c.power.challenge = p;
}

void answer(CommandContext& c) {
  if (!c.has(10)) return c.fail(kArgumentsBad);
  if (!c.power.challenge) return c.fail(kOperationNotInitialized);
  PendingChallenge p = *c.power.challenge;
  c.power.challenge.reset();  // one answer per challenge
  PinState& pin = c.state.pins[p.kind];
  // Checked again because requests between challenge and answer, such as SetPin with a wrong old
  // PIN, can lock the PIN.
  if (!usablePin(c, pin)) return;

  PinKey key(pin.pin);
  uint8_t expected[8];
  std::copy(p.challenge.begin(), p.challenge.end(), expected);
  key.crypt(expected, 8);
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(expected, c.request.data() + 2, 8) != 0) {
    if (!p.lenient) wrongPin(pin);
    return c.fail(kPinIncorrect);
  }
  resetRetries(pin);
  // Without freshSessionKeyPerProof a later proof hands out the existing key, so hosts that
  // already hold it can go on using it.
  if (c.state.freshSessionKeyPerProof || !c.state.sessionKey) {
    std::array<uint8_t, 16> fresh{};
    randomBytes(fresh.data(), fresh.size());
    c.state.sessionKey = fresh;
  }
  c.state.loggedInKind = p.kind;
  uint8_t wrapped[16];
  // Enciphered in a copy, as the stored key must stay plain for Token::process to use.
  std::copy(c.state.sessionKey->begin(), c.state.sessionKey->end(), wrapped);
  key.crypt(wrapped, 16);
  c.put(wrapped, 16);
}

// 2: user type (1 byte); 3: old length; 7: new length; 11: old PIN, new PIN.
void setPin(CommandContext& c) {
  if (!c.has(11)) return c.fail(kArgumentsBad);
  uint8_t kind = c.u8(2);
  uint32_t oldLen = c.u32(3), newLen = c.u32(7);
  if (oldLen > kMaxPinBytes || newLen > kMaxPinBytes || c.request.size() != 11 + oldLen + newLen)
    return c.fail(kArgumentsBad);
  if (!validKind(kind)) return c.fail(kUserTypeInvalid);
  PinState& pin = c.state.pins[kind];
  if (!usablePin(c, pin)) return;
  // A wrong old PIN costs a retry, while a new PIN of bad length is found later and neither costs
  // nor restores one.
  if (pinAt(c, 11, oldLen) != pin.pin) {
    wrongPin(pin);
    return c.fail(kPinIncorrect);
  }
  if (!pinLengthFits(pin.policy, newLen)) return c.fail(kPinLenRange);
  pin.pin = pinAt(c, 11 + oldLen, newLen);
  resetRetries(pin);
}

// 2: PIN length; 6: PIN. Sets the user PIN; needs an SO proof.
void initPin(CommandContext& c) {
  if (!c.has(6)) return c.fail(kArgumentsBad);
  uint32_t len = c.u32(2);
  if (len > kMaxPinBytes || c.request.size() != 6 + len) return c.fail(kArgumentsBad);
  if (c.state.loggedInKind != kSecurityOfficer) return c.fail(kUserNotLoggedIn);
  PinState& user = c.state.pins[kUser];
  if (!pinLengthFits(user.policy, len)) return c.fail(kPinLenRange);
  user.pin = pinAt(c, 6, len);
  user.set = true;
  // This also reopens a locked user PIN; usablePin is not asked, so neither a lock nor an unset
  // PIN stops the SO.
  resetRetries(user);
}

// 2: label (32); 34: SO PIN length; 38: SO PIN.
void initToken(CommandContext& c) {
  if (!c.has(38)) return c.fail(kArgumentsBad);
  uint32_t len = c.u32(34);
  if (len > kMaxPinBytes || c.request.size() != 38 + len) return c.fail(kArgumentsBad);
  PinState& so = c.state.pins[kSecurityOfficer];
  std::string given = pinAt(c, 38, len);
  // A token in use demands its SO PIN, with wrong ones counted; otherwise the given PIN becomes
  // the SO PIN and has to fit the policy.
  if (c.state.initialized && so.set) {
    if (!usablePin(c, so)) return;
    if (given != so.pin) {
      wrongPin(so);
      return c.fail(kPinIncorrect);
    }
  } else {
    if (!pinLengthFits(so.policy, len)) return c.fail(kPinLenRange);
    so.pin = given;
    so.set = true;
  }
  resetRetries(so);
  // Nothing but the SO's retries has changed on the failure paths above; from here on no step
  // refuses, so label, user PIN, login and objects change together.
  std::copy(c.request.begin() + 2, c.request.begin() + 34, c.state.label.begin());
  PinState& user = c.state.pins[kUser];
  user.pin.clear();
  user.set = false;
  resetRetries(user);
  c.state.initialized = true;
  c.state.loggedInKind = -1;
  removeAllObjects(c.state);
}

// 2: user type; 6: level; 10: max failed logins; 14: min length; 18: max length. 0xFFFFFFFF keeps
// a value. User type 0 (an SO) sets the user PIN's policy, 2 the SO PIN's.
void setPinConstraints(CommandContext& c) {
  if (!c.enciphered) return c.fail(kUserNotLoggedIn);
  if (!c.has(22)) return c.fail(kArgumentsBad);
  uint32_t type = c.u32(2);
  int target;
  if (type == kSecurityOfficer)
    target = kUser;
  else if (type == kVendor2)
    target = kSecurityOfficer;
  else
    return c.fail(kUserTypeInvalid);
  if (c.state.loggedInKind != static_cast<int>(type)) return c.fail(kUserNotLoggedIn);

  constexpr uint32_t keep = 0xFFFFFFFFu;
  PinState& pin = c.state.pins[target];
  // Works on a copy, so a refused request leaves the policy whole. Keeping a maximum of 6 while
  // asking for a minimum of 8 fails the last test.
  PinPolicy p = pin.policy;
  if (c.u32(6) != keep) p.level = c.u32(6);
  if (c.u32(10) != keep) p.maxFailedLogins = c.u32(10);
  if (c.u32(14) != keep) p.minLength = c.u32(14);
  if (c.u32(18) != keep) p.maxLength = c.u32(18);
  if (p.level < 1 || p.level > 4 || p.maxFailedLogins < 1 || p.minLength < 3 || p.minLength > 32 ||
      p.maxLength < 3 || p.maxLength > 32 || p.maxLength < p.minLength)
    return c.fail(kArgumentsBad);
  // Read before the policy changes: a new policy must not reopen a locked PIN.
  bool locked = pin.set && pin.retriesLeft == 0;
  pin.policy = p;
  if (!locked) resetRetries(pin);
}

// 2: user type. Reply: min length, max length, max failed logins, level.
void getPinConstraints(CommandContext& c) {
  // Needs no proof, so a host can learn the limits before it asks for a PIN.
  if (!c.has(6)) return c.fail(kArgumentsBad);
  uint32_t type = c.u32(2);
  if (!validKind(type)) return c.fail(kUserTypeInvalid);
  const PinPolicy& p = c.state.pins[type].policy;
  c.putU32(p.minLength);
  c.putU32(p.maxLength);
  c.putU32(p.maxFailedLogins);
  c.putU32(p.level);
}

}  // namespace

void addPinCommands(CommandTable& t) {
  t.add(3, "PinChallenge", challenge);
  t.add(4, "PinAnswer", answer);
  t.add(18, "SetPin", setPin);
  t.add(27, "InitPIN", initPin);
  t.add(20, "InitToken", initToken);
  // Below this firmware, Token::process answers kFunctionNotSupported, as for an unknown command.
  t.add(239, "SetPinConstraints", setPinConstraints,
        [](const TokenState& s) { return firmwareAtLeast(s, 3, 87); });
  t.add(238, "GetPinConstraints", getPinConstraints,
        [](const TokenState& s) { return firmwareAtLeast(s, 3, 91); });
}

}  // namespace tovsim
