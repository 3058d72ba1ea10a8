/*
 * Carries APDUs between connections and the firmware over the transport chosen at construction.
 * onPacket sorts packets by type: HID reports are gathered into frames that runFrame unwraps,
 * while SCSI commands bring the APDU in their data-out, and both ways meet in runApdu, which calls
 * the firmware and logs the request. A request that is answered uses up one planned fault, which
 * shapes its reply; the reply is sent at once or kept until the host asks for it. lock_ guards
 * this shared state, and the handlers that take it release it before they send.
 */
#include "token.h"

#include <plat/devicefolder.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>

namespace hidsim {

namespace pkt = plat::devfolder;

namespace {

constexpr size_t kFrame1093 = 1092;  // a 1093-byte report less its report id
constexpr size_t kChunkData = 63;
// A chunk's head byte holds these two flags above a six-bit length, so 0xFF is a full chunk that
// is both first and last.
constexpr uint8_t kFirst = 0x80, kLast = 0x40;
// The 23 header bytes plus the most a 16-bit length can announce, 65558 bytes in all.
constexpr size_t kMaxFrame = 23 + 0xFFFF;
constexpr size_t kMaxLog = 10000;
constexpr uint8_t kScsiMarker[9] = {'G', 'M', 'C', 'A', 'P', 'I', 'D', 'F', 'S'};
constexpr uint8_t kGood = 0x00, kCheckCondition = 0x02;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 does not
// fit a signed int.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The third byte is the length of the sense data: 0 for a good status, followed by data, or 18 for
// any other status, where data is ignored.
simdev::Bytes scsiReply(uint8_t status, const Bytes& data = {}) {
  simdev::Bytes out{pkt::kPktScsiReply, status};
  if (status == kGood) {
    out.push_back(0);
    out.insert(out.end(), data.begin(), data.end());
  } else {
    // Fixed-format sense: illegal request, invalid command operation code.
    uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0};
    out.push_back(sizeof sense);
    out.insert(out.end(), sense, sense + sizeof sense);
  }
  return out;
}

// Reads twelve bytes of cdb, so the caller must have checked its length first.
bool vendorCommand(const uint8_t* cdb, uint8_t direction) {
  return cdb[0] == 0xFE && cdb[1] == direction && std::memcmp(cdb + 2, kScsiMarker, 9) == 0 && cdb[11] == 0;
}

}  // namespace

// The callbacks capture this, so a Token must stay at one address. Without a configured firmware
// it runs an EchoFirmware.
Token::Token(const TokenConfig& config, std::string dir, std::string id, simdev::Description description)
    : firmware(config.firmware ? config.firmware : std::make_shared<EchoFirmware>()),
      transport_(config.transport) {
  device_ = std::make_unique<simdev::Device>(
      std::move(dir), std::move(id), std::move(description),
      [this](simdev::Connection& c, const simdev::Bytes& p) { onPacket(c, p); },
      [this](simdev::Connection& c) { onClose(c); });
}

// Unplugs while lock_ and the buffers still exist: they are declared after device_, so they are
// destroyed before it, and its callbacks use them.
Token::~Token() { unplug(); }

void Token::plug() { device_->publish(); }

void Token::unplug() {
  // Must come before lock_ is taken, because onClose takes it too and would wait forever.
  device_->unpublish();  // runs onClose for every connection
  std::lock_guard<std::mutex> guard(lock_);
  resetVolatile();
  firmware->unplugged();
}

bool Token::plugged() const { return device_->published(); }

// Caller holds lock_. The logs, the fault plan and interleavingSeen survive the loss of power.
// transferLimit_ and assemblyInterleaved_ need no reset, as they are set again before their next
// use.
void Token::resetVolatile() {
  assembling_ = false;
  assemblyOwner_ = nullptr;
  assembly_.clear();
  assemblyHeads_.clear();
  featureReply_.clear();
  featureOwner_ = nullptr;
  emptyPolls_ = 0;
  pendingReply_.reset();
  pendingOwner_ = nullptr;
  directResult_.clear();
}

