// Pieces of the signature functions that verification shares.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "crypto_state.h"

namespace tovelin11 {

bool isHashSignMechanism(CK_MECHANISM_TYPE m);
bool isPssMechanism(CK_MECHANISM_TYPE m);
// 2 * ceil(order bits / 8) of an EC key, with the key's CKA_EC_PARAMS.
Rv Get_EC_Signature_Length(const OpSession& op, CK_OBJECT_HANDLE key, CK_ULONG* length,
                           std::vector<uint8_t>& params);
// Reads the key's modulus and checks the PSS parameters (keyModulusBytes from the key check when given).
Rv startPss(const OpSession& op, CK_MECHANISM_PTR m, CK_OBJECT_HANDLE key, uint32_t modulusLength);

// The part calls of hash-then-sign and hash-then-verify: the data goes into the host digest.
Exit hashUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                uint32_t Session_Record::*active, CK_MECHANISM_TYPE CryptoState::*mechanism);

// The opening checks of the part and final calls of signing and verification, with the module lock
// held: the session, the old firmware (it has no part calls), the hash-then-sign mechanisms (they run
// `hashed`), the login kind and the active operation. None when the call goes on.
std::optional<Exit> partCallChecks(const std::optional<OpSession>& op, uint32_t Session_Record::*active,
                                   CK_MECHANISM_TYPE CryptoState::*mechanism,
                                   const std::function<CK_RV()>& hashed);

}  // namespace tovelin11
