/*
 * Carries one APDU to a registered device and sorts the outcome into a result code and a status
 * word. Commands go through exchange, which calls run_command, which calls registry_transact;
 * send_chained repeats that for a payload split by the device's data size. The last status is
 * shared by the whole process.
 */
#include "hidcmd/transaction.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>

#include "hiddev/device_discover.h"
#include "hiddev/device_registry.h"
#include "hidcmd/results.h"

namespace hidcmd {
namespace {

// One value for all devices and threads: a later command anywhere overwrites it.
std::atomic<int> g_last_status{0};

bool registered(hiddev::device_base* device) { return hiddev::registry_manager().registered(device); }

// The device was missing from the registry: look again, and drop it when it is there but absent.
// TRANSACT_OK when it is present (another attempt follows), else TRANSACT_DEVICE_GONE.
int presence_step(hiddev::device_base* device, int* status) {
  if (!registered(device)) {
    *status = SW_DEVICE_GONE;
    return TRANSACT_DEVICE_GONE;
  }
  if (device->check_presence() != 0) {
    device->close();
    device->set_state(hiddev::STATE_GONE);
    hiddev::dev_prune();
    *status = SW_DEVICE_GONE;
    return TRANSACT_DEVICE_GONE;
  }
  hiddev::sys_sleep(kPresenceRetryMs);
  return TRANSACT_OK;
}

}  // namespace

int registry_transact(hiddev::device_base* device, apdu_command& command, int* status) {
  size_t length = 0;
  // The first call only asks for the length, so an inconsistent command fails before the device is
  // touched.
  if (command.serialise(nullptr, &length) != 0) {
    *status = SW_NOT_SERIALISED;
    return TRANSACT_NO_LENGTH;
  }
  bytes request(length);
  if (command.serialise(request.data(), &length) != 0) {
    *status = SW_NOT_SERIALISED;
    return TRANSACT_NOT_SERIALISED;
  }
  bytes reply(kReplyBuffer);
  size_t reply_length = 0;
  *status = SW_NOT_REGISTERED;
  for (int attempt = 0; attempt < kTransactAttempts; ++attempt) {
    if (!registered(device)) {
      *status = SW_NOT_REGISTERED;
      // Each failed lookup costs an attempt; a device still missing on the second look ends the
      // call.
      if (presence_step(device, status) != TRANSACT_OK) return TRANSACT_DEVICE_GONE;
      continue;
    }
    device->set_timeout(command.timeout());
    reply_length = reply.size();
    // SW_SUCCESS here means only that the transport worked; the token's own status word replaces
    // it after parsing.
    int r = device->transact(request.data(), request.size(), reply.data(), &reply_length);
    *status = r == 0 ? SW_SUCCESS : r == 2 ? SW_RECEIVE_FAILED : SW_DEVICE_GONE;
    break;
  }
  OPENSSL_cleanse(request.data(), request.size());
  if (*status != SW_SUCCESS) return TRANSACT_TRANSPORT_FAILED;
  // The reported length is capped at the buffer, so parsing stays inside it.
  if (command.parse_reply(reply.data(), std::min(reply_length, reply.size())) != 0) {
    *status = SW_REPLY_TOO_SHORT;
    return TRANSACT_REPLY_TOO_SHORT;
  }
  *status = command.status();
  return TRANSACT_OK;
}

int cmd_last_status() { return g_last_status.load(); }
void set_last_status(int status) { g_last_status.store(status); }

int run_command(hiddev::device_base* device, apdu_command& command) {
  int status = 0;
  int r = registry_transact(device, command, &status);
  // Stored on failure too, so cmd_last_status explains a CMD_EXCHANGE_FAILED.
  set_last_status(status);
  return r == TRANSACT_OK ? CMD_OK : CMD_EXCHANGE_FAILED;
}

int exchange(hiddev::device_base* device, apdu_command& command, bool more_data_ok) {
  if (run_command(device, command) != CMD_OK) return CMD_EXCHANGE_FAILED;
  const int sw = command.status();
  // A refusal by the token is CMD_STATUS, apart from a failed exchange.
  return sw == SW_SUCCESS || (more_data_ok && sw == SW_MORE_DATA) ? CMD_OK : CMD_STATUS;
}

int set_max_data_size(hiddev::device_base* device, int size) {
  if (!registered(device)) return 1;
  // The lower bound of 1 also keeps the loop in send_chained moving forward.
  device->set_max_data_size(std::clamp(size, 1, kMaxLc));
  return 0;
}

int max_data_size(hiddev::device_base* device) {
  return registered(device) ? device->max_data_size() : hiddev::kDefaultMaxDataSize;
}

int send_chained(hiddev::device_base* device, apdu_command& first, const uint8_t* payload, size_t length) {
  first.mark_chained();
  int r = exchange(device, first);
  if (r != CMD_OK) return r;
  const size_t piece = static_cast<size_t>(max_data_size(device));
  for (size_t offset = 0; offset < length; offset += piece) {
    const size_t n = std::min(piece, length - offset);
    // The clone keeps the header; the data is set for each piece, and only the final one is marked
    // last.
    auto fragment = first.clone();
    fragment->set_data(payload + offset, n);
    if (offset + n < length)
      fragment->mark_chained();
    else
      fragment->mark_last();
    r = exchange(device, *fragment);
    if (r != CMD_OK) return r;
  }
  return CMD_OK;
}

}  // namespace hidcmd
