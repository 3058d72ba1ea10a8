/*
 * Plays the token behind a simulated HID or mass-storage device: packets are assembled into
 * messages, messages run as commands, and replies go back in reports or blocks. onPacket routes by
 * transport; onHidReport and onBlockWrite gather a message per connection and pass a complete one
 * to process. HID replies are sent straight away, while mass-storage replies wait in msdReply_
 * until onScsi reads them. lock_ guards the state, the assemblies, the faults and the log, and
 * process and queueMsdReply expect it to be held. busy_ marks the connection whose exchange is
 * open and serves to notice interleaving.
 */
#include "token.h"

#include "link_cipher.h"
#include "object_store.h"

#include <plat/devicefolder.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

namespace tovsim {

namespace pkt = plat::devfolder;

namespace {

constexpr size_t kReport = 65;  // report id and 64 bytes
// 65 bytes less report id, marker, length and chain: 65 - 1 - 4 - 4 - 4 = 52. Later reports carry
// two chain fields but no marker or length: 65 - 1 - 4 - 4 = 56.
constexpr size_t kHidFirstData = 52;
constexpr size_t kHidNextData = 56;
constexpr size_t kBlock = 512;
// 512 less marker and length leaves 504; later blocks have just the marker, leaving 508.
constexpr size_t kMsdFirstData = 504;
constexpr size_t kMsdNextData = 508;
constexpr uint8_t kFirstMarker[4] = {0xAE, 0xAE, 0x01, 0x02};  // 0x0201AEAE, request and HID reply
constexpr uint32_t kMsdFirstRequest = 0x0201AEAE;
constexpr uint32_t kMsdNextRequest = 0x0402AEAE;
constexpr uint32_t kMsdFirstReply = 0x0F09AEAE;
constexpr uint32_t kMsdNextReply = 0x1E12AEAE;
constexpr uint8_t kHidPrefix[4] = {0x3E, 0x11, 0x09, 0x22};
constexpr size_t kMaxLog = 10000;

void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

simdev::Bytes inputReport(const uint8_t report[kReport]) {
  simdev::Bytes out{pkt::kPktInputReport};
  out.insert(out.end(), report, report + kReport);
  return out;
}

simdev::Bytes statusPacket(uint8_t status) { return {pkt::kPktStatus, status}; }

// Works in place and builds the schedule anew on each call, so nothing carries over from one
// request or reply to the next.
void linkCrypt(const std::array<uint8_t, 16>& key, uint8_t* data, size_t n) {
  uint32_t schedule[tovelin::kRc5ScheduleWords];
  tovelin::rc5SetupKey(schedule, key.data());
  tovelin::rc5StreamCrypt(schedule, data, data, static_cast<long>(n));
  tovelin::secureWipe(schedule, sizeof(schedule));
}

}  // namespace

Token::Token(const TokenConfig& config, std::string dir, std::string id, simdev::Description description)
    : transport_(config.transport) {
  state.firmware[0] = config.firmwareMajor;
  state.firmware[1] = config.firmwareMinor;
  state.hardware[0] = config.hardwareMajor;
  state.hardware[1] = config.hardwareMinor;
  // Shorter texts are padded with spaces and longer ones cut to the field; there is no terminating
  // zero.
  state.serial.fill(' ');
  std::memcpy(state.serial.data(), config.serial.data(), std::min(config.serial.size(), state.serial.size()));
  state.label.fill(' ');
  std::memcpy(state.label.data(), config.label.data(), std::min(config.label.size(), state.label.size()));
  auto pin = [](const std::string& text, const PinPolicy& policy) {
    PinState p;
    p.pin = text;
    // An empty PIN in the configuration means not set, so proofs of that kind are refused until
    // one is set.
    p.set = !text.empty();
    p.policy = policy;
    p.retriesLeft = policy.maxFailedLogins;
    return p;
  };
  state.pins[kSecurityOfficer] = pin(config.soPin, config.soPolicy);
  state.pins[kUser] = pin(config.userPin, config.userPolicy);
  state.pins[kVendor2] = pin(config.vendor2Pin, config.vendorPolicy);
  state.pins[kVendor3] = pin(config.vendor3Pin, config.vendorPolicy);
  state.initialized = !config.soPin.empty();
  state.totalMemory = config.totalMemory;
  state.freeMemory = config.freeMemory;
  state.soUnlockCode = config.soUnlockCode;
  state.recoveryCode = config.recoveryCode;
  state.firmwareLocked = config.firmwareLocked;
  state.selftestFailed = config.selftestFailed;
  state.freshSessionKeyPerProof = config.freshSessionKeyPerProof;
  state.curveDialogue = config.curveDialogue;
  state.hmacWideOutput = config.hmacWideOutput;

  device_ = std::make_unique<simdev::Device>(
      std::move(dir), std::move(id), std::move(description),
      [this](simdev::Connection& c, const simdev::Bytes& p) { onPacket(c, p); },
      [this](simdev::Connection& c) { onClose(c); });
}

// The callbacks point to this object, so the connections have to be closed before its members go.
Token::~Token() { unplug(); }

void Token::plug() { device_->publish(); }

void Token::unplug() {
  device_->unpublish();  // runs onClose for every connection; takes lock_ there
  std::lock_guard<std::mutex> guard(lock_);
  resetVolatile();
}

bool Token::plugged() const { return device_->published(); }

// What a loss of power clears; lock_ must be held. PINs, their retry counts and token objects
// stay, so pulling the plug does not unlock a PIN.
void Token::resetVolatile() {
  assembly_.clear();
  busy_ = nullptr;
  power_ = std::make_unique<PowerState>();
  msdReply_.clear();
  state.sessionKey.reset();
  state.loggedInKind = -1;
  // Session objects live in the token's volatile memory.
  dropSessionObjects(state, [](const TokenObject&) { return true; });
}

// Runs one complete message and returns its reply, or none when a fault swallows it; lock_ must be
// held. Handler failures become statuses, so a bad request still gets an answer and a log entry.
std::optional<Bytes> Token::process(const Bytes& request, uint64_t connection, bool interleaved) {
  RequestRecord record;
  record.connection = connection;
  record.interleaved = interleaved;
  record.plain = request;
  Bytes reply;

  auto head = [](uint8_t cipher, uint32_t status) {
    Bytes r(5);
    r[0] = cipher;
    putLe32(r.data() + 1, status);
    return r;
  };

  const uint8_t mode = request.empty() ? 0 : request[0];
  record.mode = mode;
  // Mode 2 replies with 8 bare bytes; the other modes put a 5-byte head in front: cipher flag,
  // then the status in little-endian order.
  if (mode == 2) {
    static const char kFamily[] = "Q-Lineup";
    reply.assign(kFamily, kFamily + 8);
  } else if (mode == 5) {
    reply = head(0, kOk);
    reply.push_back(state.selftestFailed ? 0 : 1);
  } else if (request.size() < 2 || (mode != 0 && mode != 1)) {
    record.status = kArgumentsBad;
    reply = head(mode == 1 ? 1 : 0, kArgumentsBad);
  } else if (mode == 1 && !state.sessionKey) {
    record.status = kUserNotLoggedIn;
    reply = head(1, kUserNotLoggedIn);
  } else {
    const bool enciphered = mode == 1;
    std::optional<std::array<uint8_t, 16>> key = state.sessionKey;  // the key this request used
    // Byte 0 chose the mode and is in plain, so deciphering starts at byte 1.
    if (enciphered) linkCrypt(*key, record.plain.data() + 1, record.plain.size() - 1);
    record.command = record.plain[1];

    CommandContext ctx{state, faults, *power_, transport_, enciphered, record.plain, kOk, {}};
    // An injected status takes the handler's place: the command does not run and the token's state
    // stays as it is.
    if (faults.nextStatus) {
      ctx.status = *faults.nextStatus;
      faults.nextStatus.reset();
    } else if (const CommandEntry* entry = commandTable().find(record.command);
               entry && (!entry->available || entry->available(state))) {
      const auto start = std::chrono::steady_clock::now();
      try {
        entry->handler(ctx);
      } catch (const std::exception&) {
        ctx.fail(kDeviceError);  // the token's own failure, not the request's
      }
      record.workNanos = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
              .count());
    } else {
      ctx.status = kFunctionNotSupported;
    }
    record.status = ctx.status;
    reply = head(enciphered ? 1 : 0, ctx.status);
    // The handler may have replaced state.sessionKey, as a PIN proof can, so the copy taken before
    // the call is used. The head with the status stays in plain.
    if (enciphered && !ctx.payload.empty()) linkCrypt(*key, ctx.payload.data(), ctx.payload.size());
    reply.insert(reply.end(), ctx.payload.begin(), ctx.payload.end());
    tovelin::secureWipe(ctx.payload.data(), ctx.payload.size());
  }

