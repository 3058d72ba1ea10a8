// Command dispatch of the simulated token: one handler per command code, in a table that the
// command groups fill (token information, PIN, maintenance, objects, cryptography).
#pragma once

#include "tovsim/simulator.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovsim {

using Bytes = std::vector<uint8_t>;

// Statuses the token answers (PKCS#11 return values, as the host expects them).
enum Status : uint32_t {
  kOk = 0,
  kArgumentsBad = 0x7,
  kAttributeReadOnly = 0x10,
  kAttributeSensitive = 0x11,
  kAttributeTypeInvalid = 0x12,
  kAttributeValueInvalid = 0x13,
  kDataInvalid = 0x20,
  kDataLenRange = 0x21,
  kDeviceError = 0x30,
  kDeviceMemory = 0x31,
  kEncryptedDataInvalid = 0x40,
  kEncryptedDataLenRange = 0x41,
  kFunctionNotSupported = 0x54,
  kKeyHandleInvalid = 0x60,
  kKeySizeRange = 0x62,
  kKeyTypeInconsistent = 0x63,
  kKeyFunctionNotPermitted = 0x68,
  kKeyNotWrappable = 0x69,
  kMechanismInvalid = 0x70,
  kMechanismParamInvalid = 0x71,
  kObjectHandleInvalid = 0x82,
  kOperationNotInitialized = 0x91,
  kPinIncorrect = 0xA0,
  kPinLenRange = 0xA2,
  kPinLocked = 0xA4,
  kSessionReadOnly = 0xB5,
  kSignatureInvalid = 0xC0,
  kSignatureLenRange = 0xC1,
  kTemplateIncomplete = 0xD0,
  kTemplateInconsistent = 0xD1,
  kUserNotLoggedIn = 0x101,
  kUserPinNotInitialized = 0x102,
  kUserTypeInvalid = 0x103,
  kDomainParamsInvalid = 0x130,
  kBufferTooSmall = 0x150,
  kLenientChallenge = 0x10005,
};

// Token state that lives only while the token is powered: lost on unplug.
struct PendingChallenge {
  int kind = 0;
  std::array<uint8_t, 8> challenge{};
  bool lenient = false;
};

// A curve being taught through command 104, one record per curve identifier.
struct CurveLesson {
  std::set<uint8_t> received;  // request codes (16 to 21) answered with the right component
  uint8_t asked = 0;           // the code last asked for
  bool taught = false;         // every component arrived once since power-up
};

// An HMAC started by command 121 and not yet finished by command 122.
struct HmacOperation {
  uint32_t mechanism = 0;
  uint32_t ownerProcess = 0;
  uint8_t ownerSession = 0;
  Bytes keyBlock;  // the key as the HMAC uses it: hashed when longer than a block, zero-filled
};

struct PowerState {
  std::optional<PendingChallenge> challenge;
  std::map<Bytes, CurveLesson> curves;     // by the DER curve identifier
  std::map<uint32_t, HmacOperation> hmac;  // by operation word
  ~PowerState();
};

// The requester field of object and cryptographic requests, read by the token's firmware form.
struct Owner {
  uint32_t process = 0;  // 24 bits on firmware with session ids, else 32
  uint8_t session = 0;   // session byte (firmware with session ids), else 0
};

struct CommandContext {
  TokenState& state;
  FaultPlan& faults;
  PowerState& power;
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
  Owner owner(size_t offset) const;
  // Private objects and the values of sensitive ones need an enciphered request after a user proof.
  bool userAuthenticated() const { return enciphered && state.loggedInKind == kUser; }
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
void addObjectCommands(CommandTable& table);
void addCryptoCommands(CommandTable& table);
void addCurveCommands(CommandTable& table);
void addKeyGenerationCommands(CommandTable& table);

// Whether command 104 has taught the token this curve since power-up.
bool curveTaught(const PowerState& power, const Bytes& params);
// Removes every object (the token goes back to blank or is initialised).
void removeAllObjects(TokenState& state);

// The full table, built once.
const CommandTable& commandTable();

// Firmware version tests, the pair compared major first.
bool firmwareAtLeast(const TokenState& s, int major, int minor);
bool firmwareWithSessionId(const TokenState& s);
bool firmwareAbove(const TokenState& s, int major, int minor);

// Shared by the groups.
void randomBytes(uint8_t* out, size_t n);
// The PKCS#11 token flags word of the current state.
uint32_t tokenFlags(const TokenState& state);
// Text of a PIN in the request, bounded by the request.
std::string pinAt(const CommandContext& ctx, size_t offset, uint32_t length);
bool pinLengthFits(const PinPolicy& policy, size_t length);
void resetRetries(PinState& pin);
void putLe32(Bytes& out, uint32_t v);
uint32_t le32(const uint8_t* p);

}  // namespace tovsim