// The owner pointers are cleared along with the data, since noteForeign would otherwise call
// peerClosed() on a connection that is gone. directResult_ has no owner and stays for whoever
// reads it.
void Token::onClose(simdev::Connection& conn) {
  std::lock_guard<std::mutex> guard(lock_);
  // What a connection was in the middle of dies with it.
  if (assemblyOwner_ == &conn) {
    assembling_ = false;
    assemblyOwner_ = nullptr;
    assembly_.clear();
  }
  if (featureOwner_ == &conn) {
    featureReply_.clear();
    featureOwner_ = nullptr;
  }
  if (pendingOwner_ == &conn) {
    pendingReply_.reset();
    pendingOwner_ = nullptr;
  }
}

// Caller holds lock_. An owner whose peer has already closed does not count, even if its onClose
// has yet to run. interleavingSeen is only ever set here, not cleared.
bool Token::noteForeign(const simdev::Connection& conn, const simdev::Connection* owner) {
  if (!owner || owner == &conn || owner->peerClosed()) return false;
  interleavingSeen = true;
  return true;
}

void Token::onPacket(simdev::Connection& conn, const simdev::Bytes& packet) {
  if (packet.empty()) return;
  const uint8_t type = packet[0];
  const bool hid = transport_ != Transport::Cdrom;
  if (hid && type == pkt::kPktOutputReport) {
    // The type byte is dropped, so data[0] is the report id in both handlers.
    if (transport_ == Transport::Report1093)
      onReport1093(conn, packet.data() + 1, packet.size() - 1);
    else
      onChunk(conn, packet.data() + 1, packet.size() - 1);
  } else if (type == pkt::kPktGetFeature) {
    if (transport_ == Transport::Feature65) {
      onGetFeature(conn);
    } else {
      conn.send({pkt::kPktFeature, 0});  // no feature report: an empty one
    }
  } else if (!hid && type == pkt::kPktScsi) {
    onScsi(conn, packet);
  } else if (type == pkt::kPktSetFeature || type == pkt::kPktBlockWrite) {
    conn.send({pkt::kPktStatus, 1});
  } else if (type == pkt::kPktBlockRead) {
    conn.send({pkt::kPktBlockData, 1});
  } else if (type == pkt::kPktScsi) {
    // Only a HID token gets here; a Cdrom one took the packet further up.
    conn.send(scsiReply(kCheckCondition));
  }
}

// Taken only for a request that gets a reply, so an ignored frame uses up no fault. An empty plan
// gives a reply without faults.
ReplyFault Token::nextFault() {
  if (faults.replies.empty()) return {};
  ReplyFault f = faults.replies.front();
  faults.replies.pop_front();
  return f;
}

std::optional<Bytes> Token::runFrame(const Bytes& frame, uint64_t connection, std::vector<uint8_t> heads,
                                     bool interleaved, RequestRecord& record) {
  // The size is tested first, so the header bytes read here and below exist.
  if (frame.size() < 23 || frame[0] != 0xFE || frame[1] != 0x01 || frame[20] != 0x12) return std::nullopt;
  const size_t n = be16(frame.data() + 21);
  // The two lengths must agree: the little-endian one also counts the tag and the two length
  // bytes, so a 5-byte APDU has 5 at offset 21 and 8 at offset 16. Bytes after the APDU are
  // allowed, because a short frame in a 1093-byte report is padded.
  if (23 + n > frame.size() || le16(frame.data() + 16) != n + 3) return std::nullopt;
  record.connection = connection;
  record.sequence = frame[19];
  record.apdu.assign(frame.begin() + 23, frame.begin() + 23 + static_cast<long>(n));
  record.chunkHeads = std::move(heads);
  record.interleaved = interleaved;
  // Passes a copy, so the caller can still read the sequence number for the reply.
  return runApdu(record);
}

// Caller holds lock_, which stays held while the firmware works, so requests run one at a time.
Bytes Token::runApdu(RequestRecord record) {
  Bytes reply;
  const auto start = std::chrono::steady_clock::now();
  try {
    reply = firmware->command(record.apdu);
  } catch (const std::exception&) {
    reply = {0x6F, 0x00};  // the card's own failure
  }
  record.workNanos = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
  if (firmware->confidential(record.apdu)) {
    const size_t header = std::min<size_t>(record.apdu.size(), 4);
    // Zeroed before the resize, which shortens the vector but leaves the old bytes in its memory.
    // Only the first four bytes of the APDU are logged.
    std::fill(record.apdu.begin() + static_cast<long>(header), record.apdu.end(), 0);  // no copy lingers
    record.apdu.resize(header);
    record.withheld = true;
  }
  log.push_back(std::move(record));
  if (log.size() > kMaxLog) log.pop_front();
  return reply;
}