  if (faults.replyLengthReplies > 0) {
    --faults.replyLengthReplies;
    // A delta of -8 on a 5-byte reply gives 0, not a negative size; a positive one appends zeros.
    long size = static_cast<long>(reply.size()) + faults.replyLengthDelta;
    reply.resize(static_cast<size_t>(std::max(0L, size)), 0);
  }
  std::optional<Bytes> out = reply;
  // The command has run by now, so its effects stay though the host hears nothing.
  if (faults.silentReplies > 0) {
    --faults.silentReplies;
    record.answered = false;
    out.reset();
  }
  log.push_back(std::move(record));
  if (log.size() > kMaxLog) log.pop_front();
  return out;
}

// Called with lock_ held when a report or block arrives. The connection that holds busy_ does not
// interleave with itself; another one marks whatever messages the two have in progress, unless the
// holder's peer has gone.
void Token::noteArrival(simdev::Connection& conn) {
  if (!busy_ || busy_ == &conn) return;
  if (busy_->peerClosed()) {
    // Its host let go (and may have freed its device lock) before we read the end of stream.
    assembly_.erase(busy_->id());
    busy_ = nullptr;
    return;
  }
  interleavingSeen = true;
  auto it = assembly_.find(busy_->id());
  if (it != assembly_.end()) it->second.interleaved = true;
  auto own = assembly_.find(conn.id());
  if (own != assembly_.end()) own->second.interleaved = true;
}

