// The two token links: HID reports (64 bytes, 65 with the report id) and mass-storage blocks
// (512 bytes at offset 0 of the volume, read back with SCSI READ(10) of block 0x7FFFFFFF).
// Writers and readers share one call shape so the exchange drives either pair the same way.
#pragma once

#include <cstdint>

#include "pki/buf.h"
#include "plat/device.h"

namespace tovelin {

inline constexpr int kHidReportSize = 65;  // with the report id
inline constexpr int kMsdBlockSize = 512;
// Largest message length a token may announce; nothing larger is allocated.
inline constexpr int32_t kMaxMessageLength = 1 << 20;

inline constexpr uint8_t kFirstMarker[4] = {0xAE, 0xAE, 0x01, 0x02};  // 0x0201AEAE little-endian
inline constexpr uint8_t kHidRequestPrefix[4] = {0x3E, 0x11, 0x09, 0x22};
inline constexpr uint32_t kMsdFirstRequest = 0x0201AEAE;
inline constexpr uint32_t kMsdNextRequest = 0x0402AEAE;
inline constexpr uint32_t kMsdFirstReply = 0x0F09AEAE;
inline constexpr uint32_t kMsdNextReply = 0x1E12AEAE;

using DeviceHandle = plat::Device*;

using TokenWriter = int (*)(const PKI_Buf& request, int slot, int timeoutMs, DeviceHandle readHandle,
                            DeviceHandle writeHandle);
using TokenReader = int (*)(PKI_Buf& reply, int slot, int timeoutMs, DeviceHandle readHandle);

// HID.
void bindReadEvent(int slot);
void unbindReadEvent(int slot);
int writeReport(const uint8_t report[64], int slot, DeviceHandle writeHandle);
int ReadData(uint8_t report[kHidReportSize], int slot, int timeoutMs, DeviceHandle readHandle);
int TokenWrite_old(const PKI_Buf& request, int slot, int timeoutMs, DeviceHandle readHandle,
                   DeviceHandle writeHandle);
int TokenRead_old(PKI_Buf& reply, int slot, int timeoutMs, DeviceHandle readHandle);

// Mass storage.
int writeMsdBlock(const uint8_t block[kMsdBlockSize], int slot, DeviceHandle writeHandle);
int readMsdBlock(uint8_t block[kMsdBlockSize], int slot, int timeoutMs, DeviceHandle readHandle);
int TokenWrite_MSD(const PKI_Buf& request, int slot, int timeoutMs, DeviceHandle readHandle,
                   DeviceHandle writeHandle);
int TokenRead_MSD(PKI_Buf& reply, int slot, int timeoutMs, DeviceHandle readHandle);
// SCSI time-out for a transport time-out: whole seconds, at least 1.
int scsiTimeoutSeconds(int timeoutMs);

// Reply framing, apart from the I/O so that any report or block sequence can be fed to it. The
// readers feed what they read; the error numbers are those of the readers.
class HidReplyAssembler {
 public:
  // The first report (with the report id): finds the marker anywhere in it and takes the length, the
  // chain id and the first bytes. 0, or 2 no marker (or no room for its header), 3 negative length,
  // 4 a length beyond kMaxMessageLength or no memory for the reply.
  int first(const uint8_t report[kHidReportSize], PKI_Buf& reply);
  // A next report: continues after the current chain id. 0, or 5 when the chain id is not found or
  // the report holds no data after it.
  int next(const uint8_t report[kHidReportSize], PKI_Buf& reply);
  bool complete() const { return done_ >= length_; }

 private:
  uint8_t chain_[4] = {};
  int32_t length_ = 0, done_ = 0;
};

class MsdReplyAssembler {
 public:
  // The first block. 0, or 5 wrong marker, 3 length not above 0, 4 a length beyond
  // kMaxMessageLength or no memory for the reply.
  int first(const uint8_t block[kMsdBlockSize], PKI_Buf& reply);
  // A next block. 0, or 7 wrong marker.
  int next(const uint8_t block[kMsdBlockSize], PKI_Buf& reply);
  bool complete() const { return done_ >= length_; }

 private:
  int32_t length_ = 0, done_ = 0;
};

// Per-slot acknowledgement state of the HID writer (set by an acknowledgement, cleared by a whole reply).
bool hidAckSeen(int slot);
void resetTransportState();

}  // namespace tovelin
