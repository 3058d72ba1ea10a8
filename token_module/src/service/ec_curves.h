// Host-side elliptic-curve work: the named prime curves the module knows, found by the DER object
// identifier of a key's CKA_EC_PARAMS, and ECDSA verification with the module's own point arithmetic
// (mbed TLS multi-precision integers). Results are small numbers: 0 success, others as each function
// says; a failure of the multi-precision library is passed on as its (negative) code.
#pragma once

#include <mbedtls/bignum.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tovelin {

// One row of the table: components as upper-case hexadecimal text (A may carry a minus sign).
struct NamedCurve {
  const char* name;
  const char* oidHex;  // DER of the object identifier
  int fieldBits;
  const char* p;
  const char* a;
  const char* b;
  const char* n;
  const char* gx;
  const char* gy;
};
inline constexpr int kNamedCurveCount = 31;
extern const NamedCurve namedCurveTable[kNamedCurveCount];

// The row that matches the parameters: equal to the row's text, or starting with the row's DER
// bytes. None when absent or unknown.
const NamedCurve* findNamedCurve(const uint8_t* params, size_t length);

// An owned multi-precision integer.
class Mpi {
 public:
  Mpi() { mbedtls_mpi_init(&v_); }
  ~Mpi() { mbedtls_mpi_free(&v_); }
  Mpi(const Mpi& o);
  Mpi& operator=(const Mpi& o);
  mbedtls_mpi* get() { return &v_; }
  const mbedtls_mpi* get() const { return &v_; }

 private:
  mbedtls_mpi v_;
};

struct AffinePoint {
  Mpi x, y;
  bool infinity = true;
};

struct EcGroup {
  Mpi p, a, b, n;
  AffinePoint g;
  std::string name;
};

// 0 and the bit length of the curve's order; 1 when the parameters are absent or unknown.
int findCurveOrderBits(const uint8_t* params, size_t length, int* bits);
// 0, 1 when no row matches, or the library's code when a table number does not parse.
int loadNamedCurve(const uint8_t* params, size_t length, EcGroup& group, int* fieldBits);
// The first ceil(bits / 8) bytes of the hash: whole bytes, nothing shifted. That is the token's rule,
// which the module follows so that host and token agree on every curve (for orders whose bit length
// is not a multiple of 8 it keeps up to 7 bits more than the standard's leftmost-bits rule). 1 when the
// output or the hash is absent or the hash is empty.
int truncateHashToOrder(uint8_t* out, size_t* outLength, const uint8_t* hash, size_t hashLength, int bits);
// The uncompressed point of a CKA_EC_POINT value: a DER OCTET STRING (short form or the one-byte long
// form 0x81) holding 04 || X || Y, with every length checked. 0, or 2 for anything else.
int readEcPoint(Mpi& x, Mpi& y, const uint8_t* value, size_t length);
// r is the first half of the signature, s the second, each big-endian.
int readEcdsaSignature(Mpi& r, Mpi& s, const uint8_t* signature, size_t length);

inline constexpr int kEcPointAtInfinity = 95;
inline constexpr int kEcSignatureMismatch = 105;
inline constexpr int kEcKeyNotOnCurve = 3;
// 0 valid; kEcPointAtInfinity when u1*G + u2*Q is the point at infinity; kEcSignatureMismatch when
// x(R) mod N differs from r, or r or s lies outside [1, N); kEcKeyNotOnCurve when Q is not a point of
// the curve; other values are arithmetic failures.
int verifyEcdsa(const Mpi& r, const Mpi& s, const EcGroup& group, const AffinePoint& q, const Mpi& e);

// Scalar multiplication k*P in affine coordinates (through Jacobian coordinates); exposed for tests.
int multiplyAffinePoint(const EcGroup& group, const Mpi& k, const AffinePoint& point, AffinePoint& out);
// Width-w non-adjacent form, least significant digit first; 2 for w = 1.
int recodeWnaf(const Mpi& k, int w, std::vector<int>& digits);

}  // namespace tovelin