void Token::releaseBusy(const simdev::Connection& conn) {
  if (busy_ == &conn) busy_ = nullptr;
}

void Token::onPacket(simdev::Connection& conn, const simdev::Bytes& packet) {
  if (packet.empty()) return;
  const uint8_t type = packet[0];
  if (transport_ == Transport::Hid && type == pkt::kPktOutputReport) {
    onHidReport(conn, packet.data() + 1, packet.size() - 1);
  } else if (transport_ == Transport::MassStorage && type == pkt::kPktBlockWrite) {
    // An empty status means onBlockWrite has sent its answer already.
    if (auto status = onBlockWrite(conn, packet)) conn.send(statusPacket(*status));
  } else if (transport_ == Transport::MassStorage && type == pkt::kPktBlockRead) {
    // The volume's blocks hold nothing the host needs; they read as zeros.
    uint32_t length = packet.size() >= 13 ? simdev::getU32(packet.data() + 9) : 0;
    simdev::Bytes out{pkt::kPktBlockData, 0};
    out.resize(2 + std::min<size_t>(length, pkt::kMaxPacket - 2), 0);
    conn.send(out);
  } else if (transport_ == Transport::MassStorage && type == pkt::kPktScsi) {
    onScsi(conn, packet);
  } else if (type == pkt::kPktGetFeature) {
    // The token has no feature reports: an empty one, so the host need not wait for an answer.
    conn.send({pkt::kPktFeature, packet.size() > 1 ? packet[1] : uint8_t{0}});
  } else if (type == pkt::kPktSetFeature || type == pkt::kPktBlockWrite) {
    conn.send(statusPacket(1));  // not offered by this kind of device
  } else if (type == pkt::kPktBlockRead) {
    conn.send({pkt::kPktBlockData, 1});
  } else if (type == pkt::kPktScsi) {
    conn.send({pkt::kPktScsiReply, 0x02, 0});
  }
}

