// Thin wrappers over the token module's function list, one or a few PKCS#11 calls each. The module is
// bound once per process and never released.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace quill {

// Loaded beside this module.
constexpr const char* kTokenModuleName = "tovelin11.so";

namespace Cryptool {

// The bound module's function list; null before the first bind and while binding.
CK_FUNCTION_LIST* functions();
// Whether the first C_Initialize of this process found the module already initialised.
bool initialisedByOther();

// Loads the module, takes its function list and initialises it: 0 on success (also when another binder
// initialised it), 1 when the module cannot be loaded, otherwise a failure code.
CK_RV init();
CK_RV initialize();
void cleanup();
CK_RV openSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* session);
// Logs in with this PIN whatever the slot's login state: a user already logged in (this one or the other)
// is logged out first, so that only the right PIN succeeds.
CK_RV login(CK_SESSION_HANDLE session, CK_USER_TYPE type, const unsigned char* pin, unsigned long len);
CK_RV logout(CK_SESSION_HANDLE session);
CK_RV SetPIN(CK_SESSION_HANDLE session, const unsigned char* oldPin, unsigned long oldLen,
             const unsigned char* newPin, unsigned long newLen);
CK_RV InitPIN(CK_SESSION_HANDLE session, const unsigned char* pin, unsigned long len);

// Object lookups; the "none" answers follow the callers' conventions.
constexpr CK_OBJECT_HANDLE kNoObject = static_cast<CK_OBJECT_HANDLE>(-1);
CK_RV GetKeyAttribs(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count);
bool isPubKeySupportSign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
bool isPubKeySupportEncrypt(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
bool isCertExists(CK_SESSION_HANDLE session, const std::string& id);
// The public key with the certificate's CKA_ID; kNoObject when none.
CK_OBJECT_HANDLE getKeyFromX509Cert(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE cert);
std::vector<CK_OBJECT_HANDLE> getAllX509CertificateList(CK_SESSION_HANDLE session);
std::vector<CK_OBJECT_HANDLE> getAllPubKeyList(CK_SESSION_HANDLE session);
CK_OBJECT_HANDLE getPrivateKeyFromKeyID(CK_SESSION_HANDLE session, const std::string& id);
CK_OBJECT_HANDLE getPublicKeyFromKeyID(CK_SESSION_HANDLE session, const std::string& id);
// Bits of the key's modulus; 0 when it cannot be read.
unsigned long getModulusBits(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key);
CK_RV deleteObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object);

}  // namespace Cryptool
}  // namespace quill
