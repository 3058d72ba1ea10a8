// Fills in the missing parts of an RSA private key and tests whether curve parameters name a known
// curve over a prime field. completeRsaKey turns parts 0 to 2 into big numbers, splits the
// modulus, derives the other values and writes parts 3 to 7 at the very end, so a failure leaves
// the key as it came. The big numbers are cleared when freed, and the key's own bytes in its
// destructor.
#define OPENSSL_API_COMPAT 0x10100000L
#include "key_components.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <p11-kit/pkcs11.h>

#include <memory>

namespace tovelin11 {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

Bn bn() { return Bn(BN_new()); }
Bn bnOf(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
// The result has the shortest length, without leading zeros; the number zero gives an empty
// vector.
Bytes bytesOf(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

}  // namespace

RsaComponents::~RsaComponents() {
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimised away.
  for (auto& p : part)
    if (!p.empty()) OPENSSL_cleanse(p.data(), p.size());
}

// From n, e and d: k = d*e - 1 = 2^t * r with r odd; for bases g = 2, 3, ... a square root of 1 other
// than +-1 among g^(r*2^i) gives a factor gcd(x - 1, n).
tovelin::Rv completeRsaKey(RsaComponents& key) {
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn n = bnOf(key.part[0]), e = bnOf(key.part[1]), d = bnOf(key.part[2]);
  if (!ctx || !n || !e || !d) return tovelin::rv::HostMemory;
  if (BN_is_zero(n.get()) || BN_is_zero(e.get()) || BN_is_zero(d.get()) || !BN_is_odd(n.get()))
    return tovelin::Rv(CKR_TEMPLATE_INCONSISTENT);
  Bn k = bn(), r = bn(), one = bn(), nMinus1 = bn(), g = bn(), x = bn(), y = bn(), p = bn(), q = bn();
  if (!k || !r || !one || !nMinus1 || !g || !x || !y || !p || !q) return tovelin::rv::HostMemory;
  BN_one(one.get());
  BN_sub(nMinus1.get(), n.get(), one.get());
  BN_mul(k.get(), d.get(), e.get(), ctx.get());
  BN_sub(k.get(), k.get(), one.get());
  // The test for zero also protects the halving loop below, which would never end on zero, as zero
  // is never odd.
  if (BN_is_zero(k.get()) || BN_is_odd(k.get())) return tovelin::Rv(CKR_TEMPLATE_INCONSISTENT);
  // Example: n = 55, e = 3, d = 27 give k = 80 = 2^4 * 5. Base 2 gives x = 2^5 mod 55 = 32, then
  // 34, whose square is 1; gcd(33, 55) = 11 is a factor.
  int t = 0;
  BN_copy(r.get(), k.get());
  while (!BN_is_odd(r.get())) {
    BN_rshift1(r.get(), r.get());
    ++t;
  }
  bool found = false;
  for (unsigned long base = 2; base < 200 && !found; ++base) {
    BN_set_word(g.get(), base);
    if (BN_mod_exp(x.get(), g.get(), r.get(), n.get(), ctx.get()) != 1) return tovelin::rv::HostMemory;
    for (int i = 0; i < t; ++i) {
      // From 1 or -1, squaring leads to nothing but 1, so this base cannot help and the next one
      // is tried.
      if (BN_is_one(x.get()) || BN_cmp(x.get(), nMinus1.get()) == 0) break;
      BN_mod_sqr(y.get(), x.get(), n.get(), ctx.get());
      if (BN_is_one(y.get())) {
        BN_sub(y.get(), x.get(), one.get());
        BN_gcd(p.get(), y.get(), n.get(), ctx.get());
        found = !BN_is_one(p.get()) && BN_cmp(p.get(), n.get()) != 0;
        break;
      }
      BN_copy(x.get(), y.get());
    }
  }
  if (!found) return tovelin::Rv(CKR_TEMPLATE_INCOMPLETE);
  Bn rem = bn(), pm1 = bn(), qm1 = bn(), dp = bn(), dq = bn(), qinv = bn();
  if (!rem || !pm1 || !qm1 || !dp || !dq || !qinv) return tovelin::rv::HostMemory;
  BN_div(q.get(), rem.get(), n.get(), p.get(), ctx.get());
  if (!BN_is_zero(rem.get())) return tovelin::Rv(CKR_TEMPLATE_INCONSISTENT);
  // The larger prime first, as key generators usually order them.
  if (BN_cmp(p.get(), q.get()) < 0) BN_swap(p.get(), q.get());
  // The swap must come before this, since the remaining values depend on which prime is p. For p =
  // 11, q = 5, d = 27 they are 27 mod 10 = 7, 27 mod 4 = 3 and the inverse of 5 mod 11, which is
  // 9.
  BN_sub(pm1.get(), p.get(), one.get());
  BN_sub(qm1.get(), q.get(), one.get());
  BN_mod(dp.get(), d.get(), pm1.get(), ctx.get());
  BN_mod(dq.get(), d.get(), qm1.get(), ctx.get());
  if (!BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get())) return tovelin::Rv(CKR_TEMPLATE_INCONSISTENT);
  key.part[3] = bytesOf(p.get());
  key.part[4] = bytesOf(q.get());
  key.part[5] = bytesOf(dp.get());
  key.part[6] = bytesOf(dq.get());
  key.part[7] = bytesOf(qinv.get());
  return tovelin::rv::Ok;
}

bool isKnownCurve(const Bytes& params) {
  // d2i_ASN1_OBJECT moves the pointer it is given, hence the copy. Curve parameters written out in
  // full are a sequence and not an object identifier, so they fail here.
  const unsigned char* p = params.data();
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size()));
  if (!oid) return false;
  const int nid = OBJ_obj2nid(oid);
  ASN1_OBJECT_free(oid);
  if (nid == NID_undef) return false;
  EC_GROUP* group = EC_GROUP_new_by_curve_name(nid);
  if (!group) return false;
  const bool prime = EC_GROUP_get_field_type(group) == NID_X9_62_prime_field;
  EC_GROUP_free(group);
  return prime;
}

}  // namespace tovelin11
