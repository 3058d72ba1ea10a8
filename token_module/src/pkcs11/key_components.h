// Host-side work on key components for C_CreateObject: completing an RSA private key from its
// modulus and exponents, and recognising a named prime curve.
#pragma once

#include <cstdint>
#include <vector>

#include "status.h"

namespace tovelin11 {

using Bytes = std::vector<uint8_t>;

// The eight RSA components, big-endian, in the order modulus, public exponent, private exponent,
// prime 1, prime 2, exponent 1, exponent 2, coefficient.
struct RsaComponents {
  Bytes part[8];
  ~RsaComponents();
};

// Computes the primes, exponents and coefficient from the modulus, public and private exponent
// (parts 0 to 2). CKR_TEMPLATE_INCONSISTENT when the numbers are not an RSA key, CKR_TEMPLATE_INCOMPLETE
// when the factors cannot be found.
tovelin::Rv completeRsaKey(RsaComponents& key);

// Whether the DER parameters name a prime curve the host knows.
bool isKnownCurve(const Bytes& params);

}  // namespace tovelin11
