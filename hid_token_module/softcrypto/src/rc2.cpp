/*
 * Keys RC2 and runs it on byte blocks, on pairs of 32-bit words and in CBC, with the work done by
 * the Rc2Key passed in. The word calls convert to bytes and back around the block call. The CBC
 * call loads the caller's IV first and writes the new chaining value back, so a stream continues
 * through iv and not through the key object.
 */
#include "softcrypto/rc2.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>

namespace softcrypto {
namespace {

void wordsToBytes(const uint32_t halves[2], uint8_t b[kRc2Block]) {
  // Lowest byte first: 0x04030201 in halves[0] becomes 01 02 03 04.
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(halves[i / 4] >> (8 * (i % 4)));
}

void bytesToWords(const uint8_t b[kRc2Block], uint32_t halves[2]) {
  halves[0] = halves[1] = 0;
  for (int i = 0; i < 8; ++i) halves[i / 4] |= static_cast<uint32_t>(b[i]) << (8 * (i % 4));
}

bool cryptWords(uint32_t halves[2], Rc2Key& key, Direction direction) {
  uint8_t b[kRc2Block];
  wordsToBytes(halves, b);
  const bool ok = key.cryptBlock(direction, b, b);
  // On failure the caller's words stay as they were.
  if (ok) bytesToWords(b, halves);
  OPENSSL_cleanse(b, sizeof b);
  return ok;
}

}  // namespace

bool soft_rc2_set_key(Rc2Key& key, size_t keyLength, const uint8_t* keyBytes, int effectiveBits) {
  if (!keyBytes || keyLength == 0) return false;
  if (keyLength > kRc2MaxKey) keyLength = kRc2MaxKey;
  size_t bits = effectiveBits < 1 || effectiveBits > kRc2MaxEffectiveBits
                    ? kRc2MaxEffectiveBits
                    : static_cast<size_t>(effectiveBits);
  // params points at bits instead of holding its value, so bits must live until setKey returns.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits),
                               OSSL_PARAM_END};
  return key.setKey({"RC2-ECB", "RC2-CBC"}, keyBytes, keyLength, params);
}

bool soft_rc2_encrypt_words(uint32_t halves[2], Rc2Key& key) {
  return cryptWords(halves, key, Direction::Encrypt);
}

bool soft_rc2_decrypt_words(uint32_t halves[2], Rc2Key& key) {
  return cryptWords(halves, key, Direction::Decrypt);
}

bool soft_rc2_ecb_crypt(const uint8_t in[kRc2Block], uint8_t out[kRc2Block], Rc2Key& key, int encrypt) {
  return key.cryptBlock(encrypt ? Direction::Encrypt : Direction::Decrypt, in, out);
}

bool soft_rc2_cbc_crypt(const uint8_t* in, uint8_t* out, size_t length, Rc2Key& key, uint8_t iv[kRc2Block],
                        int encrypt) {
  const Direction direction = encrypt ? Direction::Encrypt : Direction::Decrypt;
  // Length 12 gives whole 8 and rest 4.
  const size_t whole = length / kRc2Block * kRc2Block;
  const size_t rest = length - whole;
  key.setIv(iv);
  if (!key.cbc(direction, in, out, whole)) return false;
  if (rest) {
    // The last partial block goes through a block of its own: zero-filled on the way in when encrypting,
    // cut to its length on the way out when decrypting.
    uint8_t block[kRc2Block] = {};
    // Decrypting reads a full block here, so in must hold length rounded up to 8; when encrypting,
    // out needs that much room.
    std::memcpy(block, in + whole, encrypt ? rest : kRc2Block);
    const bool ok = key.cbc(direction, block, block, kRc2Block);
    if (ok) std::memcpy(out + whole, block, encrypt ? kRc2Block : rest);
    OPENSSL_cleanse(block, sizeof block);
    if (!ok) return false;
  }
  // Reached on success alone, so a failed call leaves iv unchanged.
  std::memcpy(iv, key.iv(), kRc2Block);
  return true;
}

}  // namespace softcrypto
