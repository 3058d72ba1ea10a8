// The operation contexts the factory builds: token RSA, host digests and HMAC, host block ciphers.
#pragma once

#include <memory>

#include "key_ctx.h"
#include "object.h"

namespace hidp11 {

class pkcs11_token;

// The context of a class for a mechanism and its key (or the new key's template object); null when the
// class has no context here. Construction does not talk to the token.
std::unique_ptr<pkcs11_key_ctx> make_context(ctx_class cls, const CK_MECHANISM& m, const object_ptr& key,
                                             pkcs11_token& token);

// The public-key blob of an RSA key object; CKR_KEY_SIZE_RANGE for a modulus over 256 bytes.
CK_RV rsa_public_blob(const pkcs11_object& key, void* blob /* skapi::RSAPUBLICKEYBLOB */);

// X9.31 padding of value to k bytes, and the check of a k-byte block giving where the value lies.
CK_RV x931_pad(const uint8_t* value, size_t p, uint8_t* out, size_t k);
CK_RV x931_value(const uint8_t* block, size_t k, size_t& offset, size_t& length);

// Unwrapped bytes taken as a DER RSA private key into the new key object's components:
// CKR_DATA_INVALID when they are no such key, CKR_KEY_SIZE_RANGE under 1024 bits.
CK_RV private_key_from_unwrapped(const uint8_t* der, size_t length, pkcs11_object& key);

// Unwrapping by a cipher context: the wrapped bytes decrypted in one step become the new secret key's
// value or the new private key's components; the plain bytes are wiped.
CK_RV unwrap_by_decrypting(pkcs11_key_ctx& ctx, const uint8_t* in, CK_ULONG n, pkcs11_object& key);

// A number attribute's value with its leading zero bytes removed (one zero byte kept for zero).
bytes strip_leading_zeros(const uint8_t* p, size_t n);

}  // namespace hidp11
