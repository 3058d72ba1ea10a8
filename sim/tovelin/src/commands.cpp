/*
 * Builds the command table once by letting each command group add its handlers, and supplies the
 * helpers those handlers share. A handler reads little-endian parameters from the request in its
 * CommandContext and appends its reply to the payload. Firmware tests decide which commands exist
 * and how requests are parsed. The token information commands at the end report state without
 * changing it.
 */
#include "commands.h"

#include "link_cipher.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace tovsim {

// Reads four bytes with no bounds check, so the handler must first make sure the request reaches
// offset + 4, for instance with has().
uint32_t CommandContext::u32(size_t offset) const { return le32(request.data() + offset); }

void CommandContext::putU32(uint32_t v) { putLe32(payload, v); }

// With session ids, the four bytes split into a 24-bit process and a session in the top byte: 34
// 12 00 05 gives process 0x1234, session 5. Otherwise all 32 bits are the process and the session
// stays 0.
Owner CommandContext::owner(size_t offset) const {
  Owner o;
  if (firmwareWithSessionId(state)) {
    o.process = u32(offset) & 0xFFFFFF;
    o.session = u8(offset + 3);
  } else {
    o.process = u32(offset);
  }
  return o;
}

// Wipes the key blocks of HMACs that were started but never finished, since hmacEnd wipes just
// those it completes.
PowerState::~PowerState() {
  for (auto& [word, op] : hmac) tovelin::secureWipe(op.keyBlock.data(), op.keyBlock.size());
}

void putLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

const CommandTable& commandTable() {
  static const CommandTable table = [] {
    CommandTable t;
    addInfoCommands(t);
    addPinCommands(t);
    addMaintenanceCommands(t);
    addObjectCommands(t);
    addCryptoCommands(t);
    addCurveCommands(t);
    addKeyGenerationCommands(t);
    return t;
  }();
  return table;
}

bool firmwareAtLeast(const TokenState& s, int major, int minor) {
  return s.firmware[0] != major ? s.firmware[0] > major : s.firmware[1] >= minor;
}

// Strict, unlike firmwareAtLeast: for 3, 80 it rejects 3.80 but accepts 3.81 and 4.0.
bool firmwareAbove(const TokenState& s, int major, int minor) {
  return s.firmware[0] != major ? s.firmware[0] > major : s.firmware[1] > minor;
}

// Firmware whose requester fields carry a session byte: 3.109 and up within 3, any 4, 5.109 and up
// within 5, 6.0 and newer.
bool firmwareWithSessionId(const TokenState& s) {
  const int major = s.firmware[0], minor = s.firmware[1];
  return ((major == 3 || major == 5) && minor >= 109) || major == 4 || major >= 6;
}

void randomBytes(uint8_t* out, size_t n) {
  if (n == 0) return;
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("no random bytes");
}

// Subtracting the offset after checking it keeps a huge length from wrapping past the test. A
// range outside the request gives an empty string, just as length 0 does.
std::string pinAt(const CommandContext& ctx, size_t offset, uint32_t length) {
  if (offset > ctx.request.size() || length > ctx.request.size() - offset) return {};
  return std::string(ctx.request.begin() + offset, ctx.request.begin() + offset + length);
}

bool pinLengthFits(const PinPolicy& policy, size_t length) {
  return length >= policy.minLength && length <= policy.maxLength;
}

void resetRetries(PinState& pin) { pin.retriesLeft = pin.policy.maxFailedLogins; }

uint32_t tokenFlags(const TokenState& s) {
  uint32_t flags = 0x1 | 0x4;  // random generator, login required
  const PinState& user = s.pins[kUser];
  const PinState& so = s.pins[kSecurityOfficer];
  if (user.set) flags |= 0x8;
  if (s.initialized) flags |= 0x400;
  // With a limit of 3, retriesLeft 3 gives no bits, 2 gives low, 1 gives low and finalTry, and 0
  // gives locked alone. Zero must be tested before the comparison with the limit, which it would
  // also satisfy.
  auto pinBits = [](const PinState& p, uint32_t low, uint32_t finalTry, uint32_t locked) -> uint32_t {
    if (!p.set) return 0;
    if (p.retriesLeft == 0) return locked;
    if (p.retriesLeft == 1) return finalTry | low;
    if (p.retriesLeft < p.policy.maxFailedLogins) return low;
    return 0;
  };
  flags |= pinBits(user, 0x10000, 0x20000, 0x40000);
  flags |= pinBits(so, 0x100000, 0x200000, 0x400000);
  return flags;
}

namespace {

void getVersion(CommandContext& c) {
  c.put(c.state.firmware, 2);
  c.put(c.state.hardware, 2);
}

void getSerial(CommandContext& c) { c.put(c.state.serial.data(), c.state.serial.size()); }

void getLabel(CommandContext& c) { c.put(c.state.label.data(), c.state.label.size()); }

void getFlags(CommandContext& c) { c.putU32(tokenFlags(c.state)); }

void getAttrs(CommandContext& c) {
  c.putU32(c.state.totalMemory);
  c.putU32(c.state.freeMemory);
  c.putU32(c.state.pins[kUser].policy.maxLength);
  c.putU32(c.state.pins[kUser].policy.minLength);
}

}  // namespace

void addInfoCommands(CommandTable& t) {
  t.add(21, "GetTokenVersion", getVersion);
  t.add(1, "GetTokenSerialNumber", getSerial);
  t.add(2, "GetTokenLabel", getLabel);
  t.add(31, "GetTokenFlags", getFlags, [](const TokenState& s) { return firmwareAtLeast(s, 3, 81); });
  t.add(32, "GetTokenAttrs", getAttrs, [](const TokenState& s) { return firmwareAtLeast(s, 3, 87); });
}

}  // namespace tovsim
