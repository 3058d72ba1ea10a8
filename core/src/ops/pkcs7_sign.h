// PKCS#7 signed data built on the host around the engine's token key.
#pragma once
#include <string>

namespace kmtvxe {

// Signed data (format 2 with the content, 3 detached) as PEM text "PKCS7" into `signature`.
// tbsType 2: tbs is the path of a file whose content is signed. Caller holds apiMutex.
int pkcs7_sign(int slot, const char* pin, const char* keyIdText, const char* certificate,
               const unsigned char* tbs, int tbsLen, int tbsType, std::string& signature);

}  // namespace kmtvxe
