// Operation layer of encryption: the settings setCryptMech keeps, OAEP encoding, RSA on the token and
// in software, symmetric decryption on the token and PKCS#7 enveloped data.
#pragma once
#include <cstddef>
#include <cstdint>

#include <openssl/evp.h>

#include "p11.h"

class PKI_Certificate;

namespace kmtvxe {

// The process-wide encryption settings. Written by setCryptMech under apiMutex; doCrypt works on a
// copy taken under the lock, so a later setCryptMech cannot change an operation under way.
struct CryptMechSettings {
  int32_t cryptType = -1;             // 0 symmetric, 1 asymmetric
  int32_t cryptFormat = -1;           // type 1: 0 raw RSA, 1 PKCS#1, 2 PKCS#7 enveloped data
  int32_t cryptMech = 0;              // format 0: 0; format 1: 1 PKCS#1 v1.5, 2 OAEP
  int32_t mechParams[3] = {0, 0, 0};  // IV length, or OAEP digest, MGF1 digest, source length
  int32_t cipherAlg = 0;
  unsigned char mechBytes[128] = {};  // IV or OAEP source
  bool encryptSet = false;
  bool decryptSet = false;
};
CryptMechSettings& cryptMechSettings();

// OpenSSL digest of a HashAlg (1 MD5 .. 5 SHA-512); null for any other value.
const EVP_MD* hashAlgDigest(int hashAlg);

// EME-OAEP encoding of msg into exactly k bytes of block. md null: SHA-1; mgfMd null: md.
// 0, 683, 684, 685, 687 or 504.
int addOaepPadding(const EVP_MD* mgfMd, int k, unsigned char* block, const unsigned char* msg, int msgLen,
                   const unsigned char* label, int labelLen, const EVP_MD* md);

// One-line Base64 of bytes into out, which has `room` bytes. 0, 504, 1120 or 531.
int putBase64(const unsigned char* bytes, size_t n, unsigned char* out, size_t room, int& outLen);

// RSA on the token with the key of keyId (hex CKA_ID) on the current slot's logged-in session.
// Encryption (op 0): out receives the Base64 ciphertext. Decryption: input is Base64 text, out
// receives the plaintext. Caller holds apiMutex.
int pkcs1Crypt(const CryptMechSettings& s, int op, const char* keyId, const unsigned char* input,
               int inputLen, unsigned char* out, size_t room, int& outLen);

// Decrypts Base64 input with a secret key of the current slot. Caller holds apiMutex.
int symmetricDecrypt(const CryptMechSettings& s, CK_OBJECT_HANDLE key, const char* input, unsigned char* out,
                     size_t room, int& outLen);

// The PKCS#11 mechanism of a token cipher 0-8; false for any other value.
bool symmetricMechanism(int cipherAlg, CK_MECHANISM_TYPE& type);

// PKCS#7 enveloped data for the ";;"-separated recipients, as PEM text into out. Takes no lock.
int pkcs7Encrypt(int cipherAlg, const unsigned char* input, int inputLen, const char* recipients,
                 unsigned char* out, size_t room, int& outLen);

// Opens PEM enveloped data with the engine's key of (slot, pin, keyId); out receives the content.
// Caller holds apiMutex.
int pkcs7Decrypt(int slot, const char* pin, const char* keyId, const char* certificate, const char* input,
                 unsigned char* out, size_t room, int& outLen);

// Software RSA encryption with the key of a certificate (cert loaded) or of a public-key text.
// out receives the Base64 ciphertext. Sets the text of 680-682 when the RSA operation fails.
int softwareRsaEncrypt(const CryptMechSettings& s, const char* keyText, const PKI_Certificate* cert,
                       const unsigned char* block, int inputLen, unsigned char* out, size_t room,
                       int& outLen);

}  // namespace kmtvxe