std::vector<Bytes> Token::replyFrames(uint8_t sequence, const Bytes& reply, const ReplyFault& fault) const {
  // Each header field takes the fault's value if there is one and the correct value otherwise, so
  // a fault can spoil one field and leave the rest right.
  auto build = [&](uint8_t seq, bool inverted) {
    Bytes f(23 + reply.size(), 0);
    f[0] = fault.marker0.value_or(0xAA);
    f[1] = fault.marker1.value_or(0x01);
    putLe16(f.data() + 2, fault.lengthField.value_or(static_cast<uint16_t>(reply.size() + 3)));
    f[19] = seq;
    f[20] = fault.tag.value_or(0x12);
    putBe16(f.data() + 21, fault.replyLength.value_or(static_cast<uint16_t>(reply.size())));
    for (size_t i = 0; i < reply.size(); ++i)
      f[23 + i] = inverted ? static_cast<uint8_t>(~reply[i]) : reply[i];
    return f;
  };
  std::vector<Bytes> out;
  for (int i = 0; i < fault.staleFramesFirst; ++i) {
    // Stale frames count on from the request's number and step over 0: after 254 come 255 and then
    // 1. Their payload is inverted, so a host that accepts one gets visibly wrong data.
    uint8_t stale = static_cast<uint8_t>(sequence % 255 + 1 + i);
    if (stale == 0 || stale == sequence) stale = static_cast<uint8_t>(stale + 1);
    out.push_back(build(stale, true));
  }
  out.push_back(build(fault.sequence.value_or(sequence), false));
  return out;
}

std::vector<Token::Report> Token::chunks(const Bytes& frame, bool noLast) {
  std::vector<Report> out;
  // Forty full chunks, 2520 bytes of the frame repeated, with no last flag, so the host never sees
  // an end. The frame must not be empty, or the modulo would divide by zero.
  if (noLast) {
    for (int i = 0; i < 40; ++i) {
      Report r{};
      r[1] = static_cast<uint8_t>(kChunkData | (i == 0 ? kFirst : 0));
      for (size_t k = 0; k < kChunkData; ++k) r[2 + k] = frame[(i * kChunkData + k) % frame.size()];
      out.push_back(r);
    }
    return out;
  }
  // A 100-byte frame gives a chunk of 63 bytes with head 0xBF and one of 37 with head 0x65. An
  // empty frame still gives one chunk, both first and last.
  for (size_t at = 0; at < frame.size() || out.empty(); at += kChunkData) {
    size_t len = std::min(kChunkData, frame.size() - at);
    Report r{};
    r[1] = static_cast<uint8_t>(len | (at == 0 ? kFirst : 0) | (at + len >= frame.size() ? kLast : 0));
    std::memcpy(r.data() + 2, frame.data() + at, len);
    out.push_back(r);
  }
  return out;
}

void Token::onReport1093(simdev::Connection& conn, const uint8_t* data, size_t size) {
  std::vector<Bytes> frames;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Bytes frame(kFrame1093, 0);
    // Skips the report id. A short report is filled up with zeros and a long one is cut.
    if (size > 1) std::memcpy(frame.data(), data + 1, std::min(size - 1, kFrame1093));
    RequestRecord record;
    auto reply = runFrame(frame, conn.id(), {}, false, record);
    // A frame that is not a request is dropped without an answer.
    if (!reply) return;
    frames = replyFrames(record.sequence, *reply, nextFault());
  }
  for (auto& f : frames) {
    simdev::Bytes report{pkt::kPktInputReport, 0};
    f.resize(kFrame1093, 0);  // a longer reply does not fit one report
    report.insert(report.end(), f.begin(), f.end());
    conn.send(report);
  }
}

