// PKCS#11 types and prototypes with the entry points exported from the module. Include it before any
// header that brings in the standard header, or the entry points end up hidden.
#pragma once

#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

#include <cstdint>

// Vendor entry points of the extended function list.
extern "C" {
__attribute__((visibility("default"))) CK_RV C_SetPinConstraints(CK_SLOT_ID slotID,
                                                                 CK_SESSION_HANDLE hSession, CK_ULONG level,
                                                                 CK_ULONG maxFailedLogins, CK_ULONG minLen,
                                                                 CK_ULONG maxLen);
// Takes no session, unlike the setter, and selects by userType while the level is one of the four
// values behind pointers.
__attribute__((visibility("default"))) CK_RV C_GetPinConstraints(CK_SLOT_ID slotID, CK_ULONG userType,
                                                                 CK_ULONG* pLevel, CK_ULONG* pMaxFailedLogins,
                                                                 CK_ULONG* pMinLen, CK_ULONG* pMaxLen);
// Has no C_ prefix, and C linkage exports it as plain testPassed, a global name that another
// library in the same process could also define.
__attribute__((visibility("default"))) CK_RV testPassed(CK_SLOT_ID slotID);
__attribute__((visibility("default"))) CK_RV C_SetFlashState(CK_SESSION_HANDLE hSession, CK_ULONG state);
__attribute__((visibility("default"))) CK_RV C_SetFIPSMode(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession,
                                                           CK_ULONG mode);
// Shares its exact parameter list with the next prototype, so swapping the two in a table of
// function pointers would still compile.
__attribute__((visibility("default"))) CK_RV C_Maint_Recover_Firmware_Lock(CK_SLOT_ID slotID,
                                                                           CK_SESSION_HANDLE hSession,
                                                                           CK_ULONG code, CK_BYTE* pData,
                                                                           CK_ULONG* pulDataLen);
__attribute__((visibility("default"))) CK_RV C_Maint_Recover_Selftest_Fail(CK_SLOT_ID slotID,
                                                                           CK_SESSION_HANDLE hSession,
                                                                           CK_ULONG code, CK_BYTE* pData,
                                                                           CK_ULONG* pulDataLen);
__attribute__((visibility("default"))) CK_RV C_Maint_Unlock_SOPIN(CK_SLOT_ID slotID,
                                                                  CK_SESSION_HANDLE hSession, CK_ULONG code);
// The signed char is spelled out because plain char is signed on some platforms and unsigned on
// others, which would change how a negative mark reaches the function.
__attribute__((visibility("default"))) CK_RV C_IOTest(CK_SLOT_ID slotID, CK_BYTE* pPattern, CK_BYTE* pBlocks,
                                                      CK_ULONG firstBlock, CK_ULONG blockCount, CK_ULONG type,
                                                      signed char mark, CK_ULONG word);
// Modelled on the standard C_WaitForSlotEvent, with flags first and the slot behind a pointer, but
// mask and pEvent take the place of its reserved pointer.
__attribute__((visibility("default"))) CK_RV C_WaitForObjectEvent(CK_FLAGS flags, CK_SLOT_ID* pSlot,
                                                                  CK_ULONG mask, CK_ULONG* pEvent);
}

// Internal paths exported under their C++ names, outside the function list: the key-wrapping path's
// encryption without log lines and its worker, and the old firmware's verification.
namespace tovelin11 {
// A forward declaration is enough for a pointer parameter. Including session_table.h instead would
// make a cycle, since that header includes this one. The namespace and name are part of
// EncryptUpdate's mangled symbol.
struct Session_Record;
}
// From here on the prototypes have C++ linkage, so their parameter types are encoded in the
// exported symbols: changing one renames the symbol, and binaries linked against the former name
// no longer resolve it.
__attribute__((visibility("default"))) CK_RV C_EncryptInitWithoutLog(CK_SESSION_HANDLE hSession,
                                                                     CK_MECHANISM_PTR pMechanism,
                                                                     CK_OBJECT_HANDLE hKey);
__attribute__((visibility("default"))) CK_RV C_EncryptWithoutLog(CK_SESSION_HANDLE hSession,
                                                                 CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                                                 CK_BYTE_PTR pEncryptedData,
                                                                 CK_ULONG_PTR pulEncryptedDataLen);
// Takes the record itself instead of a handle, so the ownership check done by the table's lookup
// is the caller's concern. On a copy from find(), changes to plain fields stay in the copy, while
// the state behind its crypto pointer is shared with the table's record.
__attribute__((visibility("default"))) CK_RV EncryptUpdate(tovelin11::Session_Record* session,
                                                           CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                                                           CK_BYTE_PTR pEncryptedPart,
                                                           CK_ULONG_PTR pulEncryptedPartLen, bool log);
// Has the parameters of the standard C_VerifyInit under a separate symbol, so both can be exported
// side by side.
__attribute__((visibility("default"))) CK_RV C_VerifyInit_FIRMWARE_2_54_AND_BEFORE(
    CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
__attribute__((visibility("default"))) CK_RV C_Verify_FIRMWARE_2_54_AND_BEFORE(CK_SESSION_HANDLE hSession,
                                                                               CK_BYTE_PTR pData,
                                                                               CK_ULONG ulDataLen,
                                                                               CK_BYTE_PTR pSignature,
                                                                               CK_ULONG ulSignatureLen);
