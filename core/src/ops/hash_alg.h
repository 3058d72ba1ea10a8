// HashAlg, the library's digest numbering (1 MD5, 2 SHA-1, 3 SHA-256, 4 SHA-384, 5 SHA-512), and what
// each number means to OpenSSL and to PKCS#11: one table for every operation that names a digest.
#pragma once
#include <cstddef>
#include <string>

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

namespace kmtvxe {

struct HashAlgInfo {
  int hashAlg;
  size_t size;                   // digest bytes
  int nid;                       // OpenSSL object identifier
  CK_MECHANISM_TYPE digest;      // the token's digest mechanism
  CK_RSA_PKCS_MGF_TYPE mgf1;     // the MGF1 of PSS and OAEP; 0 for MD5, which has none
  const char* digestInfoPrefix;  // DER DigestInfo header as hex text
  const EVP_MD* (*md)();
};

// The row of a HashAlg; null for values outside 1-5.
const HashAlgInfo* hashAlgInfo(int hashAlg);
// Digest size in bytes of a HashAlg; 0 for any other value.
size_t hashAlgSize(int hashAlg);
// DER DigestInfo header of a HashAlg as hex text; empty for values outside 1-5.
std::string digestInfoPrefix(int hashAlg);
// OpenSSL digest of a HashAlg; null for any other value.
const EVP_MD* hashAlgDigest(int hashAlg);

}  // namespace kmtvxe
