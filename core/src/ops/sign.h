// The signing operations: by key ID (the sign export), by key handle (requests) and by certificate
// (orders), and the token signature they share.
#pragma once
#include <string>

#include <p11-kit/pkcs11.h>

#include "pki/buf.h"

namespace kmtvxe {

// Signs exactly `data` on the current slot's logged-in session; on success `signature` receives the
// one-line Base64 of the signature. 0, 500, 513, a CK_RV, 504 or 1120. Caller holds apiMutex.
int pkcs1_sign(const PKI_Buf& data, CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, std::string& signature);

// The signing pipeline behind the sign export. digestHex receives what the mechanism check wrote,
// also when a later step fails; signature is set only on success.
int inSignEx(bool resetSignMech, int slot, const char* pin, const char* signerKeyId, int tbsType,
             int tbsHashAlg, const unsigned char* tbs, int tbsLen, std::string& digestHex,
             std::string& signature);

// The CKA_ID (upper-case hex) of the current slot's private key whose certificate is `certificate`
// (one-line Base64 of its DER). 0, 224, 503, 504, 512, 513, 517, 1120 or a lookup's code.
int getKeyIdByCert(const char* certificate, std::string& keyId);

// Signs an order's to-be-signed text with the key of `certificate` under the current settings, and
// always clears the settings' isSet afterwards. signature: Base64 (PKCS#1) or PEM (PKCS#7).
int inSign(int slot, const char* pin, const char* certificate, const char* tbs, std::string& signature);

// Signs `data` with a private key handle of the current slot, PKCS#1 formats only. With
// resetSignMech the settings' isSet is cleared once the preconditions have passed. The caller holds
// apiMutex for the work after the precondition checks.
int inSignByHandle(bool resetSignMech, CK_OBJECT_HANDLE key, const PKI_Buf& data, std::string& signature);

}  // namespace kmtvxe
