// The functions that act on an open session: each logs its inputs, reaches the module that owns the
// session with the module's own handle, and logs what came back. Secrets (PINs, plaintext, wrapped keys,
// random bytes, seeds, operation state) are logged by their length only.
#include "forward.h"

using namespace junction;

namespace {

// Passed where there is nothing to log, either because the call carries no such data or because
// what it carries has to stay out of the log, as with the PINs in C_InitPIN and C_SetPIN.
const auto kNone = [] {};

// C_GetAttributeValue's answer for a template that asks for private key components that the module
// calls unknown.
bool asksPrivateComponent(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
  // A null template yields false whatever the count says, since tmpl is tested on each pass before
  // it is indexed.
  for (CK_ULONG i = 0; tmpl && i < count; ++i) {
    // Only the types are compared, not the values or lengths, so the check also works on a
    // template the module has already written to. {CKA_MODULUS, CKA_PRIME_1} returns true at i =
    // 1, while {CKA_MODULUS, CKA_VALUE} runs to the end and returns false, because the cases cover
    // the RSA private components and CKA_VALUE is not one of them.
    switch (tmpl[i].type) {
      case CKA_PRIVATE_EXPONENT:
      case CKA_PRIME_1:
      case CKA_PRIME_2:
      case CKA_EXPONENT_1:
      case CKA_EXPONENT_2:
      case CKA_COEFFICIENT:
        return true;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

extern "C" {

// The arguments of sessionCall are the name for the log, the host's handle, a step that logs the
// inputs, a step that calls the module with the resolved record, and a step that logs the outputs.
// The lambdas capture this function's parameters by reference, so they must not be kept beyond the
// call. Both logging steps are empty here, so they write neither the PIN nor its length.
CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return sessionCall(
      "C_InitPIN", hSession, kNone,
      [&](const SessionMapRecord& s) { return invoke(s.module->C_InitPIN, s.realHandle, pPin, ulPinLen); },
      kNone);
}

// PKCS#11 PINs are counted strings without a terminating zero, so each pointer must travel with
// its own length. Neither PIN is given to a logging step.
CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return sessionCall(
      "C_SetPIN", hSession, kNone,
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_SetPIN, s.realHandle, pOldPin, ulOldLen, pNewPin, ulNewLen);
      },
      kNone);
}

// PKCS#11 holds the login per token, not per session, so a login through this session also covers
// the host's other sessions on the same token. A token in another module needs a login through a
// session of its own.
CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return sessionCall(
      "C_Login", hSession,
      [&] {
        // Only the user type is logged, and the PIN is left out altogether. nameOrNull puts the
        // text "(null)" in place of a value that has no row in the table, so the stream does not
        // receive a null pointer.
        LogText().line() << "[in] userType = " << nameOrNull(lookupEnumName(kUserType, userType)) << '\n';
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_Login, s.realHandle, userType, pPin, ulPinLen);
      },
      kNone);
}

// This ends the login for the whole token, and with it for the host's other sessions there.
// Handles of private objects the host still holds stop being valid.
CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return sessionCall(
      "C_Logout", hSession, kNone,
      [&](const SessionMapRecord& s) { return invoke(s.module->C_Logout, s.realHandle); }, kNone);
}

// *pulOperationStateLen is the capacity of the host's buffer before the call and the length of the
// state after it, so it is read only in the output step. The state can hold intermediate data of a
// running operation, which is why it goes to logOutSecret.
CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG_PTR pulOperationStateLen) {
  return sessionCall(
      "C_GetOperationState", hSession, kNone,
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_GetOperationState, s.realHandle, pOperationState, pulOperationStateLen);
      },
      [&] {
        logOutSecret("pOperationState[*pulOperationStateLen]", pOperationState, deref(pulOperationStateLen));
      });
}

