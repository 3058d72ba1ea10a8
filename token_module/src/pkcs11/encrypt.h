// The encryption that key wrapping runs: without log lines and without a key check.
#pragma once

#include "p11.h"

namespace tovelin11 {

CK_RV C_EncryptInitWithoutLog(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV C_EncryptWithoutLog(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                          CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
// Ends the session's encryption, whatever state it is in.
void endEncryption(CK_SESSION_HANDLE hSession);

}  // namespace tovelin11
