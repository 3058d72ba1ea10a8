/*
 * Splits requests into fixed-size device blocks and joins the replies, over HID reports or
 * mass-storage blocks. On HID each report is acknowledged before the next is sent, and a chain id
 * ties it to the one before; mass-storage blocks have no acknowledgement and start with a word
 * that tells a first block from a later one. Both read paths fetch one block at a time and hand it
 * to an assembler, whose first() sizes the reply and whose next() appends until it is complete.
 * The message functions return 0 for success and a code for the failed step, while the
 * single-block helpers return 1 for success.
 */
#include "transport.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "service_log.h"
#include "slot_table.h"
#include "wire.h"

namespace tovelin {
namespace {

// Set by a request's first acknowledgement and cleared once its reply has been read whole. While
// it is clear, TokenWrite_old may skip one late reply ahead of the acknowledgement.
std::atomic<bool> g_hidAckSeen[kSlotCount];

// The range check comes before the table is touched. The answer is a snapshot, as the service lock
// is released on return.
bool slotIsBound(int slot, bool* massStorage = nullptr) {
  if (slot < 0 || slot >= kSlotCount) return false;
  std::lock_guard<std::recursive_mutex> g(serviceLock());
  const SlotEntry& e = slotEntry(slot);
  if (massStorage) *massStorage = e.isMassStorage != 0;
  return e.isPresent();
}

void randomChainId(uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(std::rand() & 0xFF);
}

bool isAck(const uint8_t* r) { return r[1] == 'O' || r[2] == 'K'; }

// Finds a 4-byte word in a report, one byte at a time; -1 for none.
int findInReport(const uint8_t* report, const uint8_t word[4], int from = 0) {
  for (int i = from; i + 4 <= kHidReportSize; ++i)
    if (std::memcmp(report + i, word, 4) == 0) return i;
  return -1;
}

// Report and block buffers carry request bytes (PINs among them); they are wiped on leaving.
struct Wiped {
  uint8_t* p;
  size_t n;
  ~Wiped() { OPENSSL_cleanse(p, n); }
};

}  // namespace

bool hidAckSeen(int slot) { return slot >= 0 && slot < kSlotCount && g_hidAckSeen[slot]; }

void resetTransportState() {
  for (auto& f : g_hidAckSeen) f = false;
}

// ---- HID

void bindReadEvent(int slot) {
  std::lock_guard<std::recursive_mutex> g(serviceLock());
  SlotEntry& e = slotEntry(slot);
  if (!e.readRecordBound) e.createReadEvent();
}

void unbindReadEvent(int slot) {
  std::lock_guard<std::recursive_mutex> g(serviceLock());
  slotEntry(slot).closeReadEvent();
}

int writeReport(const uint8_t report[64], int slot, DeviceHandle writeHandle) {
  if (!slotIsBound(slot) || !writeHandle) return 0;
  uint8_t out[kHidReportSize];
  Wiped w{out, sizeof out};
  // Byte 0 is the HID report number, 0 for a device without numbered reports; the 64 payload bytes
  // follow it.
  out[0] = 0;
  std::memcpy(out + 1, report, 64);
  return writeHandle->writeReport(out, sizeof out) ? 1 : 0;
}

// On failure the caller's report is untouched, and a short report leaves its tail as it was.
// Callers therefore zero the buffer first and can judge its content without looking at the result.
int ReadData(uint8_t report[kHidReportSize], int slot, int timeoutMs, DeviceHandle readHandle) {
  if (!slotIsBound(slot) || !readHandle) return 0;
  std::vector<uint8_t> got;
  if (readHandle->readReport(got, timeoutMs) != plat::ReadStatus::Ok) return 0;
  size_t n = std::min<size_t>(got.size(), kHidReportSize);
  std::memcpy(report, got.data(), n);
  OPENSSL_cleanse(got.data(), got.size());
  return 1;
}

int TokenWrite_old(const PKI_Buf& request, int slot, int timeoutMs, DeviceHandle readHandle,
                   DeviceHandle writeHandle) {
  // The bound leaves room for the 4-byte prefix, which counts towards the length sent.
  if (request.len < 0 || request.len > kMaxMessageLength - 4) return 1;
  // The prefixed message.
  std::vector<uint8_t> msg(static_cast<size_t>(request.len) + 4);
  Wiped wm{msg.data(), msg.size()};
  std::memcpy(msg.data(), kHidRequestPrefix, 4);
  if (request.len > 0) std::memcpy(msg.data() + 4, request.start, static_cast<size_t>(request.len));
  const size_t n = msg.size();
  // The first report has 64 - 12 = 52 bytes for data. With the prefix, a 48-byte request still
  // fits and a 49-byte one needs a second report. The flag also selects which failure codes are
  // returned.
  const bool single = n <= 52;

  uint8_t report[64];
  Wiped wr{report, sizeof report};
  std::memset(report, 0, sizeof report);
  // First report: marker at 0, big-endian length at 4, chain id at 8, data from 12.
  std::memcpy(report, kFirstMarker, 4);
  putBE32(report + 4, static_cast<uint32_t>(n));
  randomChainId(report + 8);
  size_t chunk = std::min<size_t>(n, 52);
  std::memcpy(report + 12, msg.data(), chunk);
  if (!writeReport(report, slot, writeHandle)) return single ? 3 : 5;

  uint8_t ack[kHidReportSize];
  std::memset(ack, 0, sizeof ack);
  // A timeout leaves the zeroed buffer as it is, so isAck() fails and no separate check is needed.
  ReadData(ack, slot, timeoutMs, readHandle);
  static const uint8_t kFiveByteFirst[9] = {0x00, 0xAE, 0xAE, 0x01, 0x02, 0x00, 0x00, 0x00, 0x05};
  if (std::memcmp(ack, kFiveByteFirst, 9) == 0 && !g_hidAckSeen[slot]) {
    // A late 5-byte reply of an earlier exchange; the acknowledgement follows it.
    std::memset(ack, 0, sizeof ack);
    ReadData(ack, slot, timeoutMs, readHandle);
  }
  if (!isAck(ack)) return single ? 4 : 7;
  g_hidAckSeen[slot] = true;

  size_t done = chunk;
  // Later reports hold 64 - 8 = 56 bytes. For n = 150 the parts are 52, 56 and 42, in three
  // reports.
  while (done < n) {
    // The previous chain id moves to the front; the rest of the report is not cleared.
    std::memcpy(report, report + (done == chunk ? 8 : 4), 4);
    // Must follow the copy above: from the third report on, the previous id lies in these same
    // four bytes and would be lost.
    randomChainId(report + 4);
    size_t part = std::min<size_t>(n - done, 56);
    std::memcpy(report + 8, msg.data() + done, part);
    if (!writeReport(report, slot, writeHandle)) return 8;
    std::memset(ack, 0, sizeof ack);
    ReadData(ack, slot, timeoutMs, readHandle);
    if (!isAck(ack)) return 10;
    done += part;
  }
  return 0;
}

int HidReplyAssembler::first(const uint8_t report[kHidReportSize], PKI_Buf& reply) {
  int at = findInReport(report, kFirstMarker);
  // Length and chain id must lie inside the report as well.
  if (at < 0 || at + 12 > kHidReportSize) return 2;
  length_ = static_cast<int32_t>(getBE32(report + at + 4));
  done_ = 0;
  // A wire length of 0x80000000 or more turns negative in the cast and is caught here, before
  // anything is allocated.
  if (length_ < 0) return 3;
  if (length_ > kMaxMessageLength) return 4;
  std::memcpy(chain_, report + at + 8, 4);
  if (reply.allocate(length_) != 0) return 4;
  // A marker later than byte 1 leaves less room: what does not fit continues in the next report.
  int chunk = std::min({length_, 52, kHidReportSize - (at + 12)});
  if (chunk > 0) std::memcpy(reply.start, report + at + 12, static_cast<size_t>(chunk));
  done_ = chunk;
  return 0;
}

// The report must contain the id announced by the one before it; the id behind that is kept for
// the next call. A lost or foreign report thus ends the reply with code 5.
int HidReplyAssembler::next(const uint8_t report[kHidReportSize], PKI_Buf& reply) {
  int c = findInReport(report, chain_);
  if (c < 0 || c + 8 > kHidReportSize) return 5;
  std::memcpy(chain_, report + c + 4, 4);
  int part = std::min({length_ - done_, 56, kHidReportSize - (c + 8)});
  // Refusing an empty part ensures that each successful call makes progress, so the read loop
  // ends.
  if (part <= 0) return 5;
  std::memcpy(reply.start + done_, report + c + 8, static_cast<size_t>(part));
  done_ += part;
  return 0;
}

int TokenRead_old(PKI_Buf& reply, int slot, int timeoutMs, DeviceHandle readHandle) {
  uint8_t report[kHidReportSize];
  std::memset(report, 0, sizeof report);
  ReadData(report, slot, timeoutMs, readHandle);
  // One acknowledgement still ahead of the reply is skipped. The buffer is cleared again so that a
  // failed read is not judged on the old bytes.
  if (report[1] == 'O' && report[2] == 'K') {
    std::memset(report, 0, sizeof report);
    ReadData(report, slot, timeoutMs, readHandle);
  }
  HidReplyAssembler frame;
  if (int rc = frame.first(report, reply)) return rc;
  while (!frame.complete()) {
    std::memset(report, 0, sizeof report);
    ReadData(report, slot, timeoutMs, readHandle);
    if (int rc = frame.next(report, reply)) return rc;
  }
  g_hidAckSeen[slot] = false;
  return 0;
}

// ---- mass storage

int writeMsdBlock(const uint8_t block[kMsdBlockSize], int slot, DeviceHandle writeHandle) {
  bool msd = false;
  if (!slotIsBound(slot, &msd)) {
    TLOG_WARN("Writing to MSD token failed , token doesn't exixt.");
    return 0;
  }
  if (!writeHandle) {
    TLOG_WARN("Writing to MSD token failed because of invalid handle.");
    return 0;
  }
  // A slot whose token is not mass storage gets no block write, even with a valid handle.
  if (!msd) return 0;
  if (!writeHandle->blockWrite(0, block, kMsdBlockSize)) {
    TLOG_WARN("Writing to MSD token failed with code %d", 0);
    return 0;
  }
  return 1;
}

// Rounds down to whole seconds but gives at least one: 2500 ms becomes 2, and 500 ms or 0 becomes
// 1.
int scsiTimeoutSeconds(int timeoutMs) { return std::max(1, timeoutMs / 1000); }

int readMsdBlock(uint8_t block[kMsdBlockSize], int slot, int timeoutMs, DeviceHandle readHandle) {
  bool msd = false;
  if (!slotIsBound(slot, &msd)) {
    TLOG_WARN("Read data from MSD token failed, token doesn't exixts.");
    return 0;
  }
  if (!msd || !readHandle) return 0;
  // READ(10) of logical block 0x7FFFFFFF, one block; LUN 0.
  static const uint8_t cdb[10] = {0x28, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00};
  plat::ScsiResult r;
  // A short answer counts as a failure even with good status, since the copy below takes a whole
  // block.
  if (!readHandle->scsi(plat::ScsiDirection::In, cdb, sizeof cdb, kMsdBlockSize, nullptr, 0,
                        scsiTimeoutSeconds(timeoutMs), r) ||
      r.status != 0 || r.data.size() < static_cast<size_t>(kMsdBlockSize)) {
    TLOG_WARN("IO Control error, err = %d", static_cast<int>(r.status));
    return 0;
  }
  std::memcpy(block, r.data.data(), kMsdBlockSize);
  OPENSSL_cleanse(r.data.data(), r.data.size());
  return 1;
}

int TokenWrite_MSD(const PKI_Buf& request, int slot, int /*timeoutMs*/, DeviceHandle /*readHandle*/,
                   DeviceHandle writeHandle) {
  TLOG_DEBUG("TokenWrite_MSD");
  uint8_t block[kMsdBlockSize];
  Wiped w{block, sizeof block};
  // A negative length counts as zero, and an empty request still sends one block with its header.
  const int32_t n = std::max(request.len, 0);
  std::memset(block, 0, sizeof block);
  putLE32(block, kMsdFirstRequest);
  putLE32(block + 4, static_cast<uint32_t>(n));
  int chunk = std::min(n, 504);
  if (chunk > 0) std::memcpy(block + 8, request.start, static_cast<size_t>(chunk));
  if (!writeMsdBlock(block, slot, writeHandle)) return 8;
  int done = chunk;
  // The first block has 8 header bytes and 504 of data, later ones 4 and 508. For n = 1100 the
  // parts are 504, 508 and 88.
  while (done < n) {
    // Clearing the block each time keeps bytes of the previous part out of a short last one.
    std::memset(block, 0, sizeof block);
    putLE32(block, kMsdNextRequest);
    int part = std::min(n - done, 508);
    std::memcpy(block + 4, request.start + done, static_cast<size_t>(part));
    if (!writeMsdBlock(block, slot, writeHandle)) return 8;
    done += part;
  }
  return 0;
}

int TokenRead_MSD(PKI_Buf& reply, int slot, int timeoutMs, DeviceHandle readHandle) {
  TLOG_DEBUG("TokenRead_MSD");
  uint8_t block[kMsdBlockSize];
  Wiped w{block, sizeof block};
  if (!readMsdBlock(block, slot, timeoutMs, readHandle)) return 2;
  MsdReplyAssembler frame;
  if (int rc = frame.first(block, reply)) return rc;
  while (!frame.complete()) {
    // Differs from the 2 of a failed first read, so the code tells whether the reply had already
    // begun.
    if (!readMsdBlock(block, slot, timeoutMs, readHandle)) return 6;
    if (int rc = frame.next(block, reply)) return rc;
  }
  return 0;
}

int MsdReplyAssembler::first(const uint8_t block[kMsdBlockSize], PKI_Buf& reply) {
  done_ = length_ = 0;
  if (getLE32(block) != kMsdFirstReply) return 5;
  length_ = static_cast<int32_t>(getLE32(block + 4));
  // An empty reply is an error here, whereas the HID assembler accepts length 0.
  if (length_ <= 0) return 3;
  if (length_ > kMaxMessageLength) return 4;
  if (reply.allocate(length_) != 0) return 4;
  done_ = std::min(length_, 504);
  std::memcpy(reply.start, block + 8, static_cast<size_t>(done_));
  return 0;
}

// Later blocks carry no number or chain id, so they are joined in the order they are read. Call it
// only while the reply is incomplete.
int MsdReplyAssembler::next(const uint8_t block[kMsdBlockSize], PKI_Buf& reply) {
  if (getLE32(block) != kMsdNextReply) return 7;
  int part = std::min(length_ - done_, 508);
  std::memcpy(reply.start + done_, block + 4, static_cast<size_t>(part));
  done_ += part;
  return 0;
}

}  // namespace tovelin