// The format of a saved state is the module's own, so hSession has to lead to a module that
// understands it. The two key handles go through unchanged, and 0 stands for a key the operation
// does not need.
CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                          CK_OBJECT_HANDLE hAuthenticationKey) {
  return sessionCall(
      "SetOperationState", hSession,
      [&] {
        logInSecret("pOperationState[ulOperationStateLen]", pOperationState, ulOperationStateLen);
        logInValue("hEncryptionKey", hEncryptionKey);
        logInValue("hAuthenticationKey", hAuthenticationKey);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_SetOperationState, s.realHandle, pOperationState, ulOperationStateLen,
                      hEncryptionKey, hAuthenticationKey);
      },
      kNone);
}

// The handle in *phObject is the module's own and reaches the host unchanged. Only session handles
// are translated, so two modules may give out the same object number, and an object handle has a
// meaning only together with a session of the module that issued it.
CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return sessionCall(
      "C_CreateObject", hSession, [&] { logInTemplate("pTemplate", pTemplate, ulCount); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_CreateObject, s.realHandle, pTemplate, ulCount, phObject);
      },
      [&] { logOutHex("*phObject", deref(phObject)); });
}

// The source and the copy lie in the same module, because one session record decides where the
// call goes. The template names only the attributes to be set differently in the copy.
CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  return sessionCall(
      "C_CopyObject", hSession,
      [&] {
        logInValue("hObject", hObject);
        logInTemplate("pTemplate", pTemplate, ulCount);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_CopyObject, s.realHandle, hObject, pTemplate, ulCount, phNewObject);
      },
      [&] { logOutHex("*phNewObject", deref(phNewObject)); });
}

// hObject is not looked up here. Whether it exists and may be destroyed is for the module to
// decide, and its return code is the answer.
CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return sessionCall(
      "C_DestroyObject", hSession, [&] { logInValue("hObject", hObject); },
      [&](const SessionMapRecord& s) { return invoke(s.module->C_DestroyObject, s.realHandle, hObject); },
      kNone);
}

// A null pulSize is not rejected here but handed to the module, whose return code settles it.
CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
  return sessionCall(
      "C_GetObjectSize", hSession, [&] { logInValue("hObject", hObject); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_GetObjectSize, s.realHandle, hObject, pulSize);
      },
      [&] { logOutHex("*pulSize", deref(pulSize)); });
}

// The same array is the request before the call and the answer after it: the module writes values
// and lengths into the host's own entries. An entry with a null pValue asks for the length alone.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return sessionCall(
      "C_GetAttributeValue", hSession,
      [&] {
        logInValue("hObject", hObject);
        logCountHeader("[in]", "pTemplate", ulCount);
        // Despite its name, printAttributeValues prints the request form, without values. Before
        // the call the buffers behind pValue hold whatever the host left in them, so there is
        // nothing worth printing yet.
        printAttributeValues(pTemplate, ulCount);
      },
      [&](const SessionMapRecord& s) {
        CK_RV rv = invoke(s.module->C_GetAttributeValue, s.realHandle, hObject, pTemplate, ulCount);
        // With these three codes the module may still have filled in part of the template, so it
        // is logged here, while rv is still the module's own code. An entry that could not be read
        // has its ulValueLen set to CK_UNAVAILABLE_INFORMATION.
        if (logActive() &&
            (rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID || rv == CKR_BUFFER_TOO_SMALL))
          logOutTemplate(pTemplate, ulCount);
        if (rv == CKR_ATTRIBUTE_TYPE_INVALID) {
          logLine("Error is CKR_ATTRIBUTE_SENSITIVE\n");
          // The host is told that the component exists but cannot be read, instead of that the
          // type is unknown. One such type in the template is enough: {CKA_MODULUS, CKA_PRIME_1}
          // turns the code into CKR_ATTRIBUTE_SENSITIVE, while {CKA_LABEL} keeps
          // CKR_ATTRIBUTE_TYPE_INVALID.
          if (asksPrivateComponent(pTemplate, ulCount)) rv = CKR_ATTRIBUTE_SENSITIVE;
        }
        return rv;
      },
      [&] { logOutTemplate(pTemplate, ulCount); });
}

