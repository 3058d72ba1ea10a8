// Entry points whose work is not in this build yet: each checks initialisation and answers
// CKR_FUNCTION_NOT_SUPPORTED, so that the function list is complete and hosts see a clean refusal.
// A function that gets built leaves this list for a source of its group (objects, signing, ...), its
// body in exportCall (frame.h), its token work in commands built on command_frame.h.
#include "p11.h"  // first: it exports the prototypes of the standard header

#include "frame.h"
#include "module.h"

using namespace tovelin11;

namespace {

CK_RV notYet(const char* function) {
  return exportCall({function, 3}, [&]() -> Exit {
    if (!isInitialized) return fail(1, rv::CryptokiNotInitialized);
    return fail(2, rv::FunctionNotSupported);
  });
}

}  // namespace

#define NOT_YET(name, args) \
  CK_RV name args { return notYet(#name); }

extern "C" {

NOT_YET(C_InitToken, (CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR))
NOT_YET(C_InitPIN, (CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG))
NOT_YET(C_SetPIN, (CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG))
NOT_YET(C_CreateObject, (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
NOT_YET(C_CopyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
NOT_YET(C_DestroyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
NOT_YET(C_GetObjectSize, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR))
NOT_YET(C_GetAttributeValue, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))
NOT_YET(C_SetAttributeValue, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))
NOT_YET(C_FindObjectsInit, (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))
NOT_YET(C_FindObjects, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR, CK_ULONG, CK_ULONG_PTR))
NOT_YET(C_FindObjectsFinal, (CK_SESSION_HANDLE))
NOT_YET(C_DigestInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR))
NOT_YET(C_Digest, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
NOT_YET(C_DigestUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
NOT_YET(C_DigestKey, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
NOT_YET(C_DigestFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
NOT_YET(C_GenerateKey,
        (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
NOT_YET(C_GenerateKeyPair, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                            CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR))
NOT_YET(C_SeedRandom, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
NOT_YET(C_GenerateRandom, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))

NOT_YET(C_SetPinConstraints, (CK_SLOT_ID, CK_SESSION_HANDLE, CK_ULONG, CK_ULONG, CK_ULONG, CK_ULONG))
NOT_YET(C_GetPinConstraints, (CK_SLOT_ID, CK_ULONG, CK_ULONG*, CK_ULONG*, CK_ULONG*, CK_ULONG*))
NOT_YET(C_SetFlashState, (CK_SESSION_HANDLE, CK_ULONG))
NOT_YET(C_SetFIPSMode, (CK_SLOT_ID, CK_SESSION_HANDLE, CK_ULONG))
NOT_YET(C_Maint_Recover_Firmware_Lock, (CK_SLOT_ID, CK_SESSION_HANDLE, CK_ULONG, CK_BYTE*, CK_ULONG*))
NOT_YET(C_Maint_Recover_Selftest_Fail, (CK_SLOT_ID, CK_SESSION_HANDLE, CK_ULONG, CK_BYTE*, CK_ULONG*))
NOT_YET(C_Maint_Unlock_SOPIN, (CK_SLOT_ID, CK_SESSION_HANDLE, CK_ULONG))
NOT_YET(C_IOTest, (CK_SLOT_ID, CK_BYTE*, CK_BYTE*, CK_ULONG, CK_ULONG, CK_ULONG, signed char, CK_ULONG))
NOT_YET(C_WaitForObjectEvent, (CK_FLAGS, CK_SLOT_ID*, CK_ULONG, CK_ULONG*))

// Always succeeds, with or without a token.
CK_RV testPassed(CK_SLOT_ID) { return CKR_OK; }

}  // extern "C"
