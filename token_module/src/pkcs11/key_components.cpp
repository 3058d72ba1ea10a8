#define OPENSSL_API_COMPAT 0x10100000L
#include "key_components.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <p11-kit/pkcs11.h>

#include <memory>
#include <new>

#include "rsa_completion.h"

namespace tovelin11 {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};

Bn bnOf(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bytes bytesOf(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

}  // namespace

RsaComponents::~RsaComponents() {
  for (auto& p : part)
    if (!p.empty()) OPENSSL_cleanse(p.data(), p.size());
}

// The components go through completeRsaPrivateKey, the one completion of the module.
tovelin::Rv completeRsaKey(RsaComponents& key) {
  try {
    std::unique_ptr<RSA, RsaFree> rsa(RSA_new());
    Bn n = bnOf(key.part[0]), e = bnOf(key.part[1]), d = bnOf(key.part[2]);
    if (!rsa || !n || !e || !d) return tovelin::rv::HostMemory;
    if (RSA_set0_key(rsa.get(), n.get(), e.get(), d.get()) != 1)
      return tovelin::Rv(CKR_TEMPLATE_INCONSISTENT);
    n.release(), e.release(), d.release();
    switch (tovelin::completeRsaPrivateKey(rsa.get())) {
      case tovelin::kRsaComplete:
        break;
      case tovelin::kRsaExponentsMismatch:
        return tovelin::Rv(CKR_TEMPLATE_INCONSISTENT);
      default:
        return tovelin::Rv(CKR_TEMPLATE_INCOMPLETE);
    }
    const BIGNUM *p, *q, *dmp1, *dmq1, *iqmp;
    RSA_get0_factors(rsa.get(), &p, &q);
    RSA_get0_crt_params(rsa.get(), &dmp1, &dmq1, &iqmp);
    key.part[3] = bytesOf(p);
    key.part[4] = bytesOf(q);
    key.part[5] = bytesOf(dmp1);
    key.part[6] = bytesOf(dmq1);
    key.part[7] = bytesOf(iqmp);
    return tovelin::rv::Ok;
  } catch (const std::bad_alloc&) {
    return tovelin::rv::HostMemory;
  }
}

}  // namespace tovelin11
