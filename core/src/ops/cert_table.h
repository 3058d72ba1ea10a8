// The token certificate table: the certificates of the token last listed by getTokenCertsInfo or
// getPubKeys, searched by getCertById. Read and written under apiMutex.
#pragma once
#include <array>
#include <string>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pki/certificate.h"

namespace kmtvxe {

struct TokenCertEntry {
  CK_OBJECT_HANDLE objectHandle = 0;
  PKI_Certificate certificate;
  std::vector<unsigned char> keyId;
  std::string publicKeyText;
};
constexpr size_t kTokenCertMax = 100;
struct TokenCertTable {
  std::array<TokenCertEntry, kTokenCertMax> entries;
  size_t count = 0;
  bool built = false;
};
TokenCertTable& tokenCertTable();
// First valid entry whose public key item equals pubKey; null for none.
const TokenCertEntry* findTokenCert(const std::string& pubKey);

}  // namespace kmtvxe
