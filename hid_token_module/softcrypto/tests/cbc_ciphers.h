// The CBC block ciphers as one table, keyed from a value of their key length, for tests that run alike
// over all of them.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "softcrypto/aes.h"
#include "softcrypto/des.h"

namespace softcrypto_test {

using Bytes = std::vector<uint8_t>;
using softcrypto::BlockCipher;
using CbcStep = bool (*)(BlockCipher&, const uint8_t*, uint8_t*, size_t);

template <class Ctx, bool (*F)(Ctx&, const uint8_t*, uint8_t*, size_t)>
bool via(BlockCipher& c, const uint8_t* in, uint8_t* out, size_t n) {
  return F(static_cast<Ctx&>(c), in, out, n);
}

struct CbcCipher {
  const char* name;  // as the openssl program names it
  size_t keyLength;
  size_t block;
  std::function<bool(BlockCipher&, const Bytes& key)> setKey;
  std::function<std::unique_ptr<BlockCipher>()> make;
  CbcStep encrypt, decrypt;

  // A context keyed with key, or null when the key is refused.
  std::unique_ptr<BlockCipher> keyed(const Bytes& key) const {
    auto c = make();
    return setKey(*c, key) ? std::move(c) : nullptr;
  }
};

template <class Ctx>
std::unique_ptr<BlockCipher> make() {
  return std::make_unique<Ctx>();
}

inline std::vector<CbcCipher> cbcCiphers() {
  using namespace softcrypto;
  auto aes = [](unsigned bits) {
    return [bits](BlockCipher& c, const Bytes& k) {
      return soft_aes_setkey(static_cast<AesContext&>(c), k.data(), bits);
    };
  };
  auto des3 = [](BlockCipher& c, const Bytes& k) {
    return soft_des3_setkey(static_cast<Des3Context&>(c), k.data(), k.size());
  };
  const CbcStep aesEnc = via<AesContext, soft_aes_cbc_encrypt>,
                aesDec = via<AesContext, soft_aes_cbc_decrypt>;
  const CbcStep des3Enc = via<Des3Context, soft_des3_cbc_encrypt>,
                des3Dec = via<Des3Context, soft_des3_cbc_decrypt>;
  return {
      {"aes-128-cbc", 16, 16, aes(128), make<AesContext>, aesEnc, aesDec},
      {"aes-192-cbc", 24, 16, aes(192), make<AesContext>, aesEnc, aesDec},
      {"aes-256-cbc", 32, 16, aes(256), make<AesContext>, aesEnc, aesDec},
      {"des-cbc", 8, 8,
       [](BlockCipher& c, const Bytes& k) { return soft_des_setkey(static_cast<DesContext&>(c), k.data()); },
       make<DesContext>, via<DesContext, soft_des_cbc_encrypt>, via<DesContext, soft_des_cbc_decrypt>},
      {"des-ede3-cbc", 24, 8, des3, make<Des3Context>, des3Enc, des3Dec},
      {"des-ede-cbc", 16, 8, des3, make<Des3Context>, des3Enc, des3Dec},
  };
}

}  // namespace softcrypto_test
