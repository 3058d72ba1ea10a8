// Operation layer of signing: the settings setSignMech keeps, the check that reconciles data, digest
// and settings, the token signature, PKCS#7 signed data, order signing and signing by key handle.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "p11.h"
#include "pki/buf.h"

namespace kmtvxe {

// The process-wide signing settings; all zero at load. Written by setSignMech under apiMutex.
struct SignMechSettings {
  int32_t signatureFormat = 0;  // 0 raw RSA, 1 PKCS#1, 2 PKCS#7 with content, 3 PKCS#7 detached
  int32_t signHashAlg = 0;      // HashAlg the host digests with first; 0 none
  int32_t signMechanism = 0;    // 0 CKM_RSA_X_509, 1 CKM_RSA_PKCS, 2 CKM_RSA_PKCS_PSS
  int32_t saltLen = 0;          // PSS only
  int32_t mgfHashAlg = 0;       // PSS only, HashAlg 2-5
  bool isSet = false;
};
SignMechSettings& signMechSettings();

// The mechanism a signature uses, with its PSS parameter block kept beside it so that the pointer
// inside `mechanism` stays valid for as long as this record lives. Not copyable for that reason.
struct SignMechanism {
  CK_MECHANISM mechanism{};
  CK_RSA_PKCS_PSS_PARAMS pss{};
  SignMechanism() = default;
  SignMechanism(const SignMechanism&) = delete;
  SignMechanism& operator=(const SignMechanism&) = delete;
};

// Digest size in bytes of a HashAlg (1 MD5 .. 5 SHA-512); 0 for any other value.
size_t hashAlgSize(int hashAlg);
// DER DigestInfo header of a HashAlg as hex text; empty for values outside 1-5.
std::string digestInfoPrefix(int hashAlg);

// The digest the host computes before signing, through genHash: dataType 0 a file path (at most 399
// bytes), 1 a buffer. 0 or genHash's code (518, 546, 550, 551, 552, ...).
int hostDigest(int hashAlg, int dataType, const unsigned char* data, size_t length,
               std::vector<unsigned char>& digest);

// Reconciles the data to be signed with the stored settings (see SignMechSettings). tbsType: 0, 3, 4
// bytes (already decoded), 1 DigestInfo text, 2 file path. tbsHashAlg: the HashAlg the data already
// is, 0 when it is not a digest. Outputs that a case does not produce are left as they are:
//   digest     the digest bytes (d of them)
//   digestHex  the digest as hex text (2d characters)
//   tbsText    the DigestInfo as hex text, or the data as text when no digest is involved
//   mechanism  the token mechanism (for formats 0 and 1)
// Returns 0 or a library code. Called with apiMutex held; releases it around host digesting.
int checkSignMech(int tbsType, int tbsHashAlg, const unsigned char* data, int length,
                  std::vector<unsigned char>& digest, std::string& digestHex, std::string& tbsText,
                  SignMechanism& mechanism);

// Reads a DigestInfo given as Base64 of its DER or as hex text; takes the digest that follows the
// header. prefix receives the lower-case header of hashAlg. 0, 518, 546, 558, 1021, 1120.
int checkDigestInfo(const char* digestInfo, int length, int hashAlg, std::string& prefix,
                    std::string& digestHex, std::vector<unsigned char>& digest);

// Signs exactly `data` on the current slot's logged-in session; on success `signature` receives the
// one-line Base64 of the signature. 0, 500, a CK_RV, 504 or 1120. Caller holds apiMutex.
int pkcs1_sign(const PKI_Buf& data, CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, std::string& signature);

// The token's private key through the loaded engine. 0 with *pkey owned by the caller, or 627, 224,
// 504, 527, 666, 960-977 (the engine is released on failure). Caller holds apiMutex.
void getEVPPKey(int slot, const char* pin, const char* keyId, EVP_PKEY** pkey, int* status);

// PKCS#7 signed data (format 2 with content, 3 detached) as PEM text "PKCS7" into `signature`.
// tbsType 2: tbs is a file path. Caller holds apiMutex.
int pkcs7_sign(int slot, const char* pin, const char* keyIdText, const char* certificate,
               const unsigned char* tbs, int tbsLen, int tbsType, std::string& signature);

// The signing pipeline behind the sign export. digestHex receives what the mechanism check wrote,
// also when a later step fails; signature is set only on success.
void inSignEx(bool resetSignMech, int slot, const char* pin, const char* signerKeyId, int tbsType,
              int tbsHashAlg, const unsigned char* tbs, int tbsLen, std::string& digestHex,
              std::string& signature, int& result);

// The CKA_ID (upper-case hex) of the current slot's private key whose certificate is `certificate`
// (one-line Base64 of its DER). result: 0, 224, 503, 504, 512, 513, 517, 1120 or a lookup's code.
void getKeyIdByCert(const char* certificate, std::string& keyId, int& result);

// Signs an order's to-be-signed text with the key of `certificate` under the current settings, and
// always clears the settings' isSet afterwards. signature: Base64 (PKCS#1) or PEM (PKCS#7).
void inSign(int slot, const char* pin, const char* certificate, const char* tbs, std::string& signature,
            int& result);

// Signs `data` with a private key handle of the current slot, PKCS#1 formats only. With
// resetSignMech the settings' isSet is cleared once the preconditions have passed. The caller holds
// apiMutex for the work after the precondition checks.
void inSignByHandle(bool resetSignMech, CK_OBJECT_HANDLE key, std::string& signature, int& result,
                    PKI_Buf data);

}  // namespace kmtvxe
