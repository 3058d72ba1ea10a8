// The OpenSSL PKCS#11 engine: loaded once through OpenSSL's dynamic engine, pointed at the bound
// module, and asked for token keys as EVP_PKEY objects. Callers hold apiMutex.
#pragma once
#include <string>

#include "pki/owned.h"

namespace kmtvxe {

// File name of the PKCS#11 engine.
extern const char kEngineFileName[];

// Loads the engine from engineDir (null or empty: the system engine folder) and points it at the
// bound module. 0, 527, 691 or 960-977; for the last, `detail` holds OpenSSL's text of the failure.
int loadEngine(const char* engineDir, std::string& detail);

// The token's private key of keyId (hex CKA_ID) on the slot, through the loaded engine, logged under
// "getEVPPKey". 0, 627, 224, 504, 527, 666 or 960-977. A failure releases the engine and clears its
// ready flag, so that the next initENG loads it again.
int getEVPPKey(int slot, const char* pin, const char* keyId, PKI_EvpKeyPtr& key);

}  // namespace kmtvxe
