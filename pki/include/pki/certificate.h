// X.509 certificate.
#pragma once
#include <string>
#include <pki/owned.h>
#include <pki/sign.h>
#include <pki/subject.h>

#include <openssl/x509.h>

// Wraps an OpenSSL X509 behind the signed-object interface: it is filled from a file, a buffer or
// another X509, then read through accessors that write to out parameters.
class PKI_RSAAgent;

class PKI_Certificate : public PKI_SignedObject, public PKI_API {
 public:
  X509* cert = nullptr;

  PKI_Certificate();
  PKI_Certificate(const PKI_Certificate& other);
  explicit PKI_Certificate(const X509* x);
  ~PKI_Certificate() override;

  int createTBS(PKI_Buf& tbs) override;
  // This override hides the inherited unique_ptr overload, so the using declaration below must
  // stay.
  int getSign(PKI_Sign** out) override;
  using PKI_SignedObject::getSign;
  virtual int load(const char* path);
  virtual int save(const char* path, int format);
  virtual int setSignValue(const PKI_Buf* value);

  int load(const PKI_Buf* bytes);
  int writeToBuffer(PKI_Buf* out, int format) const;  // 0 DER, 1 PEM
  int getCert(X509** out) const;
  int getCert(PKI_X509Ptr& out) const;
  int setCert(const X509* x);
  int getSubj(SubjectFields* out) const;
  int getIssuer(SubjectFields* out) const;
  int getSubjDER(PKI_Buf* out) const;
  int getIssuerDER(PKI_Buf* out) const;
  int getSerialNo(std::string& out) const;
  int getSerialNoDER(PKI_Buf* out) const;
  int getPubKey(PKI_RSAAgent** out) const;
  // PKI_RSAAgent is only forward-declared here; code that destroys this pointer must include
  // pki/rsa.h.
  int getPubKey(std::unique_ptr<PKI_RSAAgent>& out) const;
  int getExtension(const char* name, std::string& text, unsigned char* critical) const;
};
