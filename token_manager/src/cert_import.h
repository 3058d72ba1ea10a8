// Writing a certificate file, or a PFX file with its RSA keys, onto a token as PKCS#11 objects.
#pragma once

#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <string>

namespace tokman {

// What a certificate import hands to the key-pair import of the same PFX entry.
struct CertIdentity {
  std::string id, label, subject;
};

// importCertificateFile results.
enum CertResult : int {
  kCertOk = 0,
  kCertBadPath = 1,
  kCertCannotOpen = 2,
  kCertIsPfx = 4,
  kCertInvalid = 5,
  kCertSubjectDecode = 6,
  kCertSubjectEncode = 8,
  kCertIssuerDecode = 9,
  kCertIssuerEncode = 10,
  kCertCreateBase = 10,  // + the result of C_CreateObject
};

// Reads a PEM or DER certificate file (a regular file) and stores it on the session's token.
int importCertificateFile(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const std::string& path);
// Stores a parsed certificate; the identity receives its ID, label and subject DER.
int importCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, X509* cert, CertIdentity* identity);

// importPfxFile results (besides those of the two import functions).
enum PfxResult : int {
  kPfxOk = 0,
  kPfxBadPath = 1,
  kPfxCannotOpen = 2,
  kPfxInvalid = 3,
  kPfxWrongPassword = 4,
  kPfxKeyNotExportable = 5,
};

struct PfxOptions {
  bool importChain = false;
  bool extractable = false;
};

int importPfxFile(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, const std::string& path,
                  const std::string& password, const PfxOptions& options);
// Stores an RSA key pair (public key, then private key): 0, or 10 + the failing C_CreateObject result.
int importRsaKeyPair(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, EVP_PKEY* key,
                     const CertIdentity& identity, bool extractable);

}  // namespace tokman
