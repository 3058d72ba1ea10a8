// The module's own OpenSSL library context and the ciphers fetched from it.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

namespace softcrypto {

// Fetched once per process and kept; null when the name is unknown or its provider is missing.
const EVP_CIPHER* fetchCipher(const char* name);

// A cipher context of the named cipher with params applied, then keyed: the two-step set-up that ciphers
// whose key schedule depends on parameters (RC2's effective bits, variable key lengths) need. Padding is
// off. Null when OpenSSL refuses.
EVP_CIPHER_CTX* newKeyedContext(const char* name, bool encrypt, const unsigned char* key, size_t keyLength,
                                const OSSL_PARAM* params);

// EVP_CipherUpdate over any length (its length argument is an int).
bool cipherUpdate(EVP_CIPHER_CTX* ctx, const unsigned char* in, unsigned char* out, size_t length);

}  // namespace softcrypto
