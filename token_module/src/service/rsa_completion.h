// Host-side completion of an RSA private key given as n, e and d: the primes and the CRT values that
// the token needs to store it.
#pragma once

#include <openssl/types.h>

namespace tovelin {

inline constexpr int kRsaComplete = 0;
inline constexpr int kRsaExponentsMismatch = 1;
inline constexpr int kRsaNotFactored = 2;
// Present components stay as they are; only missing ones are filled. A key that has p, q, dmp1, dmq1
// and iqmp is returned unchanged without any check.
int completeRsaPrivateKey(RSA* key);

}  // namespace tovelin
