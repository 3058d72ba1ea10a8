// The process-wide encryption settings that setCryptMech writes and doCrypt reads.
#pragma once
#include <cstdint>

namespace kmtvxe {

// Written by setCryptMech under apiMutex; doCrypt works on a copy taken under the lock, so a later
// setCryptMech cannot change an operation under way.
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

// setCryptMech's work: resets the settings, checks the arguments in order, stores what passed and
// marks the operation set. 0 or 521, 654, 624, 656, 655, 652, 546, 554, 657.
int storeCryptSettings(int operation, int cryptType, int cryptFormat, int cryptMech, int cipherAlg,
                       const int* mechParams, const unsigned char* mechBytes);

}  // namespace kmtvxe
