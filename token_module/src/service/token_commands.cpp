/*
 * Turns calls on a slot into numbered token commands: a Request is sent through an Exchange, the
 * reply's length and status are checked, and the payload is copied out from offset 5, after the
 * 5-byte head. The work runs inside runCommand, and the number given to fail tells which check of
 * that command failed. Version, serial and label are kept in the slot table under serviceLock, and
 * the firmware predicates and putOwnerField build on that cached version. The PIN proof agrees a
 * session key with the token and stores it both in the link key record and in the slot, while
 * initialising the token makes the record forget it. Both hold TokenExchangeHold across the
 * exchange and the change of the record, so that the two cannot drift apart.
 */
#include "token_commands.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "command_frame.h"
#include "exchange.h"
#include "pki/rsa.h"
#include "service_log.h"
#include "slot_table.h"
#include "wire.h"

namespace tovelin {
namespace {

// Guards the slot table and the link key record, not the exchange: a command for a slot out of
// range is still sent, and only the storing of its results is left out.
bool validSlot(int slot) { return slot >= 0 && slot < kSlotCount; }

// The three cached reads: cache[0] != 0 marks a valid cache.
template <size_t N>
Rv cachedRead(const char* name, int slot, uint8_t command_, int timeoutMs, uint8_t (SlotEntry::*cache)[N],
              uint8_t* out) {
  return runCommand(name, [&]() -> Step {
    // The lock is dropped before the exchange, so a slow token does not keep other threads from
    // the slot table. Two threads may therefore both find the cache empty, both ask the token and
    // both store the answer.
    bool valid = false;
    if (validSlot(slot)) {
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      valid = (slotEntry(slot).*cache)[0] != 0;
    }
    uint8_t fresh[N];
    if (!valid) {
      Exchange x;
      Rv rc = x.run(Request(0, command_), 0, slot, timeoutMs);
      if (rc.failed()) return fail(1, rc);
      if (x.status().failed()) return fail(2, x.status());
      // The reply must be the head plus exactly N bytes: 9 for the version, 21 for the serial, 37
      // for the label. A shorter one would leave part of the cache entry unset.
      if (x.length() != static_cast<int32_t>(5 + N)) return fail(3, rv::ReplyNotExpected);
      std::memcpy(fresh, x.at(5), N);
      // Without a table entry the fresh bytes go straight to the caller, and the next call asks
      // the token again. A value whose first byte is 0 is also asked for each time, since that
      // byte marks the entry as empty.
      if (!validSlot(slot)) {
        std::memcpy(out, fresh, N);
        return done();
      }
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      std::memcpy(slotEntry(slot).*cache, fresh, N);
    }
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    std::memcpy(out, slotEntry(slot).*cache, N);
    return done();
  });
}

// Commands whose reply is exactly the 5-byte head, checked before the status.
Step headOnly(const Request& r, int flag, int slot) {
  Exchange x;
  Rv rc = x.run(r, flag, slot, kDefaultTimeoutMs);
  if (rc.failed()) return fail(1, rc);
  // A failed reply of another length is reported as ReplyLength, and the token's own status is
  // then lost to the caller.
  if (x.length() != 5) return fail(2, rv::ReplyLength);
  if (x.status().failed()) return fail(3, x.status());
  return done();
}

// Commands that only report a status.
Step statusOnly(const Request& r, int slot) {
  Exchange x;
  Rv rc = x.run(r, 0, slot, kDefaultTimeoutMs);
  if (rc.failed()) return fail(1, rc);
  if (x.status().failed()) return fail(2, x.status());
  return done();
}

// The reply carries a 4-byte little-endian count at offset 5 and that many bytes from offset 9. On
// entry dataLength holds the room in data, on success the count copied.
Rv recover(const char* name, uint8_t code, int slot, uint32_t recoveryCode, uint8_t* data,
           uint32_t* dataLength) {
  return runCommand(name, [&]() -> Step {
    Exchange x;
    Rv rc = x.run(Request(0, code).u32(recoveryCode), 0, slot, kDefaultTimeoutMs);
    if (rc.failed()) return fail(1, rc);
    if (x.status().failed()) return fail(2, x.status());
    if (x.length() < 9) return fail(3, rv::RecoveryReplyShort);
    uint32_t n = getLE32(x.at(5));
    // The sum is taken in 64 bits because n comes from the token: with n = 0xFFFFFFFF a 32-bit sum
    // would wrap to 8 and pass. With n = 16 the reply needs at least 25 bytes.
    if (static_cast<uint64_t>(x.length()) < 9ull + n) return fail(4, rv::ReplyNotExpected);
    // The needed size is handed back so that the caller can allocate it, but the command has
    // already been sent by now and a second call sends it again. A null data is accepted when
    // there is nothing to copy.
    if (!dataLength || (n > 0 && !data) || n > *dataLength) {
      if (dataLength) *dataLength = n;
      return fail(5, rv::BufferTooSmall);
    }
    if (n) std::memcpy(data, x.at(9), n);
    *dataLength = n;
    return done();
  });
}

struct Version {
  int major = 0, minor = 0;
  // Major and minor are compared as whole numbers, not as decimals: 3.9 is older than 3.76, and
  // 3.109 is newer than 3.93.
  bool operator<(const Version& o) const { return major != o.major ? major < o.major : minor < o.minor; }
  bool operator==(const Version& o) const { return major == o.major && minor == o.minor; }
  bool operator<=(const Version& o) const { return *this < o || *this == o; }
  bool operator>=(const Version& o) const { return !(*this < o); }
};

// A version that cannot be read becomes 0.0. The "or older" predicates then answer true and the
// "above" and "at least" ones false, so an unreachable token is treated as an old one.
Version firmwareOf(int slot) {
  uint8_t fw[2], hw[2];
  if (s_GetTokenVersion(slot, fw, hw).failed()) return {};
  return {fw[0], fw[1]};
}

// Label or serial without trailing spaces, terminated, widened.
void widenTrimmed(const uint8_t* src, size_t n, wchar_t* out) {
  // The array is zeroed and one longer than the longest field, so the text is terminated for n up
  // to 32. The caller's out needs room for n + 1 characters.
  char text[33] = {};
  std::memcpy(text, src, n);
  // Only spaces at the end go: "MY KEY  " becomes "MY KEY", and a field of nothing but spaces
  // becomes the empty string, which describeToken relies on.
  for (size_t i = n; i > 0 && text[i - 1] == ' '; --i) text[i - 1] = '\0';
  size_t w = std::mbstowcs(out, text, n);
  if (w == static_cast<size_t>(-1)) {
    // Not valid in the current locale: take the bytes as they are.
    for (w = 0; w < n && text[w]; ++w) out[w] = static_cast<unsigned char>(text[w]);
  }
  // mbstowcs writes no terminator when it fills all n places, and the fallback loop never writes
  // one.
  out[w < n ? w : n] = L'\0';
}

}  // namespace

// ---- token information

Rv s_GetTokenVersion(int slot, uint8_t firmwareVersion[2], uint8_t hardwareVersion[2]) {
  uint8_t v[4];
  Rv rc = cachedRead("s_GetTokenVersion", slot, 21, kDefaultTimeoutMs, &SlotEntry::cachedVersion, v);
  if (rc.failed()) return rc;
  firmwareVersion[0] = v[0];
  firmwareVersion[1] = v[1];
  hardwareVersion[0] = v[2];
  hardwareVersion[1] = v[3];
  return rv::Ok;
}

Rv s_GetTokenSerialNumber(int slot, uint8_t serial[16]) {
  return cachedRead("s_GetTokenSerialNumber", slot, 1, 3000, &SlotEntry::cachedSerial, serial);
}

Rv s_GetTokenLabel(int slot, uint8_t label[32]) {
  return cachedRead("s_GetTokenLabel", slot, 2, 3000, &SlotEntry::cachedLabel, label);
}

Rv s_GetTokenFlags(int slot, uint32_t* flags) {
  return runCommand("s_GetTokenFlags", [&]() -> Step {
    Exchange x;
    Rv rc = x.run(Request(0, 31), 0, slot, kDefaultTimeoutMs);
    if (rc.failed()) return fail(1, rc);
    if (x.status().failed()) return fail(2, x.status());
    if (x.length() != 9) return fail(3, rv::ReplyNotExpected);
    *flags = getLE32(x.at(5));
    return done();
  });
}

Rv s_GetTokenAttrs(int slot, uint32_t* totalMemory, uint32_t* freeMemory, uint32_t* minPinLength,
                   uint32_t* maxPinLength) {
  return runCommand("s_GetTokenAttrs", [&]() -> Step {
    Exchange x;
    Rv rc = x.run(Request(0, 32), 0, slot, kDefaultTimeoutMs);
    if (rc.failed()) return fail(1, rc);
    if (x.status().failed()) return fail(2, x.status());
    if (x.length() != 21) return fail(3, rv::ReplyNotExpected);
    if (totalMemory) *totalMemory = getLE32(x.at(5));
    if (freeMemory) *freeMemory = getLE32(x.at(9));
    // The reply gives the maximum PIN length before the minimum, the reverse of the parameter
    // order. Values the caller does not want may be null.
    if (maxPinLength) *maxPinLength = getLE32(x.at(13));
    if (minPinLength) *minPinLength = getLE32(x.at(17));
    return done();
  });
}

// ---- PIN proof

Rv s_IsPinCorrect(int slot, int userType, const uint8_t* pin, uint32_t pinLength, int* pinCorrect) {
  return runCommand("s_IsPinCorrect", [&]() -> Step {
    *pinCorrect = 0;
    // The proof replaces the token's link key: no other process's enciphered request may reach the
    // token between the new key and its record.
    TokenExchangeHold hold(slot);
    // Reports the stages 1 to 4 of the proof to a hook, if one is set; the calls mark the points
    // between which the token's key and the record may differ.
    auto step = [](int n) {
      if (auto hook = pinProofStepHook.load()) hook(n);
    };
    // A wrong answer to a lenient challenge earns a fresh one, a bounded number of times.
    constexpr int kMaxRestarts = 3;
    // Each round runs the whole proof anew with a new challenge. With three restarts allowed, at
    // most four answers are sent in one call.
    for (int restarts = 0;; ++restarts) {
      Exchange challenge;
      Rv rc = challenge.run(Request(0, 3).u8(static_cast<uint8_t>(userType)), 0, slot, kDefaultTimeoutMs);
      if (rc.failed()) return fail(1, rc);
      Rv st = challenge.status();
      // LenientChallenge counts as a failed status but still comes with a usable challenge, so it
      // must be let through here. The 13 bytes checked below are the head and 8 challenge bytes.
      if (st.failed() && st != rv::LenientChallenge) return fail(2, st);
      const bool lenient = st == rv::LenientChallenge;
      if (challenge.length() != 13) return fail(3, rv::ReplyNotExpected);

      PKI_Hash md5;
      if (md5.init(0) != 0) return fail(4, rv::Md5Start);
      PKI_Buf pinBuf, digest;
      // An empty or null PIN leaves the buffer unallocated, and the digest is then taken over no
      // bytes. The attempt still goes to the token, which decides.
      if (pinLength > 0 && pin) {
        if (pinBuf.allocate(static_cast<int>(pinLength)) != 0) throw std::bad_alloc();
        std::memcpy(pinBuf.start, pin, pinLength);
      }
      int hashed = PKI_Hash::hash(&pinBuf, &digest, 0);
      // The PIN copy is wiped before the result is looked at, so that the failure path does not
      // leave it in memory either.
      wipe(pinBuf);
      if (hashed != 0 || digest.len != kRc5KeyBytes) {
        wipe(digest);
        return fail(5, rv::Md5Digest);
      }
      // The PIN's digest is the key that enciphers the answer and deciphers the token's reply. It
      // is used for this proof only and carries -1 where the session key's schedule takes the user
      // type.
      const KeySchedule temporary(digest.start, -1);
      wipe(digest);

      uint8_t answer[8];
      rc5StreamCrypt(temporary.words, challenge.at(5), answer, 8);
      step(1);
      // From the answer on, until the record names the new key, nobody knows which key the token
      // holds: a prover that dies meanwhile leaves the record saying so.
      std::optional<LinkKeyRecord::Snapshot> before;
      if (validSlot(slot)) {
        // The snapshot must be taken before beginProof changes the record, as it is what gets
        // written back when the token refuses the answer.
        before = hold.lockObjects().linkKey.read();
        hold.lockObjects().linkKey.beginProof();
      }
      step(2);
      Exchange response;
      rc = response.run(Request(0, 4).raw(answer, sizeof answer), 0, slot, kDefaultTimeoutMs);
      OPENSSL_cleanse(answer, sizeof answer);
      if (rc.failed()) return fail(6, rc);  // the record says nobody knows the token's key
      st = response.status();
      if (st.failed()) {
        // Written back before the retry too, so that the next round's snapshot again shows the old
        // key and not a proof under way.
        if (before) hold.lockObjects().linkKey.write(*before);  // the token kept its key
        // Only PinIncorrect after a lenient challenge is tried again; any other refusal, or the
        // fourth wrong answer, ends the call with the token's status.
        if (lenient && st == rv::PinIncorrect && restarts < kMaxRestarts) continue;
        return fail(7, st);
      }
      // The token has accepted the answer, but its new key cannot be read from a reply of the
      // wrong size. The record therefore stays as beginProof left it; the old key must not be
      // restored here.
      if (response.length() != 21) return fail(8, rv::PinProofReply);
      step(3);
      uint8_t sessionKey[kRc5KeyBytes];
      // Wipes the plain session key on each way out of the block, including an exception thrown
      // while the key schedule is allocated.
      struct Wipe {
        uint8_t* key;
        ~Wipe() { secureWipe(key, kRc5KeyBytes); }
      } wipeKey{sessionKey};
      rc5StreamCrypt(temporary.words, response.at(5), sessionKey, kRc5KeyBytes);
      // The record, shared with other processes, and this process's slot get the same key while
      // the hold still lasts. For a slot out of range the PIN is reported correct but no key is
      // kept.
      if (validSlot(slot)) {
        hold.lockObjects().linkKey.holdLogin();
        hold.lockObjects().linkKey.set(userType, sessionKey);
        setSlotSessionKey(slot, std::make_shared<const KeySchedule>(sessionKey, userType));
      }
      step(4);
      *pinCorrect = 1;
      return done();
    }
  });
}

Rv s_SetPin(int slot, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin, uint32_t newLength,
            int userType, int flag) {
  return runCommand("s_SetPin", [&]() -> Step {
    Request r(static_cast<uint8_t>(flag), 18);
    // Both lengths come before both PINs, which follow each other without a separator. Old and new
    // PINs of 4 and 6 bytes give 1 + 4 + 4 + 10 = 19 bytes of parameters.
    r.u8(static_cast<uint8_t>(userType))
        .u32(oldLength)
        .u32(newLength)
        .raw(oldPin, oldLength)
        .raw(newPin, newLength);
    return headOnly(r, flag, slot);
  });
}

Rv s_InitPIN(int slot, const uint8_t* pin, uint32_t pinLength, int flag) {
  return runCommand("s_InitPIN", [&]() -> Step {
    Request r(static_cast<uint8_t>(flag), 27);
    r.u32(pinLength).raw(pin, pinLength);
    return headOnly(r, flag, slot);
  });
}

Rv s_InitToken(int slot, const uint8_t* soPin, uint32_t soPinLength, const uint8_t label[32], int flag) {
  return runCommand("s_InitToken", [&]() -> Step {
    Request r(static_cast<uint8_t>(flag), 20);
    r.raw(label, 32).u32(soPinLength).raw(soPin, soPinLength);
    // The initialised token knows no login: the logins of this user's other processes end with it.
    TokenExchangeHold hold(slot);
    Step step = headOnly(r, flag, slot);
    // Only a successful initialisation ends the logins and drops the label. Zeroing its first byte
    // is enough to make the next s_GetTokenLabel ask the token; the cached version and serial
    // stay.
    if (step.rv.ok() && validSlot(slot)) {
      hold.lockObjects().linkKey.forget();
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      slotEntry(slot).cachedLabel[0] = 0;
    }
    return step;
  });
}

Rv s_SetPinConstraints(int slot, int userType, int32_t level, int32_t maxFailedLogins, int32_t minLength,
                       int32_t maxLength) {
  return runCommand("s_SetPinConstraints", [&]() -> Step {
    Request r(1, 239);
    // Negative values travel as their 32-bit two's complement, so -1 is sent as FF FF FF FF.
    r.u32(static_cast<uint32_t>(userType))
        .u32(static_cast<uint32_t>(level))
        .u32(static_cast<uint32_t>(maxFailedLogins))
        .u32(static_cast<uint32_t>(minLength))
        .u32(static_cast<uint32_t>(maxLength));
    return headOnly(r, 1, slot);
  });
}

Rv s_GetPinConstraints(int slot, int userType, uint32_t* level, uint32_t* maxFailedLogins,
                       uint32_t* minLength, uint32_t* maxLength, int flag) {
  return runCommand("s_GetPinConstraints", [&]() -> Step {
    Exchange x;
    Rv rc = x.run(Request(static_cast<uint8_t>(flag), 238).u32(static_cast<uint32_t>(userType)), flag, slot,
                  kDefaultTimeoutMs);
    if (rc.failed()) return fail(1, rc);
    if (x.length() != 21) return fail(2, rv::ReplyLength);
    if (x.status().failed()) return fail(3, x.status());
    // The reply's order is minimum, maximum, failed logins, level, unlike the order in which
    // s_SetPinConstraints sends them.
    if (minLength) *minLength = getLE32(x.at(5));
    if (maxLength) *maxLength = getLE32(x.at(9));
    if (maxFailedLogins) *maxFailedLogins = getLE32(x.at(13));
    if (level) *level = getLE32(x.at(17));
    return done();
  });
}

// ---- maintenance

Rv s_RecoverLockFirmware(int slot, uint32_t code, uint8_t* data, uint32_t* dataLength) {
  return recover("s_RecoverLockFirmware", 254, slot, code, data, dataLength);
}

Rv s_RecoverSelftestFail(int slot, uint32_t code, uint8_t* data, uint32_t* dataLength) {
  return recover("s_RecoverSelftestFail", 253, slot, code, data, dataLength);
}

Rv s_RecoverLockedSOPIN(int slot, uint32_t code) {
  return runCommand("s_RecoverLockedSOPIN",
                    [&]() -> Step { return statusOnly(Request(0, 252).u32(code), slot); });
}

Rv s_SetFIPSMode(int slot, uint32_t mode) {
  return runCommand("s_SetFIPSMode", [&]() -> Step { return statusOnly(Request(0, 240).u32(mode), slot); });
}

Rv s_SetFlashState(int slot, uint32_t word, uint32_t state) {
  return runCommand("s_SetFlashState",
                    [&]() -> Step { return headOnly(Request(1, 249).u32(word).u32(state), 1, slot); });
}

Rv s_SeedRandom(int slot, const uint8_t* seed, uint32_t seedLength, int flag) {
  return runCommand("s_SeedRandom", [&]() -> Step {
    Request r(static_cast<uint8_t>(flag), 25);
    r.raw(seed, seedLength);
    return headOnly(r, flag, slot);
  });
}

Rv s_GenerateRandom(int slot, uint8_t* data, uint32_t n, int flag) {
  return runCommand("s_GenerateRandom", [&]() -> Step {
    Exchange x;
    Rv rc = x.run(Request(static_cast<uint8_t>(flag), 26).u32(n), flag, slot, kDefaultTimeoutMs);
    if (rc.failed()) return fail(1, rc);
    if (x.status().failed()) return fail(2, x.status());
    // The token must return exactly the number of bytes asked for, 37 in all for n = 32; on any
    // other length data is left untouched.
    if (static_cast<uint64_t>(x.length()) != 5ull + n) return fail(3, rv::ReplyLength);
    if (n) std::memcpy(data, x.at(5), n);
    return done();
  });
}

Rv s_IOTest(int slot, const uint8_t block16[16], uint8_t* data, uint32_t* dataLength, uint8_t blockIndex,
            uint8_t type, uint8_t byteArg, uint32_t wordArg) {
  return runCommand("s_IOTest", [&]() -> Step {
    const bool write = type == 1, read = type == 2;
    // Checked before anything is sent, so a caller can learn the block size without the token
    // acting. Types other than 1 and 2 move no block and need no buffer.
    if ((write || read) && (!data || !dataLength || *dataLength < kIoTestBlock)) {
      if (dataLength) *dataLength = kIoTestBlock;
      return fail(5, rv::BufferTooSmall);
    }
    Request r(0, 247);
    r.raw(block16, 16).u8(type).u8(blockIndex).u8(byteArg).u32(wordArg);
    if (write) r.raw(data, kIoTestBlock);
    Exchange x;
    Rv rc = x.run(r, 0, slot, kDefaultTimeoutMs);
    if (rc.failed()) return fail(1, rc);
    if (x.length() < 5) return fail(2, rv::ReplyLength);
    if (x.status().failed()) return fail(3, x.status());
    if (read) {
      if (x.length() < static_cast<int32_t>(5 + kIoTestBlock)) return fail(4, rv::ReplyNotExpected);
      std::memcpy(data, x.at(5), kIoTestBlock);
      *dataLength = kIoTestBlock;
    }
    return done();
  });
}

Rv autoDeleteSessionObjs(int slot, uint32_t processId, uint8_t sessionByte) {
  return runCommand("autoDeleteSessionObjs", [&]() -> Step {
    Request r(0, 71);
    // The low 24 bits of the process id and then the session byte, the same four bytes
    // putOwnerField writes for firmware with session ids.
    r.u8(static_cast<uint8_t>(processId))
        .u8(static_cast<uint8_t>(processId >> 8))
        .u8(static_cast<uint8_t>(processId >> 16));
    r.u8(sessionByte);
    Exchange x;
    // Waits only 50 ms, and the token's status is not looked at: success means that the exchange
    // itself worked.
    Rv rc = x.run(r, 0, slot, 50);
    if (rc.failed()) return fail(1, rc);
    return done();
  });
}

Rv s_testPassed(int slot) {
  return runCommand("s_testPassed", [&]() -> Step {
    Exchange x;
    // The request is the single byte 5, without the head a Request would build, so it goes through
    // transfer directly. Here too only the exchange's own result counts.
    PKI_Buf& req = x.request;
    if (req.allocate(1) != 0) throw std::bad_alloc();
    req.start[0] = 5;
    Rv rc = transfer(req, x.reply, 0, slot, 50);
    if (rc.failed()) return fail(1, rc);
    return done();
  });
}

// ---- firmware predicates

bool isFirmware_2_54_OrOlder(int slot) { return firmwareOf(slot) <= Version{2, 54}; }
// "Above" is written as at least the next minor version, so 3.77 passes, 3.76 does not, and any
// 4.x or later does.
bool isFirmwareAbove_3_76(int slot) { return firmwareOf(slot) >= Version{3, 77}; }
bool isFirmwareAbove_3_80(int slot) { return firmwareOf(slot) >= Version{3, 81}; }
bool isFirmwareAtLeast_3_87(int slot) { return firmwareOf(slot) >= Version{3, 87}; }
bool isFirmwareAbove_3_90(int slot) { return firmwareOf(slot) >= Version{3, 91}; }
bool isFirmwareAtLeast_3_93(int slot) { return firmwareOf(slot) >= Version{3, 93}; }
bool isFirmware_3_52_OrOlder(int slot) { return firmwareOf(slot) <= Version{3, 52}; }
bool isFirmware_3_12(int slot) { return firmwareOf(slot) == Version{3, 12}; }
bool isFirmwareMajorAbove_4(int slot) { return firmwareOf(slot).major >= 5; }

bool firmwareHasSessionId(uint8_t major, uint8_t minor) {
  // Not one threshold: 4.0 has the session id but 5.20 does not, so this cannot be replaced by a
  // single version comparison.
  return (major == 3 && minor >= 109) || major == 4 || (major == 5 && minor >= 109) || major >= 6;
}

bool isFirmwareWithSessionId(int slot) {
  Version v = firmwareOf(slot);
  return firmwareHasSessionId(static_cast<uint8_t>(v.major), static_cast<uint8_t>(v.minor));
}

void putOwnerField(uint8_t out[4], int slot, uint32_t processId, uint32_t sessionHandle) {
  // For process 0x00012345 and session handle 7 the field is 45 23 01 07 with session ids and 45
  // 23 01 00 without. With them, bits of the process id above 24 and of the handle above 8 are
  // lost.
  if (isFirmwareWithSessionId(slot)) {
    out[0] = static_cast<uint8_t>(processId);
    out[1] = static_cast<uint8_t>(processId >> 8);
    out[2] = static_cast<uint8_t>(processId >> 16);
    out[3] = static_cast<uint8_t>(sessionHandle);
  } else {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(processId >> (8 * i));
  }
}

// ---- arrival description

Rv describeToken(int slot, wchar_t* text) {
  uint8_t label[32];
  Rv rc = s_GetTokenLabel(slot, label);
  if (rc.failed()) return rc;
  wchar_t wide[33];
  widenTrimmed(label, sizeof label, wide);
  // A blank label, or one starting with a zero byte, says nothing to the user, so the serial
  // number is used instead. The text is written only on success and needs room for
  // kDescribeTokenChars characters.
  if (wide[0] != L'\0') {
    std::swprintf(text, kDescribeTokenChars, L"with label \"%ls\"", wide);
    return rv::Ok;
  }
  uint8_t serial[16];
  rc = s_GetTokenSerialNumber(slot, serial);
  if (rc.failed()) return rc;
  widenTrimmed(serial, sizeof serial, wide);
  std::swprintf(text, kDescribeTokenChars, L"with serial number %ls", wide);
  return rv::Ok;
}

}  // namespace tovelin
