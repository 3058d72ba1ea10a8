// RSA encryption in software with the public key of a certificate or a key text, and the EME-OAEP
// encoding it uses.
#pragma once
#include <cstddef>

#include <openssl/evp.h>

#include "ops/crypt_settings.h"
#include "pki/certificate.h"

namespace kmtvxe {

// EME-OAEP encoding of msg into exactly k bytes of block. md null: SHA-1; mgfMd null: md.
// 0, 683, 684, 685, 687 or 504.
int addOaepPadding(const EVP_MD* mgfMd, int k, unsigned char* block, const unsigned char* msg, int msgLen,
                   const unsigned char* label, int labelLen, const EVP_MD* md);

// Encrypts with the key of a certificate (cert loaded) or of a public-key text; out receives the Base64
// ciphertext. Sets the text of 680-682 when the RSA operation fails.
int softwareRsaEncrypt(const CryptMechSettings& s, const char* keyText, const PKI_Certificate* cert,
                       const unsigned char* block, int inputLen, unsigned char* out, size_t room,
                       int& outLen);

}  // namespace kmtvxe
