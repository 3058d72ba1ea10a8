// Private-key handles found by key ID, remembered per login session so that repeated signatures skip
// the token search. A module tells nothing of objects other hosts change, so the cache is dropped
// whenever this library changes objects, IDs or sessions, and a handle the module refuses is looked up
// afresh once (see signWithKeyId). Callers hold apiMutex.
#pragma once
#include <p11-kit/pkcs11.h>

#include "pki/buf.h"

namespace kmtvxe {

// The private key of keyId on the session: the remembered handle (fromCache set) or a fresh lookup
// (findObjectById's codes), remembered on success.
int privateKeyById(CK_SESSION_HANDLE session, const PKI_Buf& keyId, CK_OBJECT_HANDLE& key, bool& fromCache);
// Drops one remembered handle.
void forgetPrivateKey(CK_SESSION_HANDLE session, const PKI_Buf& keyId);
// Drops every remembered handle: a login, logout or closed session, a token initialised, an object
// written, changed or destroyed, another module bound.
void forgetPrivateKeys();

}  // namespace kmtvxe
