// Token objects: lookups by class and key identifier, attribute reads and writes, certificates and
// RSA keys written as objects, and the token's cryptographic calls. Every function returns 0, a CK_RV
// passed through or a library code, 500 first when no module is bound. Callers hold apiMutex.
#pragma once
#include <vector>

#include <p11-kit/pkcs11.h>

#include "pki/buf.h"

class PKI_RSAParts;

namespace kmtvxe {

// Object kinds as the library numbers them.
enum ObjectKind : int {
  kPrivateKey = 0,
  kPublicKey = 1,
  kSecretKey = 2,
  kData = 3,
  kCertificate = 4,
};
// CKA_CLASS of a kind; false for kinds outside 0-4.
bool classOfKind(int kind, CK_OBJECT_CLASS& cls);

// CKA_ID into keyId, whose length on entry is the room; on success its length is the attribute's.
int getObjectId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PKI_Buf& keyId);
// An object's whole CKA_ID (its length first, then its bytes).
int readObjectId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PKI_Buf& keyId);
int findObjectById(int kind, const PKI_Buf& keyId, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE& object);
// Whether an object of the kind carries the identifier.
bool objectWithIdExists(int kind, const PKI_Buf& keyId, CK_SESSION_HANDLE session);
// Stores at most `capacity` handles in `handles` (null: count only); `count` is the number found.
int findObjectsByClass(int kind, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* handles, CK_ULONG capacity,
                       CK_ULONG& count);
// Every object of a kind, in one search.
int listObjects(int kind, CK_SESSION_HANDLE session, std::vector<CK_OBJECT_HANDLE>& handles);
// C_GetAttributeValue and C_SetAttributeValue on the current slot's login session.
int getObjectAttributes(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count);
int setObjectAttribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE& attribute);
// The modulus and public exponent of an RSA key object, as the token holds them. 526 for an empty one.
int readRsaPublicParts(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, PKI_RSAParts& parts);
// Copies bytes read from the token into out: 0, or 504 when there is no memory for them.
int bufOfBytes(const void* bytes, size_t length, PKI_Buf& out);
// The parts of an RSA public key from its modulus and exponent: 0, or 504 when there is no memory.
int rsaPartsOf(const void* modulus, size_t modulusLength, const void* exponent, size_t exponentLength,
               PKI_RSAParts& parts);
// A public key as SubjectPublicKeyInfo DER (kind 1) or an object's CKA_VALUE (kinds 3 and 4).
int readObjectValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, int kind, PKI_Buf& out);
// The SubjectPublicKeyInfo DER of an RSA public key's modulus and exponent (readObjectValue's for a
// public key): 0, or the load and save codes.
int spkiOfRsaParts(const PKI_RSAParts& parts, PKI_Buf& out);
// The library's key identifier of an RSA key: SHA-1 of its RSAPublicKey DER.
int keyIdFromRsaParts(PKI_Buf& keyId, const PKI_RSAParts& parts);
// Writes a certificate (kind 4, algorithm 0) or an RSA key (kinds 0 and 1, algorithm 1) to the token.
// A private key written with an empty keyId gets the derived identifier, left in keyId.
int writeObjectToToken(const char* label, PKI_Buf& keyId, CK_SESSION_HANDLE session, unsigned char token,
                       const PKI_Buf& object, int kind, int algorithm, unsigned char privateFlag,
                       CK_OBJECT_HANDLE& out, const char* keyPassword);
int destroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);
int generateKeyOnToken(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, bool keyPair,
                       CK_ATTRIBUTE_PTR pubTmpl, CK_ULONG pubCount, CK_ATTRIBUTE_PTR privTmpl,
                       CK_ULONG privCount, CK_ATTRIBUTE_PTR secretTmpl, CK_ULONG secretCount,
                       CK_OBJECT_HANDLE& pubKey, CK_OBJECT_HANDLE& privKey, CK_OBJECT_HANDLE& secretKey);
int tokenEncrypt(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                 const unsigned char* data, CK_ULONG dataLen, unsigned char* out, CK_ULONG& outLen);
int tokenDecrypt(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, CK_OBJECT_HANDLE key,
                 const unsigned char* data, CK_ULONG dataLen, unsigned char* out, CK_ULONG& outLen);
int tokenDigest(CK_SESSION_HANDLE session, CK_MECHANISM& mechanism, const unsigned char* data,
                CK_ULONG dataLen, unsigned char* out, CK_ULONG& outLen);

}  // namespace kmtvxe
