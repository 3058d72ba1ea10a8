// Owning types for what the library hands out to C++ callers: OpenSSL objects freed by the right
// function, library objects deleted with their owner. The raw-pointer methods stay for C-shaped hosts.
#pragma once
#include <memory>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

// Defined in the library, which is built with the low-level RSA calls allowed.
struct PKI_OpenSslFree {
  void operator()(X509* p) const;
  void operator()(RSA* p) const;
  void operator()(EVP_PKEY* p) const;
};
using PKI_X509Ptr = std::unique_ptr<X509, PKI_OpenSslFree>;
using PKI_RsaPtr = std::unique_ptr<RSA, PKI_OpenSslFree>;
using PKI_EvpKeyPtr = std::unique_ptr<EVP_PKEY, PKI_OpenSslFree>;
