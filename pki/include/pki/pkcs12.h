// PKCS#12 file with one private key and its certificate.
#pragma once
#include <pki/buf.h>

// Holds the key and certificate of one PKCS#12 file, loaded from memory or a path with a password,
// and hands them out through caller-supplied objects.
class PKI_RSAAgent;
class PKI_Certificate;

class PKI_PKCS12 {
 public:
  PKI_RSAAgent* key = nullptr;
  PKI_Certificate* cert = nullptr;

  PKI_PKCS12() = default;
  PKI_PKCS12(const PKI_PKCS12&) = delete;
  PKI_PKCS12& operator=(const PKI_PKCS12&) = delete;
  virtual ~PKI_PKCS12();

  int load(const PKI_Buf* data, const char* password);
  int load(const char* path, const char* password);
  int getCert(PKI_Certificate* out) const;
  int getPrvKey(PKI_RSAAgent* out) const;
};
