// The command layer's codes, each family from one table: status words (the token's, and those the
// transaction sets when the exchange itself fails), results of registry_transact, results of the
// command functions, and errors of the APDU encoder.
#pragma once

namespace hidcmd {

#define HIDCMD_STATUS_WORDS(X)                                                     \
  X(SW_SUCCESS, 0x9000, "success")                                                 \
  X(SW_MORE_DATA, 0x6A9E, "more data follows")                                     \
  X(SW_NOT_SERIALISED, 0x8001, "the command could not be serialised")              \
  X(SW_NOT_REGISTERED, 0x8002, "the device is not registered")                     \
  X(SW_DEVICE_GONE, 0x8003, "the device is gone, or the transport could not send") \
  X(SW_RECEIVE_FAILED, 0x8004, "the transport's receive failed")                   \
  X(SW_REPLY_TOO_SHORT, 0x8005, "the reply is shorter than a status word")

#define HIDCMD_TRANSACT_RESULTS(X)                                     \
  X(TRANSACT_OK, 0, "reply received")                                  \
  X(TRANSACT_NO_LENGTH, 1, "the encoded length could not be computed") \
  X(TRANSACT_NOT_SERIALISED, 2, "the command could not be serialised") \
  X(TRANSACT_DEVICE_GONE, 3, "the device is gone")                     \
  X(TRANSACT_REPLY_TOO_SHORT, 6, "the reply is shorter than 2 bytes")  \
  X(TRANSACT_TRANSPORT_FAILED, 7, "the transport failed")

#define HIDCMD_COMMAND_RESULTS(X)                                               \
  X(CMD_OK, 0, "success")                                                       \
  X(CMD_EXCHANGE_FAILED, 1, "the exchange failed (transport or serialisation)") \
  X(CMD_STATUS, 2, "the token answered a status word other than success")       \
  X(CMD_REPLY_SIZE, 3, "the reply is shorter than needed or larger than the buffer")

#define HIDCMD_APDU_ERRORS(X)                                         \
  X(APDU_INCONSISTENT, -1300, "inconsistent command, or no buffer")   \
  X(APDU_BUFFER_TOO_SMALL, -1303, "buffer smaller than the encoding") \
  X(APDU_NO_DATA, -1400, "nothing to encode or decode")

#define HIDCMD_ENUM_ENTRY(name, value, text) name = value,
enum status_word : int { HIDCMD_STATUS_WORDS(HIDCMD_ENUM_ENTRY) };
enum transact_result : int { HIDCMD_TRANSACT_RESULTS(HIDCMD_ENUM_ENTRY) };
enum command_result : int { HIDCMD_COMMAND_RESULTS(HIDCMD_ENUM_ENTRY) };
enum apdu_error : int { HIDCMD_APDU_ERRORS(HIDCMD_ENUM_ENTRY) };
#undef HIDCMD_ENUM_ENTRY

// Names for messages, "?" for a value outside the table.
const char* status_word_name(int sw);
const char* transact_result_name(int result);
const char* command_result_name(int result);

}  // namespace hidcmd