// Here the template carries values on the way in, so it goes through logInTemplate and not through
// the request form that C_GetAttributeValue uses.
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return sessionCall(
      "C_SetAttributeValue", hSession,
      [&] {
        logInValue("hObject", hObject);
        logInTemplate("pTemplate", pTemplate, ulCount);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_SetAttributeValue, s.realHandle, hObject, pTemplate, ulCount);
      },
      kNone);
}

// Starts a search that lives in the module's session, so it finds objects of that one module only.
// C_FindObjects and C_FindObjectsFinal must follow with the same hSession. A ulCount of 0 sets no
// condition and matches every object the session can see.
CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return sessionCall(
      "C_FindObjectsInit", hSession, [&] { logInTemplate("pTemplate", pTemplate, ulCount); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_FindObjectsInit, s.realHandle, pTemplate, ulCount);
      },
      kNone);
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
  return sessionCall(
      "C_FindObjects", hSession, [&] { logInValue("ulMaxObjectCount", ulMaxObjectCount); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_FindObjects, s.realHandle, phObject, ulMaxObjectCount, pulObjectCount);
      },
      [&] {
        // The count has a meaning only after the call, and it is logged as the module wrote it.
        // With ulMaxObjectCount at 10 and a count of 3, three handles are listed. A count of 0
        // lists none and tells the host that the search is exhausted.
        const CK_ULONG n = deref(pulObjectCount);
        logOutHex("ulObjectCount", n);
        LogText out;
        // Never past the host's array, whatever count the module wrote.
        for (CK_ULONG i = 0; phObject && i < n && i < ulMaxObjectCount; ++i) {
          out.line() << "Object 0x";
          out.hex(phObject[i]) << " matches\n";
        }
      });
}

// Until this has run, the module's session counts the search as active and refuses to start
// another one.
CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return sessionCall(
      "C_FindObjectsFinal", hSession, kNone,
      [&](const SessionMapRecord& s) { return invoke(s.module->C_FindObjectsFinal, s.realHandle); }, kNone);
}

// Nothing about the operation is kept here. The module's session holds the mechanism and the key,
// so the C_Encrypt or C_EncryptUpdate calls that follow must use the same hSession, and hKey must
// be a handle from that module.
CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return sessionCall(
      "C_EncryptInit", hSession,
      [&] {
        logMechanism(pMechanism);
        logInValue("hKey", hKey);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_EncryptInit, s.realHandle, pMechanism, hKey);
      },
      kNone);
}

// The input is plaintext and goes to logInSecret, while the ciphertext goes to logOutBuffer. A
// null pEncryptedData only asks for the length and leaves the operation active, so the output step
// can meet a length together with a null buffer.
CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
  return sessionCall(
      "C_Encrypt", hSession, [&] { logInSecret("pData[ulDataLen]", pData, ulDataLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_Encrypt, s.realHandle, pData, ulDataLen, pEncryptedData,
                      pulEncryptedDataLen);
      },
      [&] {
        logOutBuffer("pEncryptedData[*pulEncryptedDataLen]", pEncryptedData, deref(pulEncryptedDataLen));
      });
}

// The output length need not match ulPartLen, because a block cipher holds back an incomplete
// block. With AES-CBC a first part of 20 bytes gives 16 bytes of output, and 4 wait in the module
// for the next call. The log therefore uses the length the module wrote.
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return sessionCall(
      "C_EncryptUpdate", hSession, [&] { logInSecret("pPart[ulPartLen]", pPart, ulPartLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_EncryptUpdate, s.realHandle, pPart, ulPartLen, pEncryptedPart,
                      pulEncryptedPartLen);
      },
      [&] {
        logOutBuffer("pEncryptedPart[*pulEncryptedPartLen]", pEncryptedPart, deref(pulEncryptedPartLen));
      });
}

