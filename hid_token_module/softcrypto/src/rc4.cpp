/*
 * Keys an RC4 stream and runs data through it, continuing the keystream from call to call.
 */
#include "softcrypto/rc4.h"

#include "provider.h"

namespace softcrypto {

bool soft_rc4_set_key(Rc4State& state, size_t keyLength, const uint8_t* key) {
  if (!key || keyLength == 0) return false;
  // The key schedule reads at most 256 key bytes.
  if (keyLength > 256) keyLength = 256;
  CipherCtx ctx(newKeyedContext("RC4", true, key, keyLength, nullptr));
  if (!ctx) return false;
  // Replaced only once the new key has been accepted, so a refused key leaves the old stream in
  // place.
  state.ctx_ = std::move(ctx);
  return true;
}

bool soft_rc4_crypt(Rc4State& state, size_t length, const uint8_t* in, uint8_t* out) {
  return state.ctx_ && cipherUpdate(state.ctx_.get(), in, out, length);
}

}  // namespace softcrypto
