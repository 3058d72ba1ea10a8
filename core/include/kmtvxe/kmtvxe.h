/* Exports of the core library kmtvxe.so. Every export returns 0 and writes its status (0 success,
   a PKCS#11 CK_RV, or a library code) through its last argument. Hosts load the library by file name
   and take each export by name; the typedefs below are for that. */
#ifndef KMTVXE_KMTVXE_H
#define KMTVXE_KMTVXE_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KMTVXE_BUILDING)
#define KMTVXE_API __attribute__((visibility("default")))
#else
#define KMTVXE_API
#endif

/* One export per line, "KMTVXE_API int name(": the build derives the library's export list from
   these lines. */

/* Set-up and binding. */
KMTVXE_API int initVXE(int* status);
KMTVXE_API int setCryptoki(const char* modulePath, const char* configText, int* status);
KMTVXE_API int initENG(const char* engineDir, int* status);
KMTVXE_API int getEventLog(int code, char* message, int* status);

/* Slots and tokens. Slot indexes count the slots that hold a token; -1 is the first of them. */
KMTVXE_API int getSlotCount(int* count, int* status);
KMTVXE_API int getSlotInfo(int slot, char* label, char* manufacturerId, char* model, char* serialNumber,
                           int* status);
KMTVXE_API int checkToken(int slot, int* present, int* status);
/* info receives four values: slot ID, flags, state, device error. */
KMTVXE_API int getTokenSessionInfo(int slot, int* info, int* status);
KMTVXE_API int fetchLastLogs(int a1, int a2, int a3, char* buffer, int* length, int spare1, int spare2,
                             int* status);

/* Login and PINs. User types: 0 security officer, 1 user. */
KMTVXE_API int login(int userType, int slot, const char* pin, int* status);
KMTVXE_API int logout(int slot, int* status);
KMTVXE_API int initializeToken(int slot, const char* label, const char* soPin, int* status);
KMTVXE_API int initializeUserPIN(int slot, const char* userPin, const char* soPin, int* status);
KMTVXE_API int changePIN(const char* oldPin, const char* newPin, int* status);
KMTVXE_API int loginCountDown(int a1, int a2, int* remaining, int* status);

typedef int (*initVXE_fn)(int*);
typedef int (*setCryptoki_fn)(const char*, const char*, int*);
typedef int (*initENG_fn)(const char*, int*);
typedef int (*getEventLog_fn)(int, char*, int*);
typedef int (*getSlotCount_fn)(int*, int*);
typedef int (*getSlotInfo_fn)(int, char*, char*, char*, char*, int*);
typedef int (*checkToken_fn)(int, int*, int*);
typedef int (*getTokenSessionInfo_fn)(int, int*, int*);
typedef int (*fetchLastLogs_fn)(int, int, int, char*, int*, int, int, int*);
typedef int (*login_fn)(int, int, const char*, int*);
typedef int (*logout_fn)(int, int*);
typedef int (*initializeToken_fn)(int, const char*, const char*, int*);
typedef int (*initializeUserPIN_fn)(int, const char*, const char*, int*);
typedef int (*changePIN_fn)(const char*, const char*, int*);
typedef int (*loginCountDown_fn)(int, int, int*, int*);

/* Certificates handed over by the caller: text is PEM or bare Base64 of the DER; form 0 means the
   argument is a file path instead. */
KMTVXE_API int getCN(const char* certificate, char* commonName, int* status);
KMTVXE_API int getCertData(const char* certificate, int form, char* subject, char* pubKey, char* keyId,
                           int* status);
KMTVXE_API int getInfoCertificate(const char* certificate, int form, char* information, int* status);
KMTVXE_API int getCertExtension(int form, const char* certificate, char* extensions, int* status);
KMTVXE_API int getExtByName(const char* extensions, const char* name, char* value, int* status);
KMTVXE_API int checkCertUsage(const char* certificate, const char* profile, int* status);
KMTVXE_API int normalize(const char* input, char* output, int* status);

/* Slot watcher: callback(context, JSON array of the slot's authentication IDs) runs on the library's
   watcher thread when the registered token is removed. Returns 0 registered, 1 refused. */
typedef int (*SlotEventCallback)(void* context, const char* authIdList);
KMTVXE_API int waitForSlotEvent(int slot, const char* tokenSerial, const char* tokenAuthId,
                                SlotEventCallback callback, void* context);

