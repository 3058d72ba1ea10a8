// The encryption that key wrapping runs (C_EncryptInitWithoutLog, C_EncryptWithoutLog and the worker
// EncryptUpdate are declared in p11.h, exported under their C++ names).
#pragma once

#include "p11.h"

namespace tovelin11 {

// Ends the session's encryption, whatever state it is in.
void endEncryption(CK_SESSION_HANDLE hSession);

}  // namespace tovelin11
