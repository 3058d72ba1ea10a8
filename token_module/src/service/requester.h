// Who asks the token: the OwnerField's slot, process id and session handle, and whether requests go
// enciphered. The token access layer and the PKCS#11 layer share this one type.
#pragma once

#include <cstdint>

namespace tovelin {

struct Requester {
  int slot;
  uint32_t processId;
  uint32_t session;
  int flag;  // the slot's logged-in byte: requests go enciphered when set
};

}  // namespace tovelin
