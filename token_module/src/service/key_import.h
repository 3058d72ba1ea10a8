// Creating a key object on the token (command 6) from a host template: what key unwrapping needs to
// store the key it decoded. The template's CK_ULONG attributes travel as 4 bytes; no value is logged.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

#include "crypto_commands.h"

namespace tovelin {

Rv createKeyObject(const Requester& who, const CK_ATTRIBUTE* attributes, size_t count, uint32_t* handle);

}  // namespace tovelin
