/*
 * Turns one smart-card command into one answer and keeps no card state in memory between commands.
 * SendT0CmdReader settles the instruction first, then the header and its range through checkRange,
 * then both buffer lengths, and only then touches the file through accessCardImage. Once the reply
 * has room for it, the outcome is stored there as a status word, while the NTSTATUS is a separate
 * result for the calling driver. A write reads the whole image, patches it and writes all of it
 * back.
 */
#include "TovelinVSC.h"

#include <cstring>
#include <string>

namespace tovelin_vsc {

namespace {

constexpr UCHAR kInsSelect = 0xA4;
constexpr UCHAR kInsReadBinary = 0xB0;
constexpr UCHAR kInsWriteBinary = 0xD0;
constexpr ULONG kHeaderLength = 5;  // CLA INS P1 P2 P3

struct StatusWord {
  UCHAR sw1, sw2;
};
constexpr StatusWord kSuccess{0x90, 0x00};
constexpr StatusWord kWrongLength{0x67, 0x00};
constexpr StatusWord kWrongParameters{0x6A, 0x00};
constexpr StatusWord kImageFailure{0x65, 0x81};
constexpr StatusWord kNotSupported{0x6A, 0x81};

void putStatus(UCHAR* at, StatusWord sw) {
  at[0] = sw.sw1;
  at[1] = sw.sw2;
}

// The checks READ BINARY and WRITE BINARY share; kSuccess when the range is good.
StatusWord checkRange(ULONG p1, ULONG p2, ULONG p3) {
  if (p3 == 0 || p3 > kCardImageSize) return kWrongLength;
  if (p1 + p2 + p3 >= kCardImageSize || p1 >= kCardImageSize || p2 >= kCardImageSize) return kWrongParameters;
  return kSuccess;
}

bool failed(StatusWord sw) { return sw.sw1 != kSuccess.sw1 || sw.sw2 != kSuccess.sw2; }

}  // namespace

NTSTATUS DllInitialize(UNICODE_STRING* registryPath) {
  std::wstring path = registryPath ? toWString(*registryPath) : std::wstring();
  DbgPrint("SAMPLE: DllInitialize(%S)\n", path.c_str());
  return STATUS_SUCCESS;
}

NTSTATUS DllUnload() {
  DbgPrint("SAMPLE: DllUnload\n");
  return STATUS_SUCCESS;
}

NTSTATUS accessCardImage(UCHAR* image, bool write) {
  // Zw file routines may be called only at PASSIVE_LEVEL, so a caller that holds a spin lock, and
  // so runs at DISPATCH_LEVEL, is turned away before any file work.
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return kStatusNotPassiveLevel;
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, kCardImagePath);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io;
  NTSTATUS status = ZwCreateFile(&file, FILE_READ_DATA | FILE_WRITE_DATA, &attributes, &io, nullptr,
                                 FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF,
                                 FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  LARGE_INTEGER start;
  start.QuadPart = 0;
  status = write ? ZwWriteFile(file, nullptr, nullptr, nullptr, &io, image, kCardImageSize, &start, nullptr)
                 : ZwReadFile(file, nullptr, nullptr, nullptr, &io, image, kCardImageSize, &start, nullptr);
  ZwClose(file);
  return status;
}

NTSTATUS SendT0CmdReader(const UCHAR* request, ULONG requestLength, UCHAR* reply, ULONG replyLength,
                         DEVICE_OBJECT*) {
  // Every answer holds at least the status word.
  if (!request || !reply || replyLength < 2) return STATUS_BUFFER_TOO_SMALL;
  // A request under two bytes has no INS and counts as 0, which ends in 67 00 and an error. A
  // longer one with an unknown INS, such as CA, gets 6A 81 with STATUS_SUCCESS.
  const UCHAR ins = requestLength >= 2 ? request[1] : 0;
  if (ins != kInsSelect && ins != kInsReadBinary && ins != kInsWriteBinary) {
    putStatus(reply, requestLength >= 2 ? kNotSupported : kWrongLength);
    return requestLength >= 2 ? STATUS_SUCCESS : STATUS_DEVICE_DATA_ERROR;
  }
  // SELECT is answered before the header length is checked, so the four bytes 00 A4 04 00 are
  // enough.
  if (ins == kInsSelect) {
    putStatus(reply, kSuccess);
    return STATUS_SUCCESS;
  }
  if (requestLength < kHeaderLength) {
    putStatus(reply, kWrongLength);
    return STATUS_DEVICE_DATA_ERROR;
  }
  const ULONG p1 = request[2], p2 = request[3], p3 = request[4];
  StatusWord range = checkRange(p1, p2, p3);
  if (failed(range)) {
    putStatus(reply, range);
    return STATUS_DEVICE_DATA_ERROR;
  }
  // The command's data and the answer's data stay inside the buffers the caller declared.
  if (ins == kInsWriteBinary ? requestLength < kHeaderLength + p3 : replyLength < p3 + 2) {
    putStatus(reply, kWrongLength);
    return STATUS_DEVICE_DATA_ERROR;
  }
  // Zeroed first, so that a successful read of a file shorter than 128 bytes leaves zeros, not
  // stack contents, in the rest.
  UCHAR image[kCardImageSize] = {};
  if (!NT_SUCCESS(accessCardImage(image, false))) {
    putStatus(reply, kImageFailure);
    return STATUS_DEVICE_DATA_ERROR;
  }
  if (ins == kInsReadBinary) {
    // For P1 = 10 and P3 = 4, image bytes 10 to 13 go to reply[0..3] and the status word to
    // reply[4..5].
    memcpy(reply, image + p1, p3);
    putStatus(reply + p3, kSuccess);
    return STATUS_SUCCESS;
  }
  // Only P3 bytes change; the others must come from the read above, because accessCardImage writes
  // back all 128.
  memcpy(image + p1, request + kHeaderLength, p3);
  if (!NT_SUCCESS(accessCardImage(image, true))) {
    putStatus(reply, kImageFailure);
    return STATUS_DEVICE_DATA_ERROR;
  }
  putStatus(reply, kSuccess);
  return STATUS_SUCCESS;
}

NTSTATUS SendT1CmdReader(const UCHAR*, ULONG, UCHAR*, ULONG, DEVICE_OBJECT*) { return STATUS_SUCCESS; }

ExportDriverImage exportImage() { return ExportDriverImage{"TovelinVSC", DllInitialize, DllUnload}; }

}  // namespace tovelin_vsc