void Token::onClose(simdev::Connection& conn) {
  std::lock_guard<std::mutex> guard(lock_);
  assembly_.erase(conn.id());  // a partial message dies with its connection
  releaseBusy(conn);
}

void Token::onHidReport(simdev::Connection& conn, const uint8_t* data, size_t size) {
  // A short report is padded with zeros and a long one cut, so the fixed offsets below stay inside
  // it.
  uint8_t report[kReport] = {};
  std::memcpy(report, data, std::min(size, kReport));
  std::optional<Bytes> reply, request;
  bool requestInterleaved = false;
  bool ack = true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (faults.dropReports > 0) {
      --faults.dropReports;
      return;
    }
    noteArrival(conn);
    Assembly& a = assembly_[conn.id()];
    size_t chunk;
    // Each report names the chain bytes the next one must start with. They are compared before the
    // marker, and a match is replaced by the following link.
    if (a.active && std::memcmp(report + 1, a.chain, 4) == 0) {
      std::memcpy(a.chain, report + 5, 4);
      // A message of 120 bytes arrives as 52, 56 and 12.
      chunk = std::min<size_t>(a.length - a.data.size(), kHidNextData);
      a.data.insert(a.data.end(), report + 9, report + 9 + chunk);
    } else if (std::memcmp(report + 1, kFirstMarker, 4) == 0) {
      uint32_t length = getBe32(report + 5);
      // Read before the reset, so a message begun again keeps the mark of its first attempt.
      bool wasInterleaved = a.active && a.interleaved;
      a = Assembly{};
      // Returns before the acknowledgement, as does the unknown report below, so the host gets no
      // OK for it.
      if (length > kMaxMessage) {
        assembly_.erase(conn.id());
        releaseBusy(conn);
        return;
      }
      a.active = true;
      a.length = length;
      a.interleaved = wasInterleaved || (busy_ && busy_ != &conn);
      std::memcpy(a.chain, report + 9, 4);
      chunk = std::min<size_t>(length, kHidFirstData);
      a.data.assign(report + 13, report + 13 + chunk);
      busy_ = &conn;
    } else {
      // Neither a first report nor the next one of this connection's message: not taken.
      assembly_.erase(conn.id());
      releaseBusy(conn);
      return;
    }
    if (faults.skipAcks > 0) {
      --faults.skipAcks;
      ack = false;
    }
    if (a.data.size() == a.length) {
      // a refers into the map, so what is needed from it is taken before the erase. A length of 0
      // is complete at once and fails the prefix test.
      Bytes message = std::move(a.data);
      bool interleaved = a.interleaved;
      assembly_.erase(conn.id());
      releaseBusy(conn);
      if (message.size() < 4 || std::memcmp(message.data(), kHidPrefix, 4) != 0) {
        // Without the prefix the message is not a request: answer "arguments bad" in plain.
        reply = Bytes{0, static_cast<uint8_t>(kArgumentsBad), 0, 0, 0};
      } else {
        request = Bytes(message.begin() + 4, message.end());
        requestInterleaved = interleaved;
      }
    }
  }
  // The report is acknowledged on arrival; the reply follows when the work is done (key generation
  // takes seconds).
  if (ack) {
    uint8_t okReport[kReport] = {0, 'O', 'K'};
    conn.send(inputReport(okReport));
  }
  // lock_ was let go for the acknowledgement, so another connection may run a command first; the
  // message itself is already a local copy.
  if (request) {
    std::lock_guard<std::mutex> guard(lock_);
    reply = process(*request, conn.id(), requestInterleaved);
  }
  if (reply) sendHidReply(conn, *reply);
}

