// TovelinVSC: the card behind each virtual reader. Answers SELECT, READ BINARY and WRITE BINARY from a
// 128-byte card image kept in a file; imported by the reader driver.
#pragma once

#include "plat/devicemanager.h"
#include "plat/kernel.h"

namespace tovelin_vsc {

using namespace plat::kernel;

constexpr ULONG kCardImageSize = 128;
// The image file; "\??\c:" is the system drive of the kernel stand-in (plat::kernel::setDriveFolder).
constexpr const wchar_t* kCardImagePath = L"\\??\\c:\\TovelinVSC.bin";
// Result of a file access attempted above PASSIVE_LEVEL.
constexpr NTSTATUS kStatusNotPassiveLevel = static_cast<NTSTATUS>(0xC0040100);

NTSTATUS DllInitialize(UNICODE_STRING* registryPath);
NTSTATUS DllUnload();

// A T=0 command (CLA INS P1 P2 P3 data) and the buffer for its answer: data, if any, then the status word.
NTSTATUS SendT0CmdReader(const UCHAR* request, ULONG requestLength, UCHAR* reply, ULONG replyLength,
                         DEVICE_OBJECT* device);
NTSTATUS SendT1CmdReader(const UCHAR* request, ULONG requestLength, UCHAR* reply, ULONG replyLength,
                         DEVICE_OBJECT* device);

// Reads or writes the whole card image.
NTSTATUS accessCardImage(UCHAR* image, bool write);

// The export driver as the kernel loader sees it.
ExportDriverImage exportImage();

}  // namespace tovelin_vsc