typedef int (*getCN_fn)(const char*, char*, int*);
typedef int (*getCertData_fn)(const char*, int, char*, char*, char*, int*);
typedef int (*getInfoCertificate_fn)(const char*, int, char*, int*);
typedef int (*getCertExtension_fn)(int, const char*, char*, int*);
typedef int (*getExtByName_fn)(const char*, const char*, char*, int*);
typedef int (*checkCertUsage_fn)(const char*, const char*, int*);
typedef int (*normalize_fn)(const char*, char*, int*);
typedef int (*waitForSlotEvent_fn)(int, const char*, const char*, SlotEventCallback, void*);

/* Token certificates and keys. Lists are items each followed by ";": certificates and public keys
   as one-line Base64, key IDs as upper-case hex, subjects as one-line subject text. Object handles
   are the module's own (unsigned long). */
KMTVXE_API int getCerts(int slot, char* certs, char* keyIds, char* pubKeys, char* subjects, int* status);
KMTVXE_API int getTokenCertsInfo(int slot, char* keyIds, char* pubKeys, char* subjects, int* status);
KMTVXE_API int getPubKeys(int slot, char* subjects, char* pubKeys, int* status);
KMTVXE_API int getTokenPubKeys(int slot, char* pubKeys, int* status);
KMTVXE_API int getCertById(const char* pubKey, char* cert, int* status);
KMTVXE_API int getKeyPairs(char* keyIds, int* status);
KMTVXE_API int getKeysId(int filter, char* keyIds, int* status);
KMTVXE_API int getPublicObject(int slot, const char* keyId, char* cert, char* pubKey, int* status);
/* getPublicObject's certificate alone, in one token call where the module allows: the web API program
   confirms with it, before each signature of a kept session, that the token still holds the certificate
   it names. 503 when the token holds no certificate of that key ID. */
KMTVXE_API int getCertOfKeyId(int slot, const char* keyId, char* cert, int* status);
KMTVXE_API int getSecKeyHandle(char* labels, unsigned int* handles, int* status);
KMTVXE_API int genKeyPair(const char* label, int keyBits, int x931, int extractable, int sensitive,
                          unsigned long* privateKeyHandle, unsigned long* publicKeyHandle, char* keyIdHex,
                          int* status);
KMTVXE_API int genSymmetricKey(int mechanism, const char* label, int keyLength, int extractable,
                               int sensitive, unsigned long* keyHandle, int* status);
KMTVXE_API int deleteObj(int objectType, const char* keyId, unsigned long handle, int* status);
KMTVXE_API int injectCert(const char* certificate, char* information, int* status);
KMTVXE_API int import(int slot, int sessionType, int objectType, const char* object, const char* p12Password,
                      char* keyId, int* keyIdLen, int* status);

typedef int (*getCerts_fn)(int, char*, char*, char*, char*, int*);
typedef int (*getTokenCertsInfo_fn)(int, char*, char*, char*, int*);
typedef int (*getPubKeys_fn)(int, char*, char*, int*);
typedef int (*getTokenPubKeys_fn)(int, char*, int*);
typedef int (*getCertById_fn)(const char*, char*, int*);
typedef int (*getKeyPairs_fn)(char*, int*);
typedef int (*getKeysId_fn)(int, char*, int*);
typedef int (*getPublicObject_fn)(int, const char*, char*, char*, int*);
typedef int (*getCertOfKeyId_fn)(int, const char*, char*, int*);
typedef int (*getSecKeyHandle_fn)(char*, unsigned int*, int*);
typedef int (*genKeyPair_fn)(const char*, int, int, int, int, unsigned long*, unsigned long*, char*, int*);
typedef int (*genSymmetricKey_fn)(int, const char*, int, int, int, unsigned long*, int*);
typedef int (*deleteObj_fn)(int, const char*, unsigned long, int*);
typedef int (*injectCert_fn)(const char*, char*, int*);
typedef int (*import_fn)(int, int, int, const char*, const char*, char*, int*, int*);

/* Signing. PssParams: the PSS salt length in bytes and the HashAlg of MGF1 (2-5). */
typedef struct PssParams {
  int saltLen;
  int mgfHashAlg;
} PssParams;
KMTVXE_API int setSignMech(int signatureFormat, int signHashAlg, int signMechanism,
                           const PssParams* pssParams, int* status);
KMTVXE_API int sign(unsigned char resetSignMech, int slot, const char* pin, const char* signerKeyId,
                    int tbsType, int tbsHashAlg, const unsigned char* tbs, int tbsLen, char* checkOut,
                    char* signatureOut, int* status);
KMTVXE_API int checkSignMechanism(int tbsType, int tbsHashAlg, const unsigned char* tbs, int tbsLen,
                                  int signatureFormat, int signHashAlg, int signMechanism, char* digestOut,
                                  char* digestInfoOut, int* status);