// Takes no data, only what earlier C_EncryptUpdate calls left in the module, so there is no input
// to log. The last part may be empty.
CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
  return sessionCall(
      "C_EncryptFinal", hSession, kNone,
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_EncryptFinal, s.realHandle, pLastEncryptedPart, pulLastEncryptedPartLen);
      },
      [&] {
        logOutBuffer("pLastEncryptedPart[*pulLastEncryptedPartLen]", pLastEncryptedPart,
                     deref(pulLastEncryptedPartLen));
      });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return sessionCall(
      "C_DecryptInit", hSession,
      [&] {
        logMechanism(pMechanism);
        logInValue("hKey", hKey);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_DecryptInit, s.realHandle, pMechanism, hKey);
      },
      kNone);
}

// The log treatment is the reverse of C_Encrypt: ciphertext comes in through logInBuffer, and the
// plaintext that comes out goes to logOutSecret. Swapping the two would put plaintext into the
// log.
CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return sessionCall(
      "C_Decrypt", hSession,
      [&] { logInBuffer("pEncryptedData[ulEncryptedDataLen]", pEncryptedData, ulEncryptedDataLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_Decrypt, s.realHandle, pEncryptedData, ulEncryptedDataLen, pData,
                      pulDataLen);
      },
      [&] { logOutSecret("pData[*pulDataLen]", pData, deref(pulDataLen)); });
}

// A padding mechanism may keep back the last whole block until it knows whether more follows. With
// AES-CBC-PAD 32 bytes in can give 16 bytes out, and the rest arrives from C_DecryptFinal.
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return sessionCall(
      "C_DecryptUpdate", hSession,
      [&] { logInBuffer("pEncryptedPart[ulEncryptedPartLen]", pEncryptedPart, ulEncryptedPartLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_DecryptUpdate, s.realHandle, pEncryptedPart, ulEncryptedPartLen, pPart,
                      pulPartLen);
      },
      [&] { logOutSecret("pPart[*pulPartLen]", pPart, deref(pulPartLen)); });
}

// Delivers the tail that was held back, with any padding removed. It is still plaintext and is
// logged as such. Bad padding shows up here as the module's return code, which is passed on.
CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return sessionCall(
      "C_DecryptFinal", hSession, kNone,
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_DecryptFinal, s.realHandle, pLastPart, pulLastPartLen);
      },
      [&] { logOutSecret("pLastPart[*pulLastPartLen]", pLastPart, deref(pulLastPartLen)); });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return sessionCall(
      "C_DigestInit", hSession, [&] { logMechanism(pMechanism); },
      [&](const SessionMapRecord& s) { return invoke(s.module->C_DigestInit, s.realHandle, pMechanism); },
      kNone);
}

// A null pDigest gets the length alone, for example 32 for SHA-256, and leaves the operation
// active, so the host can call again with a buffer. A digest begun with C_DigestUpdate has to end
// in C_DigestFinal instead.
CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  return sessionCall(
      "C_Digest", hSession, [&] { logInBuffer("pData[ulDataLen]", pData, ulDataLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_Digest, s.realHandle, pData, ulDataLen, pDigest, pulDigestLen);
      },
      [&] { logOutBuffer("pDigest[*pulDigestLen]", pDigest, deref(pulDigestLen)); });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return sessionCall(
      "C_DigestUpdate", hSession, [&] { logInBuffer("pPart[ulPartLen]", pPart, ulPartLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_DigestUpdate, s.realHandle, pPart, ulPartLen);
      },
      kNone);
}

// The key's value enters the running digest inside the module. Only its handle passes through here
// and into the log.
CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  return sessionCall(
      "C_DigestKey", hSession, [&] { logInValue("hKey", hKey); },
      [&](const SessionMapRecord& s) { return invoke(s.module->C_DigestKey, s.realHandle, hKey); }, kNone);
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return sessionCall(
      "C_DigestFinal", hSession, kNone,
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_DigestFinal, s.realHandle, pDigest, pulDigestLen);
      },
      [&] { logOutBuffer("pDigest[*pulDigestLen]", pDigest, deref(pulDigestLen)); });
}