void Token::sendHidReply(simdev::Connection& conn, const Bytes& reply) {
  size_t shift = 0;
  bool breakChain = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (faults.markerOffsetReplies > 0) {
      --faults.markerOffsetReplies;
      // The 12 bytes of marker, length and chain must fit: at the largest shift they end at 1 + 52
      // + 12 = 65.
      shift = static_cast<size_t>(std::clamp(faults.markerOffset, 0, static_cast<int>(kHidFirstData)));
    }
    if (faults.breakChain > 0 && reply.size() + shift > kHidFirstData) {
      --faults.breakChain;
      breakChain = true;
    }
  }
  uint8_t report[kReport] = {};
  uint8_t chain[4];
  randomBytes(chain, 4);
  uint8_t* marker = report + 1 + shift;
  std::memcpy(marker, kFirstMarker, 4);
  putBe32(marker + 4, static_cast<uint32_t>(reply.size()));
  std::memcpy(marker + 8, chain, 4);
  // A reply of 100 bytes goes as 52 and 48; with a shift of 10 as 42, 56 and 2.
  size_t sent = std::min(reply.size(), kHidFirstData - shift);
  if (sent) std::memcpy(marker + 12, reply.data(), sent);
  conn.send(inputReport(report));
  bool first = true;
  while (sent < reply.size()) {
    std::memset(report, 0, sizeof(report));
    std::memcpy(report + 1, chain, 4);
    // Spoils the second report alone; the later ones carry the right chain.
    if (first && breakChain) report[1] ^= 0xFF;
    first = false;
    randomBytes(chain, 4);
    std::memcpy(report + 5, chain, 4);
    size_t chunk = std::min(reply.size() - sent, kHidNextData);
    std::memcpy(report + 9, reply.data() + sent, chunk);
    sent += chunk;
    conn.send(inputReport(report));
  }
}

// Returns the status to send, or none once it has sent it itself: completion must go out before
// the work starts, not after this returns.
std::optional<uint8_t> Token::onBlockWrite(simdev::Connection& conn, const simdev::Bytes& packet) {
  const uint64_t connection = conn.id();
  // Commands are taken as one whole block at position 0; another size or position is an error.
  if (packet.size() != 1 + 8 + kBlock || simdev::getU64(packet.data() + 1) != 0) return 1;
  const uint8_t* block = packet.data() + 9;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (faults.dropReports > 0) {
      // Lost but reported as written, so the host goes on as if it had arrived.
      --faults.dropReports;
      return 0;
    }
    noteArrival(conn);
    const uint32_t marker = simdev::getU32(block);
    Assembly& a = assembly_[connection];
    if (marker == kMsdFirstRequest) {
      uint32_t length = simdev::getU32(block + 4);
      bool wasInterleaved = a.active && a.interleaved;
      if (length > kMaxMessage) {
        assembly_.erase(connection);
        releaseBusy(conn);
        return 1;
      }
      a = Assembly{};
      a.active = true;
      a.length = length;
      a.interleaved = wasInterleaved || (busy_ && busy_ != &conn);
      size_t chunk = std::min<size_t>(length, kMsdFirstData);
      a.data.assign(block + 8, block + 8 + chunk);
      msdReply_.clear();  // a new request replaces an unread reply
      busy_ = &conn;
    } else if (marker == kMsdNextRequest && a.active) {
      // A 1000-byte message fills 504 bytes of the first block and 496 of the second; the rest of
      // that block is ignored.
      size_t chunk = std::min<size_t>(a.length - a.data.size(), kMsdNextData);
      a.data.insert(a.data.end(), block + 4, block + 4 + chunk);
    } else {
      // A plain write to the volume: stored nowhere, the message in progress is dropped.
      assembly_.erase(connection);
      releaseBusy(conn);
      return 0;
    }
    if (a.data.size() == a.length) {
      Bytes message = std::move(a.data);
      bool interleaved = a.interleaved;
      assembly_.erase(connection);
      // The write completes at once; the reply is queued when the work is done, and a reply read on
      // another handle meanwhile waits for the token.
      conn.send(statusPacket(0));
      std::optional<Bytes> reply = process(message, connection, interleaved);
      // The message stays in progress until its reply has been read or its writer closes.
      if (!reply) busy_ = nullptr;
      queueMsdReply(reply);
      return std::nullopt;
    }
  }
  return 0;
}