void Token::onChunk(simdev::Connection& conn, const uint8_t* data, size_t size) {
  std::vector<Report> replyReports;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (size < 2) return;
    const uint8_t head = data[1];
    // Never more than what arrived, whatever length the head byte claims.
    const size_t len = std::min<size_t>(head & 0x3F, size >= 2 ? size - 2 : 0);
    // While a frame is coming in, its sender is the owner; otherwise it is the connection whose
    // feature reply is still waiting.
    const bool foreign = noteForeign(conn, assembling_ ? assemblyOwner_ : featureOwner_);
    // A first chunk restarts the assembly and throws away a half-received frame, even one from
    // another connection.
    if (head & kFirst) {
      assembling_ = true;
      assemblyOwner_ = &conn;
      assembly_.clear();
      assemblyHeads_.clear();
      assemblyInterleaved_ = false;
    } else if (!assembling_) {
      return;  // a chunk that continues nothing
    }
    assemblyInterleaved_ = assemblyInterleaved_ || foreign;
    assemblyHeads_.push_back(head);
    // Chunks are joined in order of arrival, whoever sent them, so two connections sending at once
    // mix their bytes in one frame.
    assembly_.insert(assembly_.end(), data + 2, data + 2 + len);
    if (assembly_.size() > kMaxFrame) {
      assembling_ = false;
      assemblyOwner_ = nullptr;
      return;
    }
    if (!(head & kLast)) return;

    Bytes frame = std::move(assembly_);
    // A moved-from vector has no guaranteed content, so it is cleared before reuse.
    assembly_.clear();
    assembling_ = false;
    assemblyOwner_ = nullptr;
    RequestRecord record;
    auto reply = runFrame(frame, conn.id(), std::move(assemblyHeads_), assemblyInterleaved_, record);
    assemblyHeads_.clear();
    if (!reply) return;
    ReplyFault fault = nextFault();
    for (const auto& f : replyFrames(record.sequence, *reply, fault)) {
      auto c = chunks(f, fault.noLastChunk);
      replyReports.insert(replyReports.end(), c.begin(), c.end());
    }
    if (transport_ == Transport::Feature65) {
      // Replaces what an earlier reply still had waiting. Nothing is sent now; onGetFeature hands
      // out one chunk a poll.
      featureReply_.assign(replyReports.begin(), replyReports.end());
      featureOwner_ = &conn;
      emptyPolls_ = fault.emptyPollsFirst;
      return;
    }
  }
  for (const auto& r : replyReports) {
    simdev::Bytes report{pkt::kPktInputReport};
    report.insert(report.end(), r.begin(), r.end());
    conn.send(report);
  }
}

void Token::onGetFeature(simdev::Connection& conn) {
  Report r{};
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!featureReply_.empty()) {
      noteForeign(conn, featureOwner_);
      // With emptyPolls_ at 2, two polls get a zero report and the third gets the first chunk. A
      // poll with nothing waiting looks the same as an empty one.
      if (emptyPolls_ > 0) {
        --emptyPolls_;
      } else {
        r = featureReply_.front();
        featureReply_.pop_front();
        // The owner goes with the last chunk, so the next request is not taken for interleaving.
        if (featureReply_.empty()) featureOwner_ = nullptr;
      }
    }
  }
  simdev::Bytes out{pkt::kPktFeature};
  out.insert(out.end(), r.begin(), r.end());
  conn.send(out);
}