// A key marked CKA_ALWAYS_AUTHENTICATE needs a context-specific C_Login between this call and the
// signature. That works because both calls resolve hSession to the same session of the module.
CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return sessionCall(
      "C_SignInit", hSession,
      [&] {
        logMechanism(pMechanism);
        logInValue("hKey", hKey);
      },
      [&](const SessionMapRecord& s) { return invoke(s.module->C_SignInit, s.realHandle, pMechanism, hKey); },
      kNone);
}

// Hosts often call twice, first with a null pSignature for the length, such as 256 for a 2048-bit
// RSA key, and then with a buffer. Each of the two calls is forwarded and logged separately.
CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  return sessionCall(
      "C_Sign", hSession, [&] { logInBuffer("pData[ulDataLen]", pData, ulDataLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_Sign, s.realHandle, pData, ulDataLen, pSignature, pulSignatureLen);
      },
      [&] { logOutBuffer("pSignature[*pulSignatureLen]", pSignature, deref(pulSignatureLen)); });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return sessionCall(
      "C_SignUpdate", hSession, [&] { logInBuffer("pPart[ulPartLen]", pPart, ulPartLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_SignUpdate, s.realHandle, pPart, ulPartLen);
      },
      kNone);
}

// *pulSignatureLen is the buffer's capacity before the call and the signature's length after it,
// so reading it earlier would log the wrong number of bytes.
CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return sessionCall(
      "C_SignFinal", hSession, kNone,
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_SignFinal, s.realHandle, pSignature, pulSignatureLen);
      },
      [&] { logOutBuffer("pSignature[*pulSignatureLen]", pSignature, deref(pulSignatureLen)); });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return sessionCall(
      "C_SignRecoverInit", hSession,
      [&] {
        logMechanism(pMechanism);
        logInValue("hKey", hKey);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_SignRecoverInit, s.realHandle, pMechanism, hKey);
      },
      kNone);
}

// In the recovery form the signature itself carries the data, so C_VerifyRecover can return it.
// The data must therefore fit in one signature, and there is no update call.
CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen) {
  return sessionCall(
      "C_SignRecover", hSession, [&] { logInBuffer("pData[ulDataLen]", pData, ulDataLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_SignRecover, s.realHandle, pData, ulDataLen, pSignature, pulSignatureLen);
      },
      [&] { logOutBuffer("pSignature[*pulSignatureLen]", pSignature, deref(pulSignatureLen)); });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return sessionCall(
      "C_VerifyInit", hSession,
      [&] {
        logMechanism(pMechanism);
        logInValue("hKey", hKey);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_VerifyInit, s.realHandle, pMechanism, hKey);
      },
      kNone);
}

// The signature is an input, so its length comes by value and both buffers are logged before the
// call. The verdict is the return code alone: CKR_SIGNATURE_INVALID is an answer for the host and
// must reach it unchanged.
CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
  return sessionCall(
      "C_Verify", hSession,
      [&] {
        logInBuffer("pData[ulDataLen]", pData, ulDataLen);
        logInBuffer("pSignature[ulSignatureLen]", pSignature, ulSignatureLen);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_Verify, s.realHandle, pData, ulDataLen, pSignature, ulSignatureLen);
      },
      kNone);
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return sessionCall(
      "C_VerifyUpdate", hSession, [&] { logInBuffer("pPart[ulPartLen]", pPart, ulPartLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_VerifyUpdate, s.realHandle, pPart, ulPartLen);
      },
      kNone);
}

// The data has already gone in through C_VerifyUpdate, so only the signature is left to log, and
// the return code is again the whole result.
CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return sessionCall(
      "C_VerifyFinal", hSession,
      [&] { logInBuffer("pSignature[ulSignatureLen]", pSignature, ulSignatureLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_VerifyFinal, s.realHandle, pSignature, ulSignatureLen);
      },
      kNone);
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return sessionCall(
      "C_VerifyRecoverInit", hSession,
      [&] {
        logMechanism(pMechanism);
        logInValue("hKey", hKey);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_VerifyRecoverInit, s.realHandle, pMechanism, hKey);
      },
      kNone);
}

