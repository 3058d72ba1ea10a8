#include "token_commands.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "exchange.h"
#include "pki/rsa.h"
#include "service_log.h"
#include "slot_table.h"
#include "wire.h"

namespace tovelin {
namespace {

// Request bytes; wiped on leaving since many carry PINs.
class Request {
 public:
  Request(uint8_t flag, uint8_t command) : bytes_{flag, command} {}
  ~Request() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request& u8(uint8_t v) {
    room(1);
    bytes_.push_back(v);
    return *this;
  }
  Request& u32(uint32_t v) {
    room(4);
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Request& raw(const uint8_t* p, size_t n) {
    room(n);
    if (n) bytes_.insert(bytes_.end(), p, p + n);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  // Grows the storage itself so that no outgrown copy of a PIN is freed unwiped.
  void room(size_t n) {
    if (bytes_.size() + n <= bytes_.capacity()) return;
    std::vector<uint8_t> bigger;
    bigger.reserve(std::max<size_t>(2 * bytes_.capacity(), bytes_.size() + n));
    bigger.assign(bytes_.begin(), bytes_.end());
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
    bytes_.swap(bigger);
  }
  std::vector<uint8_t> bytes_;
};

void wipe(PKI_Buf& b) {
  if (b.alloc && b.len > 0) OPENSSL_cleanse(b.start, static_cast<size_t>(b.len));
}

// One exchange's buffers, wiped when done.
struct Exchange {
  PKI_Buf request, reply;
  ~Exchange() {
    wipe(request);
    wipe(reply);
  }
  int run(const Request& r, int flag, int slot, int timeoutMs) {
    const auto& bytes = r.bytes();
    if (request.allocate(static_cast<int>(bytes.size())) != 0) throw std::bad_alloc();
    std::memcpy(request.start, bytes.data(), bytes.size());
    return transfer(request, reply, flag, slot, timeoutMs);
  }
  uint32_t status() const { return getLE32(reply.start + 1); }
  int32_t length() const { return reply.len; }
  const uint8_t* at(int offset) const { return reply.start + offset; }
};

// Runs a command body with the entry and exit log lines; nothing escapes it as an exception.
template <class Body>
int command(const char* name, Body&& body) {
  TLOG_INFO("%s", name);
  int exitId = 0;
  int rc;
  try {
    rc = body(exitId);
  } catch (int) {
    // The owner block of the device could not be had.
    exitId = exitId ? exitId : 1;
    rc = kRvDeviceError;
  } catch (const std::bad_alloc&) {
    exitId = exitId ? exitId : 1;
    rc = kRvHostMemory;
  } catch (...) {
    exitId = exitId ? exitId : 1;
    rc = kRvGeneralError;
  }
  logExit(name, exitId);
  return rc;
}

#define FAIL(id, rc) \
  do {               \
    exitId = (id);   \
    return (rc);     \
  } while (0)

bool validSlot(int slot) { return slot >= 0 && slot < kSlotCount; }

// The three cached reads: cache[0] != 0 marks a valid cache.
template <size_t N>
int cachedRead(const char* name, int slot, uint8_t command_, int timeoutMs, uint8_t (SlotEntry::*cache)[N],
               uint8_t* out) {
  return command(name, [&](int& exitId) -> int {
    bool valid = false;
    if (validSlot(slot)) {
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      valid = (slotEntry(slot).*cache)[0] != 0;
    }
    uint8_t fresh[N];
    if (!valid) {
      Exchange x;
      int rc = x.run(Request(0, command_), 0, slot, timeoutMs);
      if (rc) FAIL(1, rc);
      if (x.status()) FAIL(2, static_cast<int>(x.status()));
      if (x.length() != static_cast<int32_t>(5 + N)) FAIL(3, kErrReplyNotExpected);
      std::memcpy(fresh, x.at(5), N);
      if (!validSlot(slot)) {
        std::memcpy(out, fresh, N);
        return 0;
      }
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      std::memcpy(slotEntry(slot).*cache, fresh, N);
    }
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    std::memcpy(out, slotEntry(slot).*cache, N);
    return 0;
  });
}

// Commands whose reply is exactly the 5-byte head, checked before the status.
int headOnly(int& exitId, const Request& r, int flag, int slot) {
  Exchange x;
  int rc = x.run(r, flag, slot, kDefaultTimeoutMs);
  if (rc) FAIL(1, rc);
  if (x.length() != 5) FAIL(2, kErrReplyLength);
  if (x.status()) FAIL(3, static_cast<int>(x.status()));
  return 0;
}

// Commands that only report a status.
int statusOnly(int& exitId, const Request& r, int slot) {
  Exchange x;
  int rc = x.run(r, 0, slot, kDefaultTimeoutMs);
  if (rc) FAIL(1, rc);
  if (x.status()) FAIL(2, static_cast<int>(x.status()));
  return 0;
}

int recover(const char* name, uint8_t code, int slot, uint32_t recoveryCode, uint8_t* data,
            uint32_t* dataLength) {
  return command(name, [&](int& exitId) -> int {
    Exchange x;
    int rc = x.run(Request(0, code).u32(recoveryCode), 0, slot, kDefaultTimeoutMs);
    if (rc) FAIL(1, rc);
    if (x.status()) FAIL(2, static_cast<int>(x.status()));
    if (x.length() < 9) FAIL(3, kErrRecoveryShort);
    uint32_t n = getLE32(x.at(5));
    if (static_cast<uint64_t>(x.length()) < 9ull + n) FAIL(4, kErrReplyNotExpected);
    if (!dataLength || (n > 0 && !data) || n > *dataLength) {
      if (dataLength) *dataLength = n;
      FAIL(5, kRvBufferTooSmall);
    }
    if (n) std::memcpy(data, x.at(9), n);
    *dataLength = n;
    return 0;
  });
}

struct Version {
  int major = 0, minor = 0;
  bool operator<(const Version& o) const { return major != o.major ? major < o.major : minor < o.minor; }
  bool operator==(const Version& o) const { return major == o.major && minor == o.minor; }
  bool operator<=(const Version& o) const { return *this < o || *this == o; }
  bool operator>=(const Version& o) const { return !(*this < o); }
};

Version firmwareOf(int slot) {
  uint8_t fw[2], hw[2];
  if (s_GetTokenVersion(slot, fw, hw) != 0) return {};
  return {fw[0], fw[1]};
}

// Label or serial without trailing spaces, terminated, widened.
void widenTrimmed(const uint8_t* src, size_t n, wchar_t* out) {
  char text[33] = {};
  std::memcpy(text, src, n);
  for (size_t i = n; i > 0 && text[i - 1] == ' '; --i) text[i - 1] = '\0';
  size_t w = std::mbstowcs(out, text, n);
  if (w == static_cast<size_t>(-1)) {
    // Not valid in the current locale: take the bytes as they are.
    for (w = 0; w < n && text[w]; ++w) out[w] = static_cast<unsigned char>(text[w]);
  }
  out[w < n ? w : n] = L'\0';
}

}  // namespace

// ---- token information

int s_GetTokenVersion(int slot, uint8_t firmwareVersion[2], uint8_t hardwareVersion[2]) {
  uint8_t v[4];
  int rc = cachedRead("s_GetTokenVersion", slot, 21, kDefaultTimeoutMs, &SlotEntry::cachedVersion, v);
  if (rc) return rc;
  firmwareVersion[0] = v[0];
  firmwareVersion[1] = v[1];
  hardwareVersion[0] = v[2];
  hardwareVersion[1] = v[3];
  return 0;
}

int s_GetTokenSerialNumber(int slot, uint8_t serial[16]) {
  return cachedRead("s_GetTokenSerialNumber", slot, 1, 3000, &SlotEntry::cachedSerial, serial);
}

int s_GetTokenLabel(int slot, uint8_t label[32]) {
  return cachedRead("s_GetTokenLabel", slot, 2, 3000, &SlotEntry::cachedLabel, label);
}

int s_GetTokenFlags(int slot, uint32_t* flags) {
  return command("s_GetTokenFlags", [&](int& exitId) -> int {
    Exchange x;
    int rc = x.run(Request(0, 31), 0, slot, kDefaultTimeoutMs);
    if (rc) FAIL(1, rc);
    if (x.status()) FAIL(2, static_cast<int>(x.status()));
    if (x.length() != 9) FAIL(3, kErrReplyNotExpected);
    *flags = getLE32(x.at(5));
    return 0;
  });
}

int s_GetTokenAttrs(int slot, uint32_t* totalMemory, uint32_t* freeMemory, uint32_t* minPinLength,
                    uint32_t* maxPinLength) {
  return command("s_GetTokenAttrs", [&](int& exitId) -> int {
    Exchange x;
    int rc = x.run(Request(0, 32), 0, slot, kDefaultTimeoutMs);
    if (rc) FAIL(1, rc);
    if (x.status()) FAIL(2, static_cast<int>(x.status()));
    if (x.length() != 21) FAIL(3, kErrReplyNotExpected);
    if (totalMemory) *totalMemory = getLE32(x.at(5));
    if (freeMemory) *freeMemory = getLE32(x.at(9));
    if (maxPinLength) *maxPinLength = getLE32(x.at(13));
    if (minPinLength) *minPinLength = getLE32(x.at(17));
    return 0;
  });
}

// ---- PIN proof

int s_IsPinCorrect(int slot, int userType, const uint8_t* pin, uint32_t pinLength, int* pinCorrect) {
  return command("s_IsPinCorrect", [&](int& exitId) -> int {
    *pinCorrect = 0;
    // A wrong answer to a lenient challenge earns a fresh one, a bounded number of times.
    constexpr int kMaxRestarts = 3;
    for (int restarts = 0;; ++restarts) {
      Exchange challenge;
      int rc = challenge.run(Request(0, 3).u8(static_cast<uint8_t>(userType)), 0, slot, kDefaultTimeoutMs);
      if (rc) FAIL(1, rc);
      uint32_t st = challenge.status();
      if (st != 0 && st != kStatusLenientChallenge) FAIL(2, static_cast<int>(st));
      const bool lenient = st == kStatusLenientChallenge;
      if (challenge.length() != 13) FAIL(3, kErrReplyNotExpected);

      PKI_Hash md5;
      if (md5.init(0) != 0) FAIL(4, kErrMd5Start);
      PKI_Buf pinBuf, digest;
      if (pinLength > 0 && pin) {
        if (pinBuf.allocate(static_cast<int>(pinLength)) != 0) throw std::bad_alloc();
        std::memcpy(pinBuf.start, pin, pinLength);
      }
      int hashed = PKI_Hash::hash(&pinBuf, &digest, 0);
      wipe(pinBuf);
      if (hashed != 0 || digest.len != kRc5KeyBytes) {
        wipe(digest);
        FAIL(5, kErrMd5Digest);
      }
      KeySchedule temporary;
      rc5SetupKey(temporary.words, digest.start);
      wipe(digest);

      uint8_t answer[8];
      rc5StreamCrypt(temporary.words, challenge.at(5), answer, 8);
      Exchange response;
      rc = response.run(Request(0, 4).raw(answer, sizeof answer), 0, slot, kDefaultTimeoutMs);
      OPENSSL_cleanse(answer, sizeof answer);
      if (rc) FAIL(6, rc);
      st = response.status();
      if (st != 0) {
        if (lenient && st == static_cast<uint32_t>(kPinIncorrect) && restarts < kMaxRestarts) continue;
        FAIL(7, static_cast<int>(st));
      }
      if (response.length() != 21) FAIL(8, kErrPinProofReply);
      uint8_t sessionKey[kRc5KeyBytes];
      rc5StreamCrypt(temporary.words, response.at(5), sessionKey, kRc5KeyBytes);
      auto schedule = std::make_shared<KeySchedule>();
      rc5SetupKey(schedule->words, sessionKey);
      secureWipe(sessionKey, sizeof sessionKey);
      if (validSlot(slot)) setSlotSessionKey(slot, std::move(schedule));
      *pinCorrect = 1;
      return 0;
    }
  });
}

int s_SetPin(int slot, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin, uint32_t newLength,
             int userType, int flag) {
  return command("s_SetPin", [&](int& exitId) -> int {
    Request r(static_cast<uint8_t>(flag), 18);
    r.u8(static_cast<uint8_t>(userType))
        .u32(oldLength)
        .u32(newLength)
        .raw(oldPin, oldLength)
        .raw(newPin, newLength);
    return headOnly(exitId, r, flag, slot);
  });
}

int s_InitPIN(int slot, const uint8_t* pin, uint32_t pinLength, int flag) {
  return command("s_InitPIN", [&](int& exitId) -> int {
    Request r(static_cast<uint8_t>(flag), 27);
    r.u32(pinLength).raw(pin, pinLength);
    return headOnly(exitId, r, flag, slot);
  });
}

int s_InitToken(int slot, const uint8_t* soPin, uint32_t soPinLength, const uint8_t label[32], int flag) {
  return command("s_InitToken", [&](int& exitId) -> int {
    Request r(static_cast<uint8_t>(flag), 20);
    r.raw(label, 32).u32(soPinLength).raw(soPin, soPinLength);
    int rc = headOnly(exitId, r, flag, slot);
    if (rc == 0 && validSlot(slot)) {
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      slotEntry(slot).cachedLabel[0] = 0;
    }
    return rc;
  });
}

int s_SetPinConstraints(int slot, int userType, int32_t level, int32_t maxFailedLogins, int32_t minLength,
                        int32_t maxLength) {
  return command("s_SetPinConstraints", [&](int& exitId) -> int {
    Request r(1, 239);
    r.u32(static_cast<uint32_t>(userType))
        .u32(static_cast<uint32_t>(level))
        .u32(static_cast<uint32_t>(maxFailedLogins))
        .u32(static_cast<uint32_t>(minLength))
        .u32(static_cast<uint32_t>(maxLength));
    return headOnly(exitId, r, 1, slot);
  });
}

int s_GetPinConstraints(int slot, int userType, uint32_t* level, uint32_t* maxFailedLogins,
                        uint32_t* minLength, uint32_t* maxLength, int flag) {
  return command("s_GetPinConstraints", [&](int& exitId) -> int {
    Exchange x;
    int rc = x.run(Request(static_cast<uint8_t>(flag), 238).u32(static_cast<uint32_t>(userType)), flag, slot,
                   kDefaultTimeoutMs);
    if (rc) FAIL(1, rc);
    if (x.length() != 21) FAIL(2, kErrReplyLength);
    if (x.status()) FAIL(3, static_cast<int>(x.status()));
    if (minLength) *minLength = getLE32(x.at(5));
    if (maxLength) *maxLength = getLE32(x.at(9));
    if (maxFailedLogins) *maxFailedLogins = getLE32(x.at(13));
    if (level) *level = getLE32(x.at(17));
    return 0;
  });
}

// ---- maintenance

int s_RecoverLockFirmware(int slot, uint32_t code, uint8_t* data, uint32_t* dataLength) {
  return recover("s_RecoverLockFirmware", 254, slot, code, data, dataLength);
}

int s_RecoverSelftestFail(int slot, uint32_t code, uint8_t* data, uint32_t* dataLength) {
  return recover("s_RecoverSelftestFail", 253, slot, code, data, dataLength);
}

int s_RecoverLockedSOPIN(int slot, uint32_t code) {
  return command("s_RecoverLockedSOPIN",
                 [&](int& exitId) -> int { return statusOnly(exitId, Request(0, 252).u32(code), slot); });
}

int s_SetFIPSMode(int slot, uint32_t mode) {
  return command("s_SetFIPSMode",
                 [&](int& exitId) -> int { return statusOnly(exitId, Request(0, 240).u32(mode), slot); });
}

int s_SetFlashState(int slot, uint32_t word, uint32_t state) {
  return command("s_SetFlashState", [&](int& exitId) -> int {
    return headOnly(exitId, Request(1, 249).u32(word).u32(state), 1, slot);
  });
}

int s_SeedRandom(int slot, const uint8_t* seed, uint32_t seedLength, int flag) {
  return command("s_SeedRandom", [&](int& exitId) -> int {
    Request r(static_cast<uint8_t>(flag), 25);
    r.raw(seed, seedLength);
    return headOnly(exitId, r, flag, slot);
  });
}

int s_GenerateRandom(int slot, uint8_t* data, uint32_t n, int flag) {
  return command("s_GenerateRandom", [&](int& exitId) -> int {
    Exchange x;
    int rc = x.run(Request(static_cast<uint8_t>(flag), 26).u32(n), flag, slot, kDefaultTimeoutMs);
    if (rc) FAIL(1, rc);
    if (x.status()) FAIL(2, static_cast<int>(x.status()));
    if (static_cast<uint64_t>(x.length()) != 5ull + n) FAIL(3, kErrReplyLength);
    if (n) std::memcpy(data, x.at(5), n);
    return 0;
  });
}

int s_IOTest(int slot, const uint8_t block16[16], uint8_t* data, uint32_t* dataLength, uint8_t blockIndex,
             uint8_t type, uint8_t byteArg, uint32_t wordArg) {
  return command("s_IOTest", [&](int& exitId) -> int {
    const bool write = type == 1, read = type == 2;
    if ((write || read) && (!data || !dataLength || *dataLength < kIoTestBlock)) {
      if (dataLength) *dataLength = kIoTestBlock;
      FAIL(5, kRvBufferTooSmall);
    }
    Request r(0, 247);
    r.raw(block16, 16).u8(type).u8(blockIndex).u8(byteArg).u32(wordArg);
    if (write) r.raw(data, kIoTestBlock);
    Exchange x;
    int rc = x.run(r, 0, slot, kDefaultTimeoutMs);
    if (rc) FAIL(1, rc);
    if (x.length() < 5) FAIL(2, kErrReplyLength);
    if (x.status()) FAIL(3, static_cast<int>(x.status()));
    if (read) {
      if (x.length() < static_cast<int32_t>(5 + kIoTestBlock)) FAIL(4, kErrReplyNotExpected);
      std::memcpy(data, x.at(5), kIoTestBlock);
      *dataLength = kIoTestBlock;
    }
    return 0;
  });
}

int autoDeleteSessionObjs(int slot, uint32_t processId, uint8_t sessionByte) {
  return command("autoDeleteSessionObjs", [&](int& exitId) -> int {
    Request r(0, 71);
    r.u8(static_cast<uint8_t>(processId))
        .u8(static_cast<uint8_t>(processId >> 8))
        .u8(static_cast<uint8_t>(processId >> 16));
    r.u8(sessionByte);
    Exchange x;
    int rc = x.run(r, 0, slot, 50);
    if (rc) FAIL(1, rc);
    return 0;
  });
}

int s_testPassed(int slot) {
  return command("s_testPassed", [&](int& exitId) -> int {
    Exchange x;
    PKI_Buf& req = x.request;
    if (req.allocate(1) != 0) throw std::bad_alloc();
    req.start[0] = 5;
    int rc = transfer(req, x.reply, 0, slot, 50);
    if (rc) FAIL(1, rc);
    return 0;
  });
}

// ---- firmware predicates

bool isFirmware_2_54_OrOlder(int slot) { return firmwareOf(slot) <= Version{2, 54}; }
bool isFirmwareAbove_3_76(int slot) { return firmwareOf(slot) >= Version{3, 77}; }
bool isFirmwareAbove_3_80(int slot) { return firmwareOf(slot) >= Version{3, 81}; }
bool isFirmwareAtLeast_3_87(int slot) { return firmwareOf(slot) >= Version{3, 87}; }
bool isFirmwareAbove_3_90(int slot) { return firmwareOf(slot) >= Version{3, 91}; }
bool isFirmwareAtLeast_3_93(int slot) { return firmwareOf(slot) >= Version{3, 93}; }
bool isFirmware_3_52_OrOlder(int slot) { return firmwareOf(slot) <= Version{3, 52}; }
bool isFirmware_3_12(int slot) { return firmwareOf(slot) == Version{3, 12}; }
bool isFirmwareMajorAbove_4(int slot) { return firmwareOf(slot).major >= 5; }

bool firmwareHasSessionId(uint8_t major, uint8_t minor) {
  return (major == 3 && minor >= 109) || major == 4 || (major == 5 && minor >= 109) || major >= 6;
}

bool isFirmwareWithSessionId(int slot) {
  Version v = firmwareOf(slot);
  return firmwareHasSessionId(static_cast<uint8_t>(v.major), static_cast<uint8_t>(v.minor));
}

void putOwnerField(uint8_t out[4], int slot, uint32_t processId, uint32_t sessionHandle) {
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

int describeToken(int slot, wchar_t* text) {
  uint8_t label[32];
  int rc = s_GetTokenLabel(slot, label);
  if (rc) return rc;
  wchar_t wide[33];
  widenTrimmed(label, sizeof label, wide);
  if (wide[0] != L'\0') {
    std::swprintf(text, kDescribeTokenChars, L"with label \"%ls\"", wide);
    return 0;
  }
  uint8_t serial[16];
  rc = s_GetTokenSerialNumber(slot, serial);
  if (rc) return rc;
  widenTrimmed(serial, sizeof serial, wide);
  std::swprintf(text, kDescribeTokenChars, L"with serial number %ls", wide);
  return 0;
}

}  // namespace tovelin
