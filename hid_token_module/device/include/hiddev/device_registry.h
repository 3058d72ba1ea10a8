// The process-wide device registry: the one device manager of the process, reached by every other layer
// through these functions. Devices are the transport objects; one that is not in the manager's list is
// never touched (the call returns 1). Callers serialise on the smart-key API's mutex: the registry and
// its cursor have no lock of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hiddev/device_base.h"
#include "hiddev/device_discover.h"

namespace hiddev {

// The manager of the process, made on first use and destroyed with the module (deleting every transport).
device_manager& registry_manager();

// refresh then prune; the number of devices the discovery found.
int dev_refresh(const std::string& filter);
// The manager's enumeration; always 0.
int dev_enumerate(int* gone, int* fresh, const std::string& filter);
// Walk the registered devices in state `state` (3: any) with the registry's cursor: the device's name,
// or none at the end (device then null).
std::optional<std::string> dev_first(device_base** device, int state);
std::optional<std::string> dev_next(device_base** device, int state);
// 0 ok, 1 not registered, 2 open failed.
int dev_open(device_base* device);
// The first registered device of exactly that name: 0 and the device, 1 none, 2 its open failed.
int dev_open_by_name(const std::string& name, device_base** device);
int dev_close(device_base* device);
std::optional<std::string> dev_name(device_base* device);
int dev_set_name(device_base* device, const std::string& name);
int dev_unlock(device_base* device);
int dev_prune();
// Moves the cursor on when it stands on the device, then removes and deletes it; 1 when not registered.
int dev_remove(device_base* device);
int dev_direct_max(device_base* device, uint32_t* size);
int dev_direct_control(device_base* device, uint8_t control);
int dev_direct_crypt(device_base* device, uint32_t algorithm, int mode, const uint8_t* input, size_t length,
                     uint8_t* output, size_t* output_length);
int dev_direct_encrypt(device_base* device, uint32_t algorithm, const uint8_t* input, size_t length,
                       uint8_t* output, size_t* output_length);
int dev_direct_decrypt(device_base* device, uint32_t algorithm, const uint8_t* input, size_t length,
                       uint8_t* output, size_t* output_length);

}  // namespace hiddev
