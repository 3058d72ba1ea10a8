// The token's key work, done with OpenSSL: RSA and elliptic-curve keys (checks, completion,
// generation, signatures, encryption) and the DES, triple-DES and AES modes. Results are statuses.
#pragma once

#include "commands.h"

namespace tovsim {

// RSA. Components are the big-endian values of the key object's attributes.
uint32_t rsaCheckPublic(TokenObject& o);  // modulus and exponent; sets the modulus bits
// All eight components, or the two primes and the public exponent (the rest is computed and added).
uint32_t rsaCompletePrivate(TokenObject& o);
// X9.31 keys have a modulus of 1,024 to 4,096 bits in steps of 256; others 512 to 4,096 bits.
uint32_t rsaGenerate(uint32_t bits, const Bytes* exponent, bool x931, TokenObject& pub, TokenObject& priv);
// Mechanism 0 is a request without its mechanism field (see signature rules in the .cpp).
uint32_t rsaSign(const TokenObject& key, uint32_t mechanism, const Bytes& data, Bytes& out);
// kOk, kSignatureInvalid or kSignatureLenRange.
uint32_t rsaVerify(const TokenObject& key, uint32_t mechanism, const Bytes& data, const Bytes& signature);
uint32_t rsaEncrypt(const TokenObject& key, uint32_t mechanism, const Bytes& in, Bytes& out);
uint32_t rsaDecrypt(const TokenObject& key, uint32_t mechanism, const Bytes& in, Bytes& out);

// Prime curves the token knows, by the DER object identifier of CKA_EC_PARAMS.
std::optional<int> curveNid(const Bytes& params);
// Whether a component the curve dialogue delivered (request code 16 A, 17 B, 18 P, 19 N, 20 Gx, 21 Gy)
// is the curve's; A and B are compared modulo P, so -3 and P - 3 are one value.
bool curveComponentMatches(int nid, uint8_t code, bool negative, const Bytes& magnitude);
uint32_t ecCheckPublic(TokenObject& o);
uint32_t ecCheckPrivate(TokenObject& o);
uint32_t ecGenerate(const Bytes& params, TokenObject& pub, TokenObject& priv);
// r and s, each as long as the order in whole bytes.
uint32_t ecdsaSign(const TokenObject& key, const Bytes& hash, Bytes& out);

// DES, triple-DES and AES in the modes of the cipher mechanisms (no padding); the key type follows the
// key object: a DES mechanism runs single DES with a DES key and triple DES with a DES3 key.
bool isCipherMechanism(uint32_t mechanism);
uint32_t cipherRun(const TokenObject& key, uint32_t mechanism, const Bytes& iv, bool encrypt, const Bytes& in,
                   Bytes& out);

}  // namespace tovsim
