// Recovery, FIPS mode, flash state, random data and I/O test.
#include "commands.h"

namespace tovsim {

namespace {

constexpr uint32_t kMaxRandom = 8192;
constexpr size_t kIoBlock = 1024;

// 253 and 254: clear one failure state when the recovery code is right.
void recover(CommandContext& c, bool TokenState::*flag) {
  if (!c.has(6)) return c.fail(kArgumentsBad);
  if (c.state.loggedInKind != kVendor2) return c.fail(kUserNotLoggedIn);
  uint32_t code = c.u32(2);
  if (code != c.state.recoveryCode) return c.fail(kPinIncorrect);
  uint32_t before = (c.state.firmwareLocked ? 1u : 0u) | (c.state.selftestFailed ? 2u : 0u);
  c.state.*flag = false;
  c.putU32(8);
  c.putU32(code);
  c.putU32(before);
}

void recoverFirmwareLock(CommandContext& c) { recover(c, &TokenState::firmwareLocked); }
void recoverSelftestFail(CommandContext& c) { recover(c, &TokenState::selftestFailed); }

// The unlock code frees the SO PIN; any other code takes the token back to blank.
void recoverLockedSoPin(CommandContext& c) {
  if (!c.has(6)) return c.fail(kArgumentsBad);
  if (c.state.loggedInKind != kVendor2) return c.fail(kUserNotLoggedIn);
  PinState& so = c.state.pins[kSecurityOfficer];
  if (c.u32(2) == c.state.soUnlockCode) {
    resetRetries(so);
    return;
  }
  c.state.initialized = false;
  so.pin.clear();
  so.set = false;
  resetRetries(so);
  PinState& user = c.state.pins[kUser];
  user.pin.clear();
  user.set = false;
  resetRetries(user);
  removeAllObjects(c.state);
}

void setFipsMode(CommandContext& c) {
  if (!c.has(6)) return c.fail(kArgumentsBad);
  if (c.state.loggedInKind != kSecurityOfficer) return c.fail(kUserNotLoggedIn);
  uint32_t mode = c.u32(2);
  if (mode > 1) return c.fail(kArgumentsBad);
  c.state.fipsMode = mode;
}

// 2: word; 6: state (25 or 35). Mass-storage tokens only, after a kind-3 proof.
void setFlashState(CommandContext& c) {
  if (!c.enciphered) return c.fail(kUserNotLoggedIn);
  if (!c.has(10)) return c.fail(kArgumentsBad);
  if (c.transport != Transport::MassStorage) return c.fail(kFunctionNotSupported);
  if (c.state.loggedInKind != kVendor3) return c.fail(kUserNotLoggedIn);
  uint32_t state = c.u32(6);
  if (state != 25 && state != 35) return c.fail(kArgumentsBad);
  c.state.flashWord = c.u32(2);
  c.state.flashState = state;
}

// The seed is the rest of the request; the generator needs no outside seed, so it is only counted.
void seedRandom(CommandContext& c) { c.state.seedBytes += static_cast<uint32_t>(c.request.size() - 2); }

void generateRandom(CommandContext& c) {
  if (!c.has(6)) return c.fail(kArgumentsBad);
  uint32_t n = c.u32(2);
  if (n > kMaxRandom) return c.fail(kDataLenRange);
  c.payload.resize(n);
  randomBytes(c.payload.data(), n);
}

// 2: pattern (16); 18: type (1 write, 2 read); 19: block index; 20: mark; 21: word; 25: data.
void ioTest(CommandContext& c) {
  if (!c.has(25)) return c.fail(kArgumentsBad);
  uint8_t type = c.u8(18), index = c.u8(19);
  if (index >= c.state.ioBlocks.size()) return c.fail(kArgumentsBad);
  if (type == 1) {
    if (c.request.size() != 25 + kIoBlock) return c.fail(kArgumentsBad);
    std::copy(c.request.begin() + 25, c.request.end(), c.state.ioBlocks[index].begin());
  } else if (type == 2) {
    if (c.request.size() != 25) return c.fail(kArgumentsBad);
    c.put(c.state.ioBlocks[index].data(), kIoBlock);
  } else {
    return c.fail(kArgumentsBad);
  }
  std::copy(c.request.begin() + 2, c.request.begin() + 18, c.state.ioPattern.begin());
  c.state.ioMark = c.u8(20);
  c.state.ioWord = c.u32(21);
}

}  // namespace

void addMaintenanceCommands(CommandTable& t) {
  t.add(254, "RecoverLockFirmware", recoverFirmwareLock);
  t.add(253, "RecoverSelftestFail", recoverSelftestFail);
  t.add(252, "RecoverLockedSOPIN", recoverLockedSoPin);
  t.add(240, "SetFIPSMode", setFipsMode, [](const TokenState& s) { return firmwareAtLeast(s, 3, 53); });
  t.add(249, "SetFlashState", setFlashState);
  t.add(25, "SeedRandom", seedRandom);
  t.add(26, "GenerateRandom", generateRandom);
  t.add(247, "IOTest", ioTest);
}

}  // namespace tovsim