void Token::onScsi(simdev::Connection& conn, const simdev::Bytes& packet) {
  // u8 type, u8 direction, u8 cdb length, cdb, u32 data-in length, data-out.
  if (packet.size() < 3 || packet[2] != 12 || packet.size() < 3u + 12u + 4u) {
    conn.send(scsiReply(kCheckCondition));
    return;
  }
  const uint8_t* cdb = packet.data() + 3;
  const uint32_t dataIn = le32(packet.data() + 15);
  const Bytes dataOut(packet.begin() + 19, packet.end());
  // Refusal is the default: a branch whose checks fail just leaves this answer in place.
  simdev::Bytes answer = scsiReply(kCheckCondition);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (vendorCommand(cdb, 0x01)) {
      // Data-out is the tag, a big-endian length and the APDU. Fewer bytes than announced are
      // refused, extra ones ignored.
      if (dataOut.size() >= 3 && dataOut[0] == 0x12 && 3u + be16(dataOut.data() + 1) <= dataOut.size()) {
        RequestRecord record;
        record.connection = conn.id();
        record.apdu.assign(dataOut.begin() + 3, dataOut.begin() + 3 + be16(dataOut.data() + 1));
        record.interleaved = noteForeign(conn, pendingReply_ ? pendingOwner_ : nullptr);
        Bytes reply = runApdu(std::move(record));
        ReplyFault fault = nextFault();
        Bytes data{fault.tag.value_or(0x12), 0, 0};
        putBe16(data.data() + 1, fault.replyLength.value_or(static_cast<uint16_t>(reply.size())));
        data.insert(data.end(), reply.begin(), reply.end());
        // The reply waits here for a separate read command and replaces one not yet read.
        pendingReply_ = std::move(data);
        pendingOwner_ = &conn;
        transferLimit_ = fault.transferLimit;
        answer = scsiReply(kGood);
      }
    } else if (vendorCommand(cdb, 0x02)) {
      if (pendingReply_) {
        noteForeign(conn, pendingOwner_);
        Bytes data = std::move(*pendingReply_);
        // A reply can be read once; a second read gets check condition.
        pendingReply_.reset();
        pendingOwner_ = nullptr;
        // The smallest of the three wins: a 2-byte reply makes 5 bytes, and a host asking for 4
        // loses the last one.
        data.resize(std::min<size_t>({data.size(), dataIn, transferLimit_.value_or(data.size())}));
        answer = scsiReply(kGood, data);
      }
    } else if (cdb[0] == 0x12) {
      // Standard INQUIRY data of a removable CD-ROM drive.
      Bytes data = {0x05, 0x80, 0x05, 0x02, 31, 0, 0, 0};
      // These 28 characters and the 8 bytes before them make 36; the 31 in byte 4 counts what
      // follows it.
      for (char c : std::string("Tovelin TR5400 CD-ROM   1.00")) data.push_back(static_cast<uint8_t>(c));
      if (faults.inquiryFirstByte) data[0] = *faults.inquiryFirstByte;
      data.resize(std::min<size_t>(data.size(), dataIn));
      answer = scsiReply(kGood, data);
    } else if (cdb[0] == 0xF9 || cdb[0] == 0xFB || cdb[0] == 0xFF) {
      // Logged before its checks, so refused direct commands show up as well.
      DirectRecord record;
      std::memcpy(record.cdb, cdb, 12);
      record.dataOut = dataOut.size();
      directLog.push_back(record);
      if (directLog.size() > kMaxLog) directLog.pop_front();
      const uint32_t max = firmware->directMaxSize();
      if (cdb[0] == 0xF9) {
        Bytes data{static_cast<uint8_t>(max), static_cast<uint8_t>(max >> 8), static_cast<uint8_t>(max >> 16),
                   static_cast<uint8_t>(max >> 24)};
        data.resize(std::min<size_t>(4, dataIn));
        answer = scsiReply(kGood, data);
      } else if (cdb[0] == 0xFB) {
        firmware->directControl(cdb[1]);
        answer = scsiReply(kGood);
      } else if (cdb[1] == 0x01 && dataOut.size() <= max && dataOut.size() % 512 == 0) {
        const size_t length = le16(cdb + 7);
        // Data-out comes in whole 512-byte blocks and the CDB gives the real length; only that
        // part reaches the firmware.
        if (length <= dataOut.size()) {
          Bytes in(dataOut.begin(), dataOut.begin() + static_cast<long>(length));
          if (auto out = firmware->directCrypt(le32(cdb + 3), cdb[2], in)) {
            directResult_ = std::move(*out);
            // Zero-filled back to the size of data-out: 20 real bytes in a 512-byte block give a
            // 512-byte result.
            directResult_.resize(dataOut.size(), 0);
            answer = scsiReply(kGood);
          }
        }
      } else if (cdb[1] == 0x02 && !directResult_.empty()) {
        Bytes data = std::move(directResult_);
        directResult_.clear();
        data.resize(std::min<size_t>(data.size(), dataIn));
        answer = scsiReply(kGood, data);
      }
    }
  }
  conn.send(answer);
}

}  // namespace hidsim
