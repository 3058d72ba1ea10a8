// Handles found by key ID (private keys; certificates and public keys), remembered per session so that
// repeated signatures and lookups skip the token search. A module tells nothing of objects other hosts
// change, so the cache is dropped whenever this library changes objects, IDs or sessions, and a handle the
// module refuses is looked up afresh once (see signWithKeyId). Callers hold apiMutex.
#pragma once
#include <p11-kit/pkcs11.h>

#include "pki/buf.h"

namespace kmtvxe {

// The private key of keyId on the session: the remembered handle (fromCache set) or a fresh lookup
// (findObjectById's codes), remembered on success.
int privateKeyById(CK_SESSION_HANDLE session, const PKI_Buf& keyId, CK_OBJECT_HANDLE& key, bool& fromCache);
// The certificate or public key (kind 4 or 1) of keyId on the session: the remembered handle when the
// module still shows an object of that class and ID under it (another host may have replaced it),
// else a fresh lookup (findObjectById's codes), remembered on success. The object's values are read
// afresh either way, only the search is saved: the wanted attributes (their rooms given) are read in
// the same call as the check of a remembered handle, and wantedRead is then set; else the caller
// reads them.
int publicObjectById(int kind, CK_SESSION_HANDLE session, const PKI_Buf& keyId, CK_OBJECT_HANDLE& object,
                     CK_ATTRIBUTE* wanted, CK_ULONG wantedCount, bool& wantedRead);
// Drops one remembered handle.
void forgetPrivateKey(CK_SESSION_HANDLE session, const PKI_Buf& keyId);
// Drops every remembered handle: a login, logout or closed session, a token initialised, an object
// written, changed or destroyed, another module bound.
void forgetPrivateKeys();

}  // namespace kmtvxe
