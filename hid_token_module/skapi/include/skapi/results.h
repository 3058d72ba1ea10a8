// Result codes of the smart-key API, from one table: 0 success, the 0x0A0000xx codes, and the token's
// own codes that only pass status words through (0x0B0000xx, 0x0C0000xx).
#pragma once

#include <cstdint>

namespace skapi {

#define SKAPI_RESULTS(X)                                                   \
  X(SAR_OK, 0x00000000, "success")                                         \
  X(SAR_FAIL, 0x0A000001, "general failure")                               \
  X(SAR_UNKNOWNERR, 0x0A000002, "unknown error")                           \
  X(SAR_INVALIDHANDLEERR, 0x0A000005, "invalid handle")                    \
  X(SAR_INVALIDPARAMERR, 0x0A000006, "invalid parameter")                  \
  X(SAR_NAMELENERR, 0x0A000009, "name too long")                           \
  X(SAR_LOCK_FAILED, 0x0A00000F, "the API's lock could not be had")        \
  X(SAR_INDATALENERR, 0x0A000010, "input length wrong")                    \
  X(SAR_INDATAERR, 0x0A000011, "input data wrong")                         \
  X(SAR_HASHNOTEQUALERR, 0x0A00001A, "hash not equal")                     \
  X(SAR_KEYNOTFOUNDERR, 0x0A00001B, "key not found")                       \
  X(SAR_CERTNOTFOUNDERR, 0x0A00001C, "certificate not found")              \
  X(SAR_BUFFER_TOO_SMALL, 0x0A000020, "buffer too small")                  \
  X(SAR_WAIT_CANCELLED, 0x0A000022, "the device-event wait was cancelled") \
  X(SAR_DEVICE_NOT_FOUND, 0x0A000023, "the device cannot be found")        \
  X(SAR_PIN_INCORRECT, 0x0A000024, "PIN incorrect")                        \
  X(SAR_PIN_LOCKED, 0x0A000025, "PIN locked")                              \
  X(SAR_APPLICATION_EXISTS, 0x0A00002C, "application exists")              \
  X(SAR_USER_NOT_LOGGED_IN, 0x0A00002D, "not logged in")                   \
  X(SAR_APPLICATION_NOT_EXISTS, 0x0A00002E, "application does not exist")  \
  X(SAR_FILE_ALREADY_EXIST, 0x0A00002F, "file exists")                     \
  X(SAR_NO_ROOM, 0x0A000030, "no room")                                    \
  X(SAR_FILE_NOT_EXIST, 0x0A000031, "file does not exist")                 \
  X(SAR_TOKEN_WRONG_P1P2, 0x0B000034, "token: wrong parameters")           \
  X(SAR_TOKEN_NOT_FOUND, 0x0B000035, "token: not found")                   \
  X(SAR_TOKEN_E02, 0x0B000036, "token: status 6E02")                       \
  X(SAR_TOKEN_A9A, 0x0B000038, "token: status 6A9A")                       \
  X(SAR_TOKEN_F01, 0x0B000039, "token: status 6F01 or 6F0D")               \
  X(SAR_TOKEN_F02, 0x0B000040, "token: status 6F02 or 6F0C")               \
  X(SAR_TOKEN_F09, 0x0C000001, "token: status 6F09")                       \
  X(SAR_TOKEN_F0A, 0x0C000002, "token: status 6F0A")                       \
  X(SAR_TOKEN_F0B, 0x0C000003, "token: status 6F0B")

#define SKAPI_ENUM_ENTRY(name, value, text) name = value,
enum result : uint32_t { SKAPI_RESULTS(SKAPI_ENUM_ENTRY) };
#undef SKAPI_ENUM_ENTRY

// The name of a result for messages; "?" for a value outside the table.
const char* result_name(uint32_t r);

// The result of a status word (9000 gives 0; a word the map does not know, SAR_FAIL).
uint32_t map_status_word(int sw);
// The map of the last status word of the command layer.
uint32_t gm_MapStatusWord();
// The outcome of a failed command: the map of the last status word, and SAR_FAIL when that word reads
// as success (a reply of the wrong size answers 9000, and a failure must never read as success).
uint32_t command_failure();

// Symmetric algorithm identifiers.
uint32_t gm_MapAlgId(uint32_t id);
// 0 when the token id is one the token accepts, else 1.
int gm_CheckAlgId(uint32_t token_id);
uint32_t gm_BlockSize(uint32_t token_id);
uint32_t gm_KeyLength(uint32_t token_id);
uint32_t gm_MapHashAlg(uint32_t code);

}  // namespace skapi
