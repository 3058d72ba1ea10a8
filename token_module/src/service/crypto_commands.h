// Token commands: cryptography. The token signs, verifies (old firmware), runs HMACs on keys it holds,
// encrypts and decrypts; the host hands it a named curve's components before ECDSA work (the curve
// dialogue) and verifies ECDSA signatures itself. Every command names its requester with the
// OwnerField (slot, process id, session handle) and sends its request enciphered when `flag` is set.
// Results: Ok, transfer's failure, the token's status or one of the layer's codes (status.h).
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "requester.h"
#include "status.h"

namespace tovelin {

// The layer's codes that share their values with codes of other commands.
inline constexpr Rv kHmacContextLength = rv::RecoveryReplyShort;  // 0x82300003
inline constexpr Rv kReplyOutputShort = rv::Md5Start;             // 0x82500005
inline constexpr Rv kHmacMacShort = rv::Md5Digest;                // 0x82600006

// Signs data (12) with the mechanism field `mechanism`, or without the field when it is 0.
// The reply must carry exactly `capacity` bytes.
Rv s_Sign_RSA(const Requester& who, uint32_t mechanism, const uint8_t* data, uint32_t dataLength,
              uint8_t* signature, uint32_t capacity, uint32_t key);
// Old firmware's form of 12: *length is the capacity of signature (or none) and comes back as the
// signature's length; a signature that does not fit gives CKR_BUFFER_TOO_SMALL and is not copied.
Rv s_Sign_FIRMWARE_2_54_AND_BEFORE(const Requester& who, const uint8_t* data, uint32_t dataLength,
                                   uint8_t* signature, uint32_t* length, uint32_t key);
// ECDSA (112) after the curve dialogue; the hash is cut to the order's length in whole bytes.
Rv s_Sign_ECDSA(const Requester& who, uint32_t mechanism, const uint8_t* hash, uint32_t hashLength,
                uint8_t* signature, uint32_t capacity, uint32_t key, const uint8_t* curveParams,
                uint32_t curveParamsLength);
// Verification on the token (13): Ok for a valid signature, else the token's verdict.
Rv s_Verify_FIRMWARE_2_54_AND_BEFORE(uint32_t mechanism, const Requester& who, const uint8_t* data,
                                     uint32_t dataLength, const uint8_t* signature, uint32_t signatureLength,
                                     uint32_t key);
// ECDSA verification on the host with the key read from the token.
Rv s_Verify_ECDSA(const Requester& who, const uint8_t* hash, uint32_t hashLength, const uint8_t* signature,
                  uint32_t signatureLength, uint32_t key);
// Its work on the host, with the key's CKA_EC_PARAMS and CKA_EC_POINT as the token gave them; apart
// so that it can be tried on any bytes.
struct Step;
Step verifyEcdsaWithKey(const std::vector<uint8_t>& params, const std::vector<uint8_t>& point,
                        const uint8_t* hash, uint32_t hashLength, const uint8_t* signature,
                        uint32_t signatureLength);
// HMAC start (121): the keyed digest context and the operation word.
Rv s_SignInit(const Requester& who, uint32_t key, uint32_t mechanism, uint8_t* context,
              uint32_t contextLength, uint32_t* operationWord);
// HMAC finish (122): macLength is the full MAC length the caller expects.
Rv s_SignFinal(const Requester& who, uint8_t* mac, uint32_t macLength, uint32_t mechanism,
               const uint8_t* context, uint32_t contextLength, uint32_t operationWord);
// Symmetric decryption and encryption (17, 23) of exactly `capacity` output bytes; the padded CBC
// mechanisms go as their plain forms.
Rv s_Decrypt(const Requester& who, const uint8_t* input, uint32_t inputLength, uint8_t* output,
             uint32_t capacity, uint32_t key, const CK_MECHANISM& mechanism);
Rv s_Encrypt(const Requester& who, const uint8_t* input, uint32_t inputLength, uint8_t* output,
             uint32_t capacity, uint32_t key, const CK_MECHANISM& mechanism, bool log);
// RSA decryption (17): *length is the capacity of output and comes back as the result's length; a
// result that does not fit gives CKR_BUFFER_TOO_SMALL and is not copied.
Rv s_Decrypt_RSA(const Requester& who, const uint8_t* input, uint32_t inputLength, uint8_t* output,
                 uint32_t* length, uint32_t key, const CK_MECHANISM& mechanism);
// The curve dialogue (104): hands the token the named curve's components it asks for.
Rv s_SendEcParams(const uint8_t* curveParams, uint32_t curveParamsLength, int slot, int flag);

}  // namespace tovelin
