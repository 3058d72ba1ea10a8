// doCrypt's operation: RSA on the token and in software, symmetric ciphers on the token and PKCS#7
// envelopes, each path a step of its own.
#pragma once
#include <cstddef>

#include <p11-kit/pkcs11.h>

#include "frame/lock.h"
#include "ops/crypt_settings.h"

namespace kmtvxe {

// One doCrypt call: its arguments and the caller's outputs.
struct CryptRequest {
  int operation = 0;  // 0 encryption, 1 decryption
  unsigned long keyHandle = 0;
  int slot = -1;
  const char* pin = nullptr;
  const char* keyId = nullptr;
  const char* certificates = nullptr;
  int inputType = 0;
  const unsigned char* input = nullptr;
  int inputLen = 0;
  unsigned char* out = nullptr;
  int* outLen = nullptr;  // in: the room in out; out: the length written
  unsigned char* outBase64 = nullptr;
  int* outBase64Len = nullptr;
};

// The opening checks, under the lock: 511, 512, 521, 654, 651.
int cryptPreconditions(int operation);

// The operation on a copy of the settings taken now; the operation's mark is spent at its end,
// whatever the outcome. lock: the caller's hold of apiMutex, let go around the long steps.
int runCrypt(const CryptRequest& request, ApiLock& lock);

// RSA with the key pair of keyId (hex CKA_ID) on the current slot's logged-in session. Encryption
// (op 0): out receives the Base64 ciphertext. Decryption: input is Base64 text, out receives the
// plaintext.
int pkcs1Crypt(const CryptMechSettings& s, int op, const char* keyId, const unsigned char* input,
               int inputLen, unsigned char* out, size_t room, int& outLen);

// Decrypts Base64 input with a secret key of the current slot.
int symmetricDecrypt(const CryptMechSettings& s, CK_OBJECT_HANDLE key, const char* input, unsigned char* out,
                     size_t room, int& outLen);

// The PKCS#11 mechanism of a token cipher 0-8; false for any other value.
bool symmetricMechanism(int cipherAlg, CK_MECHANISM_TYPE& type);

}  // namespace kmtvxe
