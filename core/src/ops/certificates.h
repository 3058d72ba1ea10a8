// What the operations read from certificates the same way everywhere: loading certificate text, the
// OpenSSL copy to work on, the public key item and the one-line subject text.
#pragma once
#include <string>

#include <openssl/evp.h>

#include "pki/buf.h"
#include "pki/certificate.h"
#include "pki/owned.h"

namespace kmtvxe {

// Loads certificate text (PEM or bare Base64 of the DER): 0, 1021, 1120 or 1006, with the step's
// log entry.
int loadCertificateText(const char* text, PKI_Certificate& cert);
// Loads a certificate file, PEM or DER: 0 or 1006.
int loadCertificateFile(const char* path, PKI_Certificate& cert);
// A duplicate of the certificate's X509 to work on: 0, or 1005 with the step's log entry.
int duplicateCert(const PKI_Certificate& cert, PKI_X509Ptr& out);
// The public key of a certificate or key as a one-line Base64 body of its "PUBLIC KEY" PEM.
// 0, 1000 (no key or PEM write failed), 649 (nothing read back), 504.
int publicKeyItem(EVP_PKEY* key, std::string& item);
// The item of a DER public-key structure read from a token: publicKeyItem of the key it holds, or
// 1000 when it holds none.
int publicKeyItemOfDer(const PKI_Buf& spki, std::string& item);
// The one-line subject text of the certificate (its first surname and given name). 0 or 1002.
int subjectText(const PKI_Certificate& cert, X509* copy, std::string& text);

}  // namespace kmtvxe
