// PKCS#10 certification request.
#pragma once
#include <string>
#include <pki/sign.h>
#include <pki/subject.h>

#include <openssl/x509.h>

class PKI_RSAAgent;

class PKI_CSR : public PKI_SignedObject, public PKI_API {
 public:
  X509_REQ* req = nullptr;
  // Pending extensions (set through setExtensions) or, after a load, the request's own.
  STACK_OF(X509_EXTENSION) * extensions = nullptr;

  PKI_CSR();
  ~PKI_CSR() override;

  int createTBS(PKI_Buf& tbs) override;
  int getSign(PKI_Sign** out) override;
  using PKI_SignedObject::getSign;
  virtual int load(const char* path);
  virtual int setSign(const PKI_Buf* signature);
  using PKI_SignedObject::setSign;

  int loadFromBuffer(const unsigned char* bytes, int length);
  int getSubj(SubjectFields* out) const;
  int setSubj(const SubjectFields& fields);
  int getKeyLen(int* out) const;
  // Checks the request's signature against the public key it carries: 0, 1 no request, 2 no public
  // key, 3 the signature does not verify.
  int verifySelf() const;
  int setPubKey(const PKI_RSAAgent* agent);
  int getChgPass(std::string& out) const;
  int setAttribute(const char* name, const char* value);
  int setVer(const char* version);
  int setSignAlg(int type);
  int setExtensions(const char* config);
  int getExtension(const char* name, std::string& text, int* critical, bool raw);
  int writeToBuffer(PKI_Buf* out, int format) const;  // 0 DER, 1 PEM

 private:
  bool extensionsAdded_ = true;  // nothing pending until setExtensions adds some
  void freeExtensions();
};
