// Key checks and PSS: whether a key may serve a mechanism for a purpose, the caller's PSS parameters,
// the EMSA-PSS encoding the token then signs as a raw block, MGF1 masks and the modulus length.
#pragma once

#include <cstdint>

#include "crypto_state.h"

namespace tovelin11 {

// Result of Check_Key_Type for a mechanism it does not cover; callers answer CKR_KEY_NOT_NEEDED.
inline constexpr Rv kNotAKeyCheckMechanism{1};

// Reads the key's class, key type and usage attribute (and, for PSS and OAEP except with CKA_VERIFY,
// the modulus length into *modulusLength). 0 when the key suits.
Rv Check_Key_Type(const OpSession& op, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                  CK_ATTRIBUTE_TYPE usage, uint32_t* modulusLength);
// The key's modulus: its length and bit length (keyModulusBytes and keyModulusBits of the state).
Rv readModulus(const OpSession& op, CK_OBJECT_HANDLE key, std::vector<uint8_t>& modulus);
// The length of the key's CKA_MODULUS.
Rv Get_Modulus_Length(const OpSession& op, CK_OBJECT_HANDLE key, CK_ULONG* length);
// Checks the CK_RSA_PKCS_PSS_PARAMS against the mechanism and the key (keyModulusBytes and
// keyModulusBits must be set) and stores them. CKR_MECHANISM_PARAM_INVALID otherwise.
Rv checkPssParams(const CK_MECHANISM& mechanism, CryptoState& state, CK_MECHANISM_TYPE type);
// The EMSA-PSS encoding of a message hash of hLen bytes, keyModulusBytes long, into out.
inline constexpr size_t kRsaBlockBytes = 512;  // moduli up to 4,096 bits
Rv RSA_PSS_Encode(const OpSession& op, const uint8_t* mHash, size_t mHashLength, uint8_t out[kRsaBlockBytes]);
// Checks a PSS signature of a message hash with the verification key's public key, read from the
// token: 0, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE or a failure.
Rv RSA_PSS_Verify(const OpSession& op, const uint8_t* mHash, size_t mHashLength, const uint8_t* signature,
                  size_t signatureLength);
// XORs MGF1(seed) with the state's mgf hash over target.
Rv MGF1_Mask(uint8_t* target, size_t maskLength, const uint8_t* seed, size_t seedLength, CK_ULONG mgf);
// The hash mechanism of an MGF number, 0 for others.
CK_MECHANISM_TYPE mgfHash(CK_ULONG mgf);

}  // namespace tovelin11
