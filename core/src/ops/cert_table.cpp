/*
 * Keeps one certificate table for the whole process and searches its first count entries by public
 * key text.
 */
#include "ops/cert_table.h"

namespace kmtvxe {

TokenCertTable& tokenCertTable() {
  static TokenCertTable table;
  return table;
}

const TokenCertEntry* findTokenCert(const std::string& pubKey) {
  const TokenCertTable& t = tokenCertTable();
  for (size_t i = 0; i < t.count; ++i)
    if (t.entries[i].publicKeyText == pubKey) return &t.entries[i];
  return nullptr;
}

}  // namespace kmtvxe
