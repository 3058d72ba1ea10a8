// Command dispatch of the simulated token: one handler per command code, in a table that the
// command groups fill (token information, PIN, maintenance; object and cryptographic groups join
// the same way).
#pragma once

#include "tovsim/simulator.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tovsim {

using Bytes = std::vector<uint8_t>;

// Statuses the token answers (PKCS#11 return values, as the host expects them).
enum Status : uint32_t {
  kOk = 0,
  kArgumentsBad = 0x7,
  kDataLenRange = 0x21,
  kDeviceError = 0x30,
  kFunctionNotSupported = 0x54,
  kOperationNotInitialized = 0x91,
  kPinIncorrect = 0xA0,
  kPinLenRange = 0xA2,
  kPinLocked = 0xA4,
  kUserNotLoggedIn = 0x101,
  kUserPinNotInitialized = 0x102,
  kUserTypeInvalid = 0x103,
  kLenientChallenge = 0x10005,
};

// Token state that lives only while the token is powered: lost on unplug.
struct PendingChallenge {
  int kind = 0;
  std::array<uint8_t, 8> challenge{};
  bool lenient = false;
};

struct CommandContext {
  TokenState& state;
  FaultPlan& faults;
  std::optional<PendingChallenge>& challenge;
  Transport transport;
  bool enciphered;       // the request came in mode 1
  const Bytes& request;  // the whole request, deciphered: mode, command, parameters
  uint32_t status = kOk;
  Bytes payload;  // reply bytes after the 5-byte head

  // Parameter access; offsets count from the start of the request.
  bool has(size_t bytes) const { return request.size() >= bytes; }
  uint8_t u8(size_t offset) const { return request[offset]; }
  uint32_t u32(size_t offset) const;
  void putU32(uint32_t v);
  void put(const uint8_t* p, size_t n) { payload.insert(payload.end(), p, p + n); }
  void fail(uint32_t s) {
    status = s;
    payload.clear();
  }
};

using CommandHandler = void (*)(CommandContext&);
// Whether the token's firmware has the command; none: every firmware.
using FirmwareCheck = bool (*)(const TokenState&);

struct CommandEntry {
  const char* name;
  CommandHandler handler;
  FirmwareCheck available;
};

class CommandTable {
 public:
  void add(uint8_t code, const char* name, CommandHandler handler, FirmwareCheck available = nullptr) {
    entries_[code] = {name, handler, available};
  }
  const CommandEntry* find(uint8_t code) const {
    auto it = entries_.find(code);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::map<uint8_t, CommandEntry> entries_;
};

// The groups; each adds its commands.
void addInfoCommands(CommandTable& table);
void addPinCommands(CommandTable& table);
void addMaintenanceCommands(CommandTable& table);

// The full table, built once.
const CommandTable& commandTable();

// Firmware version tests, the pair compared major first.
bool firmwareAtLeast(const TokenState& s, int major, int minor);
bool firmwareWithSessionId(const TokenState& s);

// Shared by the groups.
void randomBytes(uint8_t* out, size_t n);
// The PKCS#11 token flags word of the current state.
uint32_t tokenFlags(const TokenState& state);
// Text of a PIN in the request, bounded by the request.
std::string pinAt(const CommandContext& ctx, size_t offset, uint32_t length);
bool pinLengthFits(const PinPolicy& policy, size_t length);
void resetRetries(PinState& pin);

}  // namespace tovsim
