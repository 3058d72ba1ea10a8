// One exchange of a command with a registered token, and what the command functions share: the last
// status word of the process and the per-device command data size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hiddev/device_base.h"
#include "hidcmd/apdu.h"

namespace hidcmd {

inline constexpr size_t kReplyBuffer = 2048;  // the most a transport hands back
inline constexpr int kPresenceRetryMs = 200;
inline constexpr int kTransactAttempts = 3;

// Serialises the command, hands it to the device's transport with the command's time-out and parses
// the reply. Returns a transact_result; *status takes the token's status word, or SW_NOT_SERIALISED ..
// SW_REPLY_TOO_SHORT when the exchange itself failed. A device that is not in the registry is never
// touched.
int registry_transact(hiddev::device_base* device, apdu_command& command, int* status);

// The status word of the last command function (process-wide; callers serialise on the smart-key API's
// mutex, as for everything of this layer).
int cmd_last_status();
void set_last_status(int status);

// registry_transact with the process-wide status word: CMD_OK or CMD_EXCHANGE_FAILED.
int run_command(hiddev::device_base* device, apdu_command& command);
// run_command, then the status judged: CMD_OK, CMD_EXCHANGE_FAILED or CMD_STATUS (6A9E counts as success
// when more_data_ok).
int exchange(hiddev::device_base* device, apdu_command& command, bool more_data_ok = false);

// The command data size of the addressed device (set at connection from its device information); a
// device that is not registered has the default. Values are kept within 1 .. 65535, the bounds of one
// command's data. set_max_data_size returns 1 for a device that is not registered.
int set_max_data_size(hiddev::device_base* device, int size);
int max_data_size(hiddev::device_base* device);

// A chained command: `first` (with its own data) marked chained, then, once it succeeded, the payload in
// fragments of the device's command data size, each a clone of `first` with the chaining bit set but on
// the last. CMD_OK, CMD_EXCHANGE_FAILED or CMD_STATUS at the first failure.
int send_chained(hiddev::device_base* device, apdu_command& first, const uint8_t* payload, size_t length);

}  // namespace hidcmd
