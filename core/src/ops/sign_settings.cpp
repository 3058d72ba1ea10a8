/*
 * Keeps the signing settings in one static record and replaces them as a whole: a rejected call
 * leaves all five numbers at zero, not at their former values.
 */
#include "ops/sign_settings.h"

#include "frame/result_codes.h"

namespace kmtvxe {

SignMechSettings& signMechSettings() {
  static SignMechSettings settings;
  return settings;
}

int storeSignSettings(int signatureFormat, int signHashAlg, int signMechanism, const PssParams* pssParams) {
  SignMechSettings& s = signMechSettings();
  s.signatureFormat = s.signHashAlg = s.signMechanism = s.saltLen = s.mgfHashAlg = 0;
  // The cast turns a negative number into a huge one, so -1 fails the same single comparison as 4.
  if (static_cast<unsigned>(signatureFormat) > 3) return kBadSignFormat;
  if (static_cast<unsigned>(signHashAlg) > 5) return kBadSignHash;
  if (static_cast<unsigned>(signMechanism) > 2) return kBadSignMechanism;
  if (signMechanism == 2) {
    if (!pssParams) return kParametersEmpty;
    if (pssParams->mgfHashAlg < 2 || pssParams->mgfHashAlg > 5) return kBadMgfHash;
    if (pssParams->saltLen < 0) return kBadSaltLength;
    s.saltLen = pssParams->saltLen;
    s.mgfHashAlg = pssParams->mgfHashAlg;
  }
  s.signatureFormat = signatureFormat;
  s.signHashAlg = signHashAlg;
  s.signMechanism = signMechanism;
  s.isSet = true;
  return kOk;
}

}  // namespace kmtvxe
