// Certificate issue orders and re-request orders with their NUL-separated serialisation.
#pragma once
#include <cstdint>
#include <string>
#include <pki/sign.h>
#include <pki/subject.h>

// Models orders as records of plain fields on top of the signed-object base. PKI_Order carries the
// shared fields and the protected serialise step, which takes TBS bytes and a signature.
// PKI_CertOrder and PKI_ReOrder add their own fields, override createTBS and add loading from a
// buffer.
enum { PKI_ORDER_MAX_ISSUE = 5000, PKI_ORDER_MAX_REORDER = 3000 };

class PKI_Order : public PKI_SignedObject {
 public:
  int32_t version = 1;
  // Reads and writes through this name reach version itself; being a reference, it is bound once
  // for the object's life and rules out a default assignment operator.
  int32_t& orderVersion = version;  // the name the order exports use for the same field
  std::string orderId;
  std::string tokenId;
  std::string birthDate;
  int32_t custId = 0;
  std::string fatherName;
  std::string nationalId;
  std::string personalId;
  std::string ownerPw;
  std::string raId;
  std::string requestParam;
  SubjectFields subject;
  std::string time;
  int32_t orderType = 0;
  std::string p12Pw;
  std::string raCert;

  int createTBS(PKI_Buf& tbs) override;  // the base has no TBS: 1
  int verify(PKI_Certificate* signer) override;
  virtual int loadType(const char* path, int32_t* type);
  virtual int save(PKI_Buf& out, bool withSign);
  virtual int save(const char* path);
  virtual int createTBS(std::string& text);

 protected:
  int serialise(PKI_Buf& out, const PKI_Buf& tbs, const PKI_Sign* s);
};

class PKI_CertOrder : public PKI_Order {
 public:
  unsigned char flag = 0;
  std::string addr;
  std::string phoneNumber;
  int32_t duration = 0;
  std::string usage;
  int32_t keyLen = 0;
  std::string fullName;
  std::string csr;
  std::string profile;
  std::string guidNum;
  std::string upn;
  std::string rfc822Name;
  std::string dnsName;
  std::string dirName;
  std::string uri;
  std::string ipAddr;
  std::string suffix;

  PKI_CertOrder();
  using PKI_Order::createTBS;
  // The using line above keeps the string overload of createTBS visible, which this override would
  // hide.
  int createTBS(PKI_Buf& tbs) override;
  using PKI_Order::save;
  int save(PKI_Buf& out, bool withSign) override;
  int save(const char* path) override;
  virtual int load(const PKI_Buf& data, bool withSign);
};

class PKI_ReOrder : public PKI_Order {
 public:
  std::string reason;

  using PKI_Order::createTBS;
  int createTBS(PKI_Buf& tbs) override;
  virtual int load(const char* path, bool withSign);
  // Non-virtual, unlike the path overload: a class derived from this one can hide it but not
  // override it.
  int load(const PKI_Buf& data, bool withSign);
};