// The roles are reversed compared with C_SignRecover: the signature goes in, and the data it
// carries comes out in pData, with its length in *pulDataLen.
CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return sessionCall(
      "C_VerifyRecover", hSession,
      [&] { logInBuffer("pSignature[ulSignatureLen]", pSignature, ulSignatureLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_VerifyRecover, s.realHandle, pSignature, ulSignatureLen, pData, pulDataLen);
      },
      [&] { logOutBuffer("pData[*pulDataLen]", pData, deref(pulDataLen)); });
}

// One part feeds two operations of the same module session, so C_DigestInit and C_EncryptInit must
// both have succeeded on hSession. Each is later ended by its own final call.
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                            CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return sessionCall(
      "C_DigestEncryptUpdate", hSession, [&] { logInSecret("pPart[ulPartLen]", pPart, ulPartLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_DigestEncryptUpdate, s.realHandle, pPart, ulPartLen, pEncryptedPart,
                      pulEncryptedPartLen);
      },
      [&] {
        logOutBuffer("pEncryptedPart[*pulEncryptedPartLen]", pEncryptedPart, deref(pulEncryptedPartLen));
      });
}

// The digest runs over the decrypted data, not over pEncryptedPart. That data comes back in pPart
// and is logged as a secret, as in C_DecryptUpdate.
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return sessionCall(
      "C_DecryptDigestUpdate", hSession,
      [&] { logInBuffer("pEncryptedPart[ulEncryptedPartLen]", pEncryptedPart, ulEncryptedPartLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_DecryptDigestUpdate, s.realHandle, pEncryptedPart, ulEncryptedPartLen,
                      pPart, pulPartLen);
      },
      [&] { logOutSecret("pPart[*pulPartLen]", pPart, deref(pulPartLen)); });
}

// The signature covers the plaintext in pPart, not the ciphertext returned. C_SignFinal and
// C_EncryptFinal are both still needed to finish.
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                          CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return sessionCall(
      "C_SignEncryptUpdate", hSession, [&] { logInSecret("pPart[ulPartLen]", pPart, ulPartLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_SignEncryptUpdate, s.realHandle, pPart, ulPartLen, pEncryptedPart,
                      pulEncryptedPartLen);
      },
      [&] {
        logOutBuffer("pEncryptedPart[*pulEncryptedPartLen]", pEncryptedPart, deref(pulEncryptedPartLen));
      });
}

// The part is decrypted first and the result is fed to the verification. The verdict comes only
// with C_VerifyFinal, so the plaintext returned here has not been verified yet.
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                            CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return sessionCall(
      "C_DecryptVerifyUpdate", hSession,
      [&] { logInBuffer("pEncryptedPart[ulEncryptedPartLen]", pEncryptedPart, ulEncryptedPartLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_DecryptVerifyUpdate, s.realHandle, pEncryptedPart, ulEncryptedPartLen,
                      pPart, pulPartLen);
      },
      [&] { logOutSecret("pPart[*pulPartLen]", pPart, deref(pulPartLen)); });
}

// The key stays in the module, and only its handle comes back. The template describes the key to
// be made, for instance its length in CKA_VALUE_LEN.
CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  return sessionCall(
      "C_GenerateKey", hSession,
      [&] {
        logMechanism(pMechanism);
        logInTemplate("pTemplate", pTemplate, ulCount);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_GenerateKey, s.realHandle, pMechanism, pTemplate, ulCount, phKey);
      },
      [&] { logOutHex("hKey", deref(phKey)); });
}

// Each template goes with its own count and each key has its own handle. Mixing up the public and
// private pairs would still compile, as their types are the same, so the argument order has to be
// kept exactly.
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return sessionCall(
      "C_GenerateKeyPair", hSession,
      [&] {
        logMechanism(pMechanism);
        logInTemplate("pPublicKeyTemplate", pPublicKeyTemplate, ulPublicKeyAttributeCount);
        logInTemplate("pPrivateKeyTemplate", pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_GenerateKeyPair, s.realHandle, pMechanism, pPublicKeyTemplate,
                      ulPublicKeyAttributeCount, pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                      phPrivateKey);
      },
      [&] {
        logOutHex("hPublicKey", deref(phPublicKey));
        logOutHex("hPrivateKey", deref(phPrivateKey));
      });
}

