// A keyed block cipher in ECB and CBC with its CBC chaining value, the common part of the software cipher
// contexts. The primitives are OpenSSL's, reached through a library context of this module's own (with
// the legacy provider for DES, RC2 and RC4), so that a host's OpenSSL set-up is neither needed nor changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

namespace softcrypto {

enum class Direction { Encrypt, Decrypt };

// An OpenSSL cipher context of one direction and mode; freeing it wipes its key schedule.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Names of OpenSSL ciphers of one algorithm and key size.
struct CipherNames {
  const char* ecb;
  const char* cbc;
};

class BlockCipher {
 public:
  static constexpr size_t kMaxBlock = 16;

  explicit BlockCipher(size_t blockSize);
  ~BlockCipher();
  BlockCipher(const BlockCipher&) = delete;
  BlockCipher& operator=(const BlockCipher&) = delete;

  size_t blockSize() const { return block_; }
  bool keyed() const { return static_cast<bool>(ecb_[0]); }

  // The CBC chaining value, blockSize() bytes; a new key leaves it as it is.
  const uint8_t* iv() const { return iv_; }
  // Copies blockSize() bytes; null sets zeros.
  void setIv(const uint8_t* iv);

  // One block (input and output may coincide). False when no key is set.
  bool cryptBlock(Direction direction, const uint8_t* in, uint8_t* out);
  // CBC over length rounded up to whole blocks (the caller provides them), chaining value taken from and
  // left here. Input and output may be the same buffer. False when no key is set.
  bool cbc(Direction direction, const uint8_t* in, uint8_t* out, size_t length);

  // Forgets the key and the chaining value.
  void clear();

  // Keys all four contexts; false, with the cipher as it was, when OpenSSL refuses. params (may be null)
  // are applied before the key, for ciphers whose key set-up depends on them.
  bool setKey(const CipherNames& names, const uint8_t* key, size_t keyLength, const OSSL_PARAM* params);

 private:
  size_t block_;
  uint8_t iv_[kMaxBlock] = {};
  CipherCtx ecb_[2];  // encrypt, decrypt
  CipherCtx cbc_[2];
};

}  // namespace softcrypto
