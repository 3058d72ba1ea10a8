/*
 * Holds the one set of encryption settings that the whole process shares, and checks new values
 * before marking them ready for an operation. A store clears the old values first and fills in
 * each field as its check passes, so a refused call does not bring the earlier values back. Both
 * directions use the same fields; only their marks are separate.
 */
#include "ops/crypt_settings.h"

#include <cstring>

#include "frame/result_codes.h"

namespace kmtvxe {
namespace {

// Checks the arguments in order and stores what passed.
int storeChecked(CryptMechSettings& s, int operation, int cryptType, int cryptFormat, int cryptMech,
                 int cipherAlg, const int* mechParams, const unsigned char* mechBytes) {
  // -1 lies outside the accepted values of these fields, so one not filled in below cannot pass
  // for a choice.
  s.cryptMech = -1;
  s.mechParams[0] = s.mechParams[1] = s.mechParams[2] = 0;
  std::memset(s.mechBytes, 0, sizeof s.mechBytes);
  s.cipherAlg = -1;
  s.cryptType = -1;
  s.cryptFormat = -1;
  if (operation != 0 && operation != 1) return kBadOperation;
  // The cast turns a negative value into a very large one, so a single comparison refuses both
  // ends.
  if (static_cast<unsigned>(cryptType) > 1) return kBadCryptType;
  if (cryptType == 0) {
    s.cryptType = 0;
    if (static_cast<unsigned>(cipherAlg) > 8) return kBadCipher;
    s.cipherAlg = cipherAlg;
    // The ECB ciphers take no IV; the stored length stays 0 and mechParams is ignored.
    if (cipherAlg == 0 || cipherAlg == 3 || cipherAlg == 6) return kOk;
    // The IV is one cipher block: 16 bytes for AES, 8 for DES and triple DES.
    const int need = cipherAlg >= 7 ? 16 : 8;
    if (!mechParams || mechParams[0] < need) return kBadIvLength;
    // The IV has to come with its bytes and fit the fixed store.
    if (mechParams[0] > static_cast<int>(sizeof s.mechBytes) || !mechBytes) return kBadIvLength;
    s.mechParams[0] = mechParams[0];
    std::memcpy(s.mechBytes, mechBytes, static_cast<size_t>(mechParams[0]));
    return kOk;
  }
  if (static_cast<unsigned>(cryptFormat) > 2) return kBadCryptFormat;
  if (cryptMech < 0 || cryptMech > 2) return kBadCryptMechanism;
  s.cryptType = 1;
  if (cryptFormat == 2) {
    s.cryptFormat = 2;
    s.cipherAlg = cipherAlg;
    return kOk;
  }
  if (cryptFormat == 0) {
    s.cryptFormat = 0;
    // Format 0 accepts only mechanism 0, format 1 only 1 or 2.
    if (cryptMech != 0) return kBadCryptMechanism;
    s.cryptMech = 0;
    return kOk;
  }
  s.cryptFormat = 1;
  if (cryptMech == 0) return kBadCryptMechanism;
  s.cryptMech = cryptMech;
  if (cryptMech == 1) return kOk;
  if (!mechParams) return kBadHashAlg;
  if (mechParams[0] < 2 || mechParams[0] > 5) return kBadHashAlg;
  s.mechParams[0] = mechParams[0];
  if (mechParams[1] < 2 || mechParams[1] > 5) return kBadMgfHash;
  s.mechParams[1] = mechParams[1];
  if (mechParams[2] < 0 || mechParams[2] > static_cast<int>(sizeof s.mechBytes)) return kBadOaepSource;
  s.mechParams[2] = mechParams[2];
  if (mechParams[2] > 0 && mechBytes) std::memcpy(s.mechBytes, mechBytes, static_cast<size_t>(mechParams[2]));
  return kOk;
}

}  // namespace

CryptMechSettings& cryptMechSettings() {
  static CryptMechSettings s;
  return s;
}

int storeCryptSettings(int operation, int cryptType, int cryptFormat, int cryptMech, int cipherAlg,
                       const int* mechParams, const unsigned char* mechBytes) {
  CryptMechSettings& s = cryptMechSettings();
  int rc = storeChecked(s, operation, cryptType, cryptFormat, cryptMech, cipherAlg, mechParams, mechBytes);
  // A refused call returns before any mark is set.
  if (rc != kOk) return rc;
  (operation == 0 ? s.encryptSet : s.decryptSet) = true;
  return kOk;
}

}  // namespace kmtvxe
