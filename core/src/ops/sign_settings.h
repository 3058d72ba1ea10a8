// The process-wide signing settings that setSignMech writes and the signing operations read.
#pragma once
#include <cstdint>

#include "kmtvxe/kmtvxe.h"

namespace kmtvxe {

// All zero at load. Written by setSignMech under apiMutex.
struct SignMechSettings {
  int32_t signatureFormat = 0;  // 0 raw RSA, 1 PKCS#1, 2 PKCS#7 with content, 3 PKCS#7 detached
  int32_t signHashAlg = 0;      // HashAlg the host digests with first; 0 none
  int32_t signMechanism = 0;    // 0 CKM_RSA_X_509, 1 CKM_RSA_PKCS, 2 CKM_RSA_PKCS_PSS
  int32_t saltLen = 0;          // PSS only
  int32_t mgfHashAlg = 0;       // PSS only, HashAlg 2-5
  bool isSet = false;
};
SignMechSettings& signMechSettings();

// setSignMech's work: clears the settings, checks the new ones in order and stores them.
// 0, 541, 544, 540, 669, 554, 555.
int storeSignSettings(int signatureFormat, int signHashAlg, int signMechanism, const PssParams* pssParams);

}  // namespace kmtvxe
