// Writing objects made outside the token onto it (certificates, RSA keys, PKCS#12 files), and deleting
// objects. Callers hold apiMutex.
#pragma once
#include <functional>
#include <string>

namespace kmtvxe {

// Destroys the private key (0), public key (1) or certificate (2) of the hex key ID, or the object
// with the handle (3), in the current slot's login session. 502, 513, 1022, 503 or the CK_RV.
int deleteObject(int objectType, const char* keyIdHex, unsigned long handle);

// Writes a certificate (bare Base64 of its DER) to the current slot's token under the key identifier
// of its public key. Its description (the token's serial number, a blank and the subject text) is made
// first and handed to accept, whose refusal ends the call before anything is written.
int injectCertificate(const char* certificate, const std::function<int(const std::string&)>& accept);

// The import export's work: objectType 0 a private key, 1 a public key, 2 a certificate (Base64 of
// their DER), 3 a PKCS#12 file at the path given as object; sessionType 1 writes token objects, 0
// session objects. The types are checked by the caller. When handOut is set, keyIdHex holds the CKA_ID
// the token keeps for the object (the private key's for types 0 and 3), upper-case hex, for the caller
// to hand out even when the result is a failure of one of several writes.
int importObject(int slotIndex, int sessionType, int objectType, const char* object, const char* p12Password,
                 std::string& keyIdHex, bool& handOut);

}  // namespace kmtvxe