typedef int (*setSignMech_fn)(int, int, int, const PssParams*, int*);
typedef int (*sign_fn)(unsigned char, int, const char*, const char*, int, int, const unsigned char*, int,
                       char*, char*, int*);
typedef int (*checkSignMechanism_fn)(int, int, const unsigned char*, int, int, int, int, char*, char*, int*);

/* Digests, random data, encryption. HashAlg: 1 MD5, 2 SHA-1, 3 SHA-256, 4 SHA-384, 5 SHA-512.
   Digests come as bytes and as lower-case hex; random data as upper-case hex with a terminator.
   doCrypt: *outLen on entry is the room in out (outBase64 has twice that room). */
KMTVXE_API int genHash(int hashAlg, int dataType, const unsigned char* data, int len, unsigned char* digest,
                       char* hexDigest, int* status);
KMTVXE_API int genHashByToken(int slot, int hashAlg, const unsigned char* data, int len,
                              unsigned char* digest, char* hexDigest, int* status);
KMTVXE_API int getRandom(char* randomHex, int size, int* status);
KMTVXE_API int genRandom(int slot, int size, char* randomHex, int* status);
KMTVXE_API int setCryptMech(int operation, int cryptType, int cryptFormat, int cryptMech, int cipherAlg,
                            const int* mechParams, const unsigned char* mechBytes, int* status);
KMTVXE_API int doCrypt(int operation, unsigned long keyHandle, int slot, const char* pin, const char* keyId,
                       const char* certificates, int inputType, const unsigned char* input, int inputLen,
                       unsigned char* out, int* outLen, unsigned char* outBase64, int* outBase64Len,
                       int* status);
typedef int (*genHash_fn)(int, int, const unsigned char*, int, unsigned char*, char*, int*);
typedef int (*genHashByToken_fn)(int, int, const unsigned char*, int, unsigned char*, char*, int*);
typedef int (*getRandom_fn)(char*, int, int*);
typedef int (*genRandom_fn)(int, int, char*, int*);
typedef int (*setCryptMech_fn)(int, int, int, int, int, const int*, const unsigned char*, int*);
typedef int (*doCrypt_fn)(int, unsigned long, int, const char*, const char*, const char*, int,
                          const unsigned char*, int, unsigned char*, int*, unsigned char*, int*, int*);

/* Certificate requests and orders. The subject record has 16 entries (C, CN, O, OU, ST, L, E,
   givenName, serialNumber, surname, title, unstructuredAddress, unstructuredName, DC, IP,
   challengePassword), the alternative names 6 lists (DNS, IP, e-mail, URI, UPN, GUID). */
KMTVXE_API int genCSR(const char* keyId, const char* const* subjectFields, const char* const* altNames,
                      int keyBits, int x931, int extractable, int resetSignMech, char* csrBase64,
                      char* csrPem, int* status);
KMTVXE_API int exGenCSR(const char* keyId, const char* const* subjectFields, const char* const* altNames,
                        int keyBits, int x931, int extractable, int resetSignMech, const char* keyUsage,
                        const char* extendedKeyUsage, char* csrBase64, char* csrPem, int* status);
KMTVXE_API int genCertIssueReq(int phase, const char* const* applicantFields, const char* csrText,
                               const char* usage, int duration, int slot, const char* raCert, char* tbsBuffer,
                               int* tbsLength, char* orderBuffer, int* orderLength, int* status);
KMTVXE_API int genCertReReq(int phase, const char* const* reOrderParams, int requestType,
                            const char* revokeReason, int duration, const char* password, int slot,
                            const char* raCert, char* tbsBuffer, int* tbsLength, char* orderBuffer,
                            int* orderLength, int* status);
KMTVXE_API int checkOrder(const char* orderText, char* orderInfo, int* status);

typedef int (*genCSR_fn)(const char*, const char* const*, const char* const*, int, int, int, int, char*,
                         char*, int*);
typedef int (*exGenCSR_fn)(const char*, const char* const*, const char* const*, int, int, int, int,
                           const char*, const char*, char*, char*, int*);
typedef int (*genCertIssueReq_fn)(int, const char* const*, const char*, const char*, int, int, const char*,
                                  char*, int*, char*, int*, int*);
typedef int (*genCertReReq_fn)(int, const char* const*, int, const char*, int, const char*, int, const char*,
                               char*, int*, char*, int*, int*);
typedef int (*checkOrder_fn)(const char*, char*, int*);

#ifdef __cplusplus
}
#endif

#endif