void Token::queueMsdReply(const std::optional<Bytes>& reply) {
  // lock_ must be held. Old blocks go even when there is no reply, so a later read finds zeros
  // rather than a stale answer.
  msdReply_.clear();
  if (!reply) return;
  const Bytes& r = *reply;
  bool breakChain = false;
  if (faults.breakChain > 0 && r.size() > kMsdFirstData) {
    --faults.breakChain;
    breakChain = true;
  }
  std::array<uint8_t, kBlock> block{};
  putLe32(block.data(), kMsdFirstReply);
  putLe32(block.data() + 4, static_cast<uint32_t>(r.size()));
  size_t sent = std::min(r.size(), kMsdFirstData);
  std::copy(r.begin(), r.begin() + sent, block.begin() + 8);
  msdReply_.push_back(block);
  bool first = true;
  while (sent < r.size()) {
    // Cleared so that the last block ends in zeros, not in bytes of the one before.
    block.fill(0);
    // The fault turns 0x1E12AEAE into 0xE112AEAE in the second block alone.
    putLe32(block.data(), first && breakChain ? kMsdNextReply ^ 0xFF000000u : kMsdNextReply);
    first = false;
    size_t chunk = std::min(r.size() - sent, kMsdNextData);
    std::copy(r.begin() + sent, r.begin() + sent + chunk, block.begin() + 4);
    sent += chunk;
    msdReply_.push_back(block);
  }
}

void Token::onScsi(simdev::Connection& conn, const simdev::Bytes& packet) {
  // u8 type, u8 direction, u8 cdb length, cdb, u32 data-in length, data-out.
  simdev::Bytes out{pkt::kPktScsiReply};
  bool good = false;
  if (packet.size() >= 3) {
    uint8_t dir = packet[1], cdbLen = packet[2];
    if (packet.size() >= 3u + cdbLen + 4u && cdbLen >= 10) {
      const uint8_t* cdb = packet.data() + 3;
      uint32_t dataIn = simdev::getU32(packet.data() + 3 + cdbLen);
      // Just one command is served: READ(10) of a single block at 0x7FFFFFFF, with room for 512
      // bytes.
      good = dir == 1 && cdb[0] == 0x28 && getBe32(cdb + 2) == 0x7FFFFFFF && cdb[7] == 0 && cdb[8] == 1 &&
             dataIn >= kBlock;
    }
  }
  if (!good) {
    // CHECK CONDITION, fixed-format sense: illegal request, invalid command operation code.
    uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0};
    out.push_back(0x02);
    out.push_back(sizeof(sense));
    out.insert(out.end(), sense, sense + sizeof(sense));
    conn.send(out);
    return;
  }
  // Stays zero when no reply is queued; the read still ends GOOD, and the missing marker shows the
  // host that this is no reply.
  std::array<uint8_t, kBlock> block{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!msdReply_.empty()) {
      block = msdReply_.front();
      msdReply_.pop_front();
      // The exchange ends with the last block, so another connection's message counts as
      // interleaving until then.
      if (msdReply_.empty()) busy_ = nullptr;
    }
  }
  out.push_back(0);  // GOOD
  out.push_back(0);  // no sense
  out.insert(out.end(), block.begin(), block.end());
  conn.send(out);
}

}  // namespace tovsim
