/*
 * Runs ECB blocks and CBC data through four OpenSSL contexts, one for each mode and direction, all
 * keyed together by setKey. The chaining value lives in iv_, outside the contexts, so both
 * directions share it and consecutive CBC calls continue one chain.
 */
#include "softcrypto/block_cipher.h"

#include <openssl/crypto.h>

#include <cstring>

#include "provider.h"

namespace softcrypto {

// Cut to 16 so that copies of block_ bytes stay inside iv_.
BlockCipher::BlockCipher(size_t blockSize) : block_(blockSize > kMaxBlock ? kMaxBlock : blockSize) {}

BlockCipher::~BlockCipher() { OPENSSL_cleanse(iv_, sizeof iv_); }

void BlockCipher::setIv(const uint8_t* iv) {
  if (iv)
    std::memcpy(iv_, iv, block_);
  else
    std::memset(iv_, 0, block_);
}

void BlockCipher::clear() {
  for (int i = 0; i < 2; ++i) {
    ecb_[i].reset();
    cbc_[i].reset();
  }
  OPENSSL_cleanse(iv_, sizeof iv_);
}

bool BlockCipher::setKey(const CipherNames& names, const uint8_t* key, size_t keyLength,
                         const OSSL_PARAM* params) {
  // Built aside and moved in only when all four exist; a failure midway frees the new ones and
  // leaves the old key working.
  CipherCtx fresh[4];
  for (int i = 0; i < 4; ++i) {
    // i runs through ECB encrypt, ECB decrypt, CBC encrypt, CBC decrypt.
    fresh[i].reset(newKeyedContext(i < 2 ? names.ecb : names.cbc, i % 2 == 0, key, keyLength, params));
    if (!fresh[i]) return false;
  }
  for (int i = 0; i < 2; ++i) {
    ecb_[i] = std::move(fresh[i]);
    cbc_[i] = std::move(fresh[2 + i]);
  }
  return true;
}

bool BlockCipher::cryptBlock(Direction direction, const uint8_t* in, uint8_t* out) {
  EVP_CIPHER_CTX* ctx = ecb_[direction == Direction::Encrypt ? 0 : 1].get();
  return ctx && cipherUpdate(ctx, in, out, block_);
}

bool BlockCipher::cbc(Direction direction, const uint8_t* in, uint8_t* out, size_t length) {
  const bool encrypt = direction == Direction::Encrypt;
  EVP_CIPHER_CTX* ctx = cbc_[encrypt ? 0 : 1].get();
  if (!ctx) return false;
  // With 16-byte blocks, 17 bytes become 32.
  const size_t total = (length + block_ - 1) / block_ * block_;
  if (total == 0) return true;
  // Decryption chains on the last ciphertext block, which an in-place call overwrites.
  uint8_t next[kMaxBlock];
  if (!encrypt) std::memcpy(next, in + total - block_, block_);
  // Null cipher and key keep the key schedule and reload only the chaining value, which setIv or
  // the other direction may have changed.
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv_, encrypt ? 1 : 0, nullptr) != 1 ||
      !cipherUpdate(ctx, in, out, total))
    return false;
  std::memcpy(iv_, encrypt ? out + total - block_ : next, block_);
  return true;
}

}  // namespace softcrypto
