// Low-level RSA: the components are set one by one, as the key object holds them.
#define OPENSSL_API_COMPAT 0x10101000L

#include "rsa_completion.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>

#include <ctime>
#include <memory>

namespace tovelin {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn newBn() {
  Bn b(BN_new());
  if (!b) throw std::bad_alloc();
  return b;
}

// The search for a nontrivial square root of 1 gives up after this many seconds.
constexpr time_t kFactoringBudgetSeconds = 300;

// p > q with p * q = n, from e and d; false when no factorisation is found.
bool factor(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, BN_CTX* ctx, Bn& p, Bn& q) {
  Bn k = newBn(), g = newBn(), t = newBn(), y = newBn(), y2 = newBn(), ym1 = newBn(), rem = newBn();
  if (!BN_mul(k.get(), e, d, ctx) || !BN_sub_word(k.get(), 1)) return false;
  int s = 0;
  while (s < BN_num_bits(k.get()) && !BN_is_bit_set(k.get(), s)) ++s;
  const time_t start = time(nullptr);
  while (time(nullptr) - start <= kFactoringBudgetSeconds) {
    if (!BN_rand_range(g.get(), n) || !BN_copy(t.get(), k.get())) return false;
    bool found = false;
    for (int i = 0; i < s && !found; ++i) {
      if (!BN_rshift1(t.get(), t.get()) || !BN_mod_exp(y.get(), g.get(), t.get(), n, ctx) ||
          !BN_mod_sqr(y2.get(), y.get(), n, ctx))
        return false;
      found = !BN_is_one(y.get()) && BN_is_one(y2.get());
    }
    if (!found) continue;
    if (!BN_copy(ym1.get(), y.get()) || !BN_sub_word(ym1.get(), 1) || !BN_gcd(p.get(), ym1.get(), n, ctx))
      return false;
    if (BN_is_one(p.get())) continue;
    if (!BN_div(q.get(), rem.get(), n, p.get(), ctx)) return false;
    if (BN_check_prime(p.get(), ctx, nullptr) != 1 || BN_check_prime(q.get(), ctx, nullptr) != 1)
      return false;
    if (BN_cmp(q.get(), p.get()) > 0) std::swap(p, q);
    return true;
  }
  return false;
}

}  // namespace

int completeRsaPrivateKey(RSA* key) {
  const BIGNUM *n, *e, *d, *p0, *q0, *dmp10, *dmq10, *iqmp0;
  RSA_get0_key(key, &n, &e, &d);
  RSA_get0_factors(key, &p0, &q0);
  RSA_get0_crt_params(key, &dmp10, &dmq10, &iqmp0);
  if (p0 && q0 && dmp10 && dmq10 && iqmp0) return kRsaComplete;
  if (!n || !e || !d) return kRsaExponentsMismatch;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) throw std::bad_alloc();

  // The exponents belong together when (m^e)^d = m for a random m.
  Bn m = newBn(), c = newBn(), back = newBn();
  if (!BN_rand_range(m.get(), n) || !BN_mod_exp(c.get(), m.get(), e, n, ctx.get()) ||
      !BN_mod_exp(back.get(), c.get(), d, n, ctx.get()) || BN_cmp(back.get(), m.get()) != 0)
    return kRsaExponentsMismatch;

  Bn p = newBn(), q = newBn();
  if (!factor(n, e, d, ctx.get(), p, q)) return kRsaNotFactored;
  Bn p1 = newBn(), q1 = newBn(), dmp1 = newBn(), dmq1 = newBn(), iqmp = newBn();
  if (!BN_sub(p1.get(), p.get(), BN_value_one()) || !BN_sub(q1.get(), q.get(), BN_value_one()) ||
      !BN_mod(dmp1.get(), d, p1.get(), ctx.get()) || !BN_mod(dmq1.get(), d, q1.get(), ctx.get()) ||
      !BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get()))
    return kRsaNotFactored;
  // The key takes over what it was missing; what it had stays.
  if (!p0 || !q0) {
    if (!RSA_set0_factors(key, p0 ? nullptr : p.release(), q0 ? nullptr : q.release()))
      return kRsaNotFactored;
  }
  if (!RSA_set0_crt_params(key, dmp10 ? nullptr : dmp1.release(), dmq10 ? nullptr : dmq1.release(),
                           iqmp0 ? nullptr : iqmp.release()))
    return kRsaNotFactored;
  return kRsaComplete;
}

}  // namespace tovelin
