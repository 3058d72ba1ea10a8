/*
 * Ties AES key sizes to OpenSSL cipher names and hands the work to the shared block cipher, which
 * holds the key contexts and the chaining value. A context has to be keyed first; until then the
 * block and CBC calls return false.
 */
#include "softcrypto/aes.h"

namespace softcrypto {

bool soft_aes_setkey(AesContext& ctx, const uint8_t* key, unsigned keyBits) {
  static constexpr struct {
    unsigned bits;
    int rounds;
    CipherNames names;
  } kSizes[] = {{128, 10, {"AES-128-ECB", "AES-128-CBC"}},
                {192, 12, {"AES-192-ECB", "AES-192-CBC"}},
                {256, 14, {"AES-256-ECB", "AES-256-CBC"}}};
  for (const auto& size : kSizes) {
    if (size.bits != keyBits) continue;
    if (!ctx.setKey(size.names, key, keyBits / 8, nullptr)) return false;
    // Set only after the key was accepted, so a refusal keeps the old key and its round count
    // together.
    ctx.rounds = size.rounds;
    return true;
  }
  return false;
}

bool soft_aes_encrypt_block(AesContext& ctx, const uint8_t in[kAesBlock], uint8_t out[kAesBlock]) {
  return ctx.cryptBlock(Direction::Encrypt, in, out);
}

bool soft_aes_decrypt_block(AesContext& ctx, const uint8_t in[kAesBlock], uint8_t out[kAesBlock]) {
  return ctx.cryptBlock(Direction::Decrypt, in, out);
}

bool soft_aes_cbc_encrypt(AesContext& ctx, const uint8_t* in, uint8_t* out, size_t length) {
  return ctx.cbc(Direction::Encrypt, in, out, length);
}

bool soft_aes_cbc_decrypt(AesContext& ctx, const uint8_t* in, uint8_t* out, size_t length) {
  return ctx.cbc(Direction::Decrypt, in, out, length);
}

}  // namespace softcrypto