// Both keys must belong to the module behind hSession, because the call reaches no other. The
// wrapped key is logged as a secret although it is encrypted, since whoever holds the wrapping key
// can recover it.
CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  return sessionCall(
      "C_WrapKey", hSession,
      [&] {
        logMechanism(pMechanism);
        logInValue("hWrappingKey", hWrappingKey);
        logInValue("hKey", hKey);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_WrapKey, s.realHandle, pMechanism, hWrappingKey, hKey, pWrappedKey,
                      pulWrappedKeyLen);
      },
      [&] { logOutSecret("pWrappedKey[*pulWrappedKeyLen]", pWrappedKey, deref(pulWrappedKeyLen)); });
}

// The wrapped bytes get the same treatment as in C_WrapKey, here on the way in. They may come from
// another module, while hUnwrappingKey must belong to this one, and the new key is created here
// too.
CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return sessionCall(
      "C_UnwrapKey", hSession,
      [&] {
        logMechanism(pMechanism);
        logInValue("hUnwrappingKey", hUnwrappingKey);
        logInSecret("pWrappedKey[ulWrappedKeyLen]", pWrappedKey, ulWrappedKeyLen);
        logInTemplate("pTemplate", pTemplate, ulAttributeCount);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_UnwrapKey, s.realHandle, pMechanism, hUnwrappingKey, pWrappedKey,
                      ulWrappedKeyLen, pTemplate, ulAttributeCount, phKey);
      },
      [&] { logOutHex("hKey", deref(phKey)); });
}

// Some mechanisms return their keys through the mechanism parameter and not through phKey, so the
// host may pass null there. The output step goes through deref for this pointer, too.
CK_RV C_DeriveKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hBaseKey,
                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return sessionCall(
      "C_DeriveKey", hSession,
      [&] {
        logMechanism(pMechanism);
        logInValue("hBaseKey", hBaseKey);
        logInTemplate("pTemplate", pTemplate, ulAttributeCount);
      },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_DeriveKey, s.realHandle, pMechanism, hBaseKey, pTemplate, ulAttributeCount,
                      phKey);
      },
      [&] { logOutHex("hKey", deref(phKey)); });
}

// The seed reaches only the generator of the module behind hSession; those of other modules are
// not affected. It is logged as a secret because it could help to predict later output.
CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return sessionCall(
      "C_SeedRandom", hSession, [&] { logInSecret("pSeed[ulSeedLen]", pSeed, ulSeedLen); },
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_SeedRandom, s.realHandle, pSeed, ulSeedLen);
      },
      kNone);
}

// ulRandomLen is the exact number of bytes asked for and comes by value, so the output step can
// use it directly, with no returned length to read. Random bytes often become keys or nonces,
// which is why they go to logOutSecret.
CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  return sessionCall(
      "C_GenerateRandom", hSession, kNone,
      [&](const SessionMapRecord& s) {
        return invoke(s.module->C_GenerateRandom, s.realHandle, RandomData, ulRandomLen);
      },
      [&] { logOutSecret("RandomData[ulRandomLen]", RandomData, ulRandomLen); });
}

// In PKCS#11 this and C_CancelFunction are legacy calls that simply answer
// CKR_FUNCTION_NOT_PARALLEL. Both are forwarded all the same, so the host receives the module's
// own code.
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE hSession) {
  return sessionCall(
      "C_GetFunctionStatus", hSession, kNone,
      [&](const SessionMapRecord& s) { return invoke(s.module->C_GetFunctionStatus, s.realHandle); }, kNone);
}

CK_RV C_CancelFunction(CK_SESSION_HANDLE hSession) {
  return sessionCall(
      "C_CancelFunction", hSession, kNone,
      [&](const SessionMapRecord& s) { return invoke(s.module->C_CancelFunction, s.realHandle); }, kNone);
}

}  // extern "C"
