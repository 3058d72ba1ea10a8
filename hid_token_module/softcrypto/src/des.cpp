/*
 * Thin single and triple DES entry points over a caller-owned context: setting a key names the ECB
 * and CBC forms of the cipher, and the block and CBC calls then pass the direction on to that same
 * context. Both triple DES key calls end in soft_des3_set3key, which takes 24 bytes. Success comes
 * back as a bool.
 */
#include "softcrypto/des.h"

#include <openssl/crypto.h>

#include <cstring>

namespace softcrypto {

bool soft_des_setkey(DesContext& ctx, const uint8_t key[8]) {
  return ctx.setKey({"DES-ECB", "DES-CBC"}, key, 8, nullptr);
}

bool soft_des_crypt_block(DesContext& ctx, Direction direction, const uint8_t in[kDesBlock],
                          uint8_t out[kDesBlock]) {
  return ctx.cryptBlock(direction, in, out);
}

bool soft_des_cbc_encrypt(DesContext& ctx, const uint8_t* in, uint8_t* out, size_t length) {
  return ctx.cbc(Direction::Encrypt, in, out, length);
}

bool soft_des_cbc_decrypt(DesContext& ctx, const uint8_t* in, uint8_t* out, size_t length) {
  return ctx.cbc(Direction::Decrypt, in, out, length);
}

bool soft_des3_set3key(Des3Context& ctx, const uint8_t key[24]) {
  return ctx.setKey({"DES-EDE3-ECB", "DES-EDE3-CBC"}, key, 24, nullptr);
}

bool soft_des3_setkey(Des3Context& ctx, const uint8_t* key, size_t length) {
  if (!key || (length != 16 && length != 24)) return false;
  // A 16-byte value is K1 K2, and its first 8 bytes are repeated to give K1 K2 K1; a 24-byte value
  // is copied unchanged.
  uint8_t full[24];
  std::memcpy(full, key, 16);
  std::memcpy(full + 16, length == 24 ? key + 16 : key, 8);
  const bool ok = soft_des3_set3key(ctx, full);
  // Wipes the stack copy whether or not the key was accepted.
  OPENSSL_cleanse(full, sizeof full);
  return ok;
}

bool soft_des3_crypt_block(Des3Context& ctx, Direction direction, const uint8_t in[kDesBlock],
                           uint8_t out[kDesBlock]) {
  return ctx.cryptBlock(direction, in, out);
}

bool soft_des3_cbc_encrypt(Des3Context& ctx, const uint8_t* in, uint8_t* out, size_t length) {
  return ctx.cbc(Direction::Encrypt, in, out, length);
}

bool soft_des3_cbc_decrypt(Des3Context& ctx, const uint8_t* in, uint8_t* out, size_t length) {
  return ctx.cbc(Direction::Decrypt, in, out, length);
}

}  // namespace softcrypto
