// Messages of the token I/O proxy service's pipe "\\.\pipe\QuorlanIOSvr" (little-endian 32-bit
// integers), for the client transport and for a service that answers them.
//
// Standard form, 2096 bytes: magic at 0, command at 4, result at 8 (the service's), zero at 12, the
// remote handle at 16 (for discover the name pattern, for open the path), data length at 20, data from 24
// (at most 2072). Discover answers with the row count as result and 256-byte NUL-padded rows from 48;
// open answers with the remote handle at 276. Header form, 16420 bytes (commands 1007 and 1008): the
// handle at 16, the header's first byte at 20 and its next 8 bytes at 21, data length at 32, data from
// 36 (at most 16384).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hiddev::proxypipe {

inline constexpr const char* kPipeName = "\\\\.\\pipe\\QuorlanIOSvr";
inline constexpr int kCallTimeoutMs = 30000;
inline constexpr uint32_t kMagic = 0x71756F72;

inline constexpr size_t kStandardSize = 2096;
inline constexpr size_t kStandardData = 2072;
inline constexpr size_t kHeaderSize = 16420;
inline constexpr size_t kHeaderData = 16384;

inline constexpr size_t kCommandAt = 4, kResultAt = 8, kHandleAt = 16;
inline constexpr size_t kPatternMax = 32;
inline constexpr size_t kPathMax = 260;
inline constexpr size_t kRowsAt = 48, kRowSize = 256, kRowsMax = 8;
inline constexpr size_t kOpenHandleAt = 276;
inline constexpr size_t kLengthAt = 20, kDataAt = 24;
inline constexpr size_t kHeaderByteAt = 20, kHeaderBytes = 9;
inline constexpr size_t kHeaderLengthAt = 32, kHeaderDataAt = 36;

enum command : uint32_t {
  kDiscover = 1000,
  kOpen = 1001,
  kClose = 1002,
  kWrite = 1003,
  kRead = 1004,
  kTransact = 1005,
  kSendWithHeader = 1007,
  kReceiveWithHeader = 1008,
};

inline bool is_header_form(uint32_t cmd) { return cmd == kSendWithHeader || cmd == kReceiveWithHeader; }

uint32_t get32(const uint8_t* p);
void put32(uint8_t* p, uint32_t v);

// A zeroed form of the command's size with magic and command set.
std::vector<uint8_t> new_form(uint32_t cmd);
// Text at an offset, cut to max bytes (the rest of the field stays zero).
void put_text(std::vector<uint8_t>& form, size_t at, const std::string& text, size_t max);
// Text of a NUL-padded field of at most max bytes within the bytes received.
std::string get_text(const uint8_t* form, size_t received, size_t at, size_t max);

// Readers of an answer of `received` bytes; false when the field lies past what arrived.
bool answer_result(const uint8_t* answer, size_t received, int32_t* result);
bool answer_open_handle(const uint8_t* answer, size_t received, int32_t* handle);
// At most min(count, 8) rows, and only whole rows that arrived.
std::vector<std::string> answer_rows(const uint8_t* answer, size_t received, int32_t count);
// The data of an answer of the standard or the header form; false when its length passes what arrived,
// what the form holds or the caller's capacity (out_length in: capacity, out: length).
bool answer_data(const uint8_t* answer, size_t received, bool header_form, uint8_t* out, size_t* out_length);

}  // namespace hiddev::proxypipe
