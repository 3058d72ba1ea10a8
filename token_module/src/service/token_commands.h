// Token commands: token information, PIN proof and changes, PIN policy and maintenance, the
// firmware predicates and the requester field. Each command is one exchange (the PIN proof two or
// more) and returns Ok, transfer's failure, the token's status or one of the layer's codes (status.h).
// Outputs are written only on success. The commands are built on command_frame.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "status.h"

namespace tovelin {

// Token information.
Rv s_GetTokenVersion(int slot, uint8_t firmwareVersion[2], uint8_t hardwareVersion[2]);
Rv s_GetTokenSerialNumber(int slot, uint8_t serial[16]);
Rv s_GetTokenLabel(int slot, uint8_t label[32]);
Rv s_GetTokenFlags(int slot, uint32_t* flags);
Rv s_GetTokenAttrs(int slot, uint32_t* totalMemory, uint32_t* freeMemory, uint32_t* minPinLength,
                   uint32_t* maxPinLength);

// PIN proof, PIN changes, token initialisation and PIN policy.
Rv s_IsPinCorrect(int slot, int userType, const uint8_t* pin, uint32_t pinLength, int* pinCorrect);
Rv s_SetPin(int slot, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin, uint32_t newLength,
            int userType, int flag);
Rv s_InitPIN(int slot, const uint8_t* pin, uint32_t pinLength, int flag);
Rv s_InitToken(int slot, const uint8_t* soPin, uint32_t soPinLength, const uint8_t label[32], int flag);
Rv s_SetPinConstraints(int slot, int userType, int32_t level, int32_t maxFailedLogins, int32_t minLength,
                       int32_t maxLength);
Rv s_GetPinConstraints(int slot, int userType, uint32_t* level, uint32_t* maxFailedLogins,
                       uint32_t* minLength, uint32_t* maxLength, int flag);

// Maintenance. The recovery commands take the capacity of `data` in *dataLength and return the
// block's length there; a block that does not fit gives CKR_BUFFER_TOO_SMALL with its length.
Rv s_RecoverLockFirmware(int slot, uint32_t code, uint8_t* data, uint32_t* dataLength);
Rv s_RecoverSelftestFail(int slot, uint32_t code, uint8_t* data, uint32_t* dataLength);
Rv s_RecoverLockedSOPIN(int slot, uint32_t code);
Rv s_SetFIPSMode(int slot, uint32_t mode);
Rv s_SetFlashState(int slot, uint32_t word, uint32_t state);
Rv s_SeedRandom(int slot, const uint8_t* seed, uint32_t seedLength, int flag);
Rv s_GenerateRandom(int slot, uint8_t* data, uint32_t n, int flag);
// I/O test: type 1 writes the 1,024 bytes of data, type 2 reads them back. *dataLength holds the
// capacity of data (at least 1,024 for either type, else CKR_BUFFER_TOO_SMALL with 1,024 written).
inline constexpr uint32_t kIoTestBlock = 1024;
Rv s_IOTest(int slot, const uint8_t block16[16], uint8_t* data, uint32_t* dataLength, uint8_t blockIndex,
            uint8_t type, uint8_t byteArg, uint32_t wordArg);
Rv autoDeleteSessionObjs(int slot, uint32_t processId, uint8_t sessionByte);
Rv s_testPassed(int slot);

// Firmware predicates (an unreadable version counts as 0.0).
bool isFirmware_2_54_OrOlder(int slot);
bool isFirmwareAbove_3_76(int slot);
bool isFirmwareAbove_3_80(int slot);
bool isFirmwareAtLeast_3_87(int slot);
bool isFirmwareAbove_3_90(int slot);
bool isFirmwareAtLeast_3_93(int slot);
bool isFirmware_3_52_OrOlder(int slot);
bool isFirmware_3_12(int slot);
bool isFirmwareMajorAbove_4(int slot);
bool isFirmwareWithSessionId(int slot);
// The same rule on a given version.
bool firmwareHasSessionId(uint8_t major, uint8_t minor);

// OwnerField: the 4-byte requester field of object and cryptographic requests.
void putOwnerField(uint8_t out[4], int slot, uint32_t processId, uint32_t sessionHandle);

// "with label \"...\"" or "with serial number ..." into text (room for at least 46 characters).
inline constexpr size_t kDescribeTokenChars = 46;
Rv describeToken(int slot, wchar_t* text);

}  // namespace tovelin
