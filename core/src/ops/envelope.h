// PKCS#7 enveloped data: made on the host for recipient certificates, opened with a token key
// through the engine.
#pragma once
#include <cstddef>

namespace kmtvxe {

// Envelope for the ";;"-separated recipients, as PEM text into out (room bytes). Takes no lock.
// 0, 511, 504, 518, 624, 1006, 1021, 1120, 1005, 660, 575, 661, 569, 625, 662, 663, 626, 664, 649, 531.
int pkcs7Encrypt(int cipherAlg, const unsigned char* input, int inputLen, const char* recipients,
                 unsigned char* out, size_t room, int& outLen);

// Opens PEM enveloped data with the engine's key of (slot, pin, keyId); out receives the content.
// Caller holds apiMutex.
int pkcs7Decrypt(int slot, const char* pin, const char* keyId, const char* certificate, const char* input,
                 unsigned char* out, size_t room, int& outLen);

}  // namespace kmtvxe
