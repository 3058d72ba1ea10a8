// Usage profile check: does a certificate carry the key usages a profile asks for?
#pragma once
#include "pki/certificate.h"

namespace kmtvxe {

// 0 when the certificate fits the profile ("KeyUsage::" items ";" "ExtendedKeyUsage::" items), else
// the code of the first requirement it misses (576-618) or 1005.
int inCheckUsage(const PKI_Certificate& cert, const char* profile);

}  // namespace kmtvxe
