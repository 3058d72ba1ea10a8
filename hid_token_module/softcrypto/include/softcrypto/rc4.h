// The RC4 stream cipher, its state kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "softcrypto/block_cipher.h"

namespace softcrypto {

class Rc4State {
 public:
  bool keyed() const { return static_cast<bool>(ctx_); }

 private:
  friend bool soft_rc4_set_key(Rc4State&, size_t, const uint8_t*);
  friend bool soft_rc4_crypt(Rc4State&, size_t, const uint8_t*, uint8_t*);
  CipherCtx ctx_;
};

// At most the first 256 key bytes are used; false, with the state unchanged, for an empty key.
bool soft_rc4_set_key(Rc4State& state, size_t keyLength, const uint8_t* key);
// XORs the next length bytes of the key stream into the data (in and out may coincide).
bool soft_rc4_crypt(Rc4State& state, size_t length, const uint8_t* in, uint8_t* out);

}  // namespace softcrypto
