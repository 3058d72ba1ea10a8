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
__attribute__((visibility("default"))) CK_RV C_GetPinConstraints(CK_SLOT_ID slotID, CK_ULONG userType,
                                                                 CK_ULONG* pLevel, CK_ULONG* pMaxFailedLogins,
                                                                 CK_ULONG* pMinLen, CK_ULONG* pMaxLen);
__attribute__((visibility("default"))) CK_RV testPassed(CK_SLOT_ID slotID);
__attribute__((visibility("default"))) CK_RV C_SetFlashState(CK_SESSION_HANDLE hSession, CK_ULONG state);
__attribute__((visibility("default"))) CK_RV C_SetFIPSMode(CK_SLOT_ID slotID, CK_SESSION_HANDLE hSession,
                                                           CK_ULONG mode);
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
__attribute__((visibility("default"))) CK_RV C_IOTest(CK_SLOT_ID slotID, CK_BYTE* pPattern, CK_BYTE* pBlocks,
                                                      CK_ULONG firstBlock, CK_ULONG blockCount, CK_ULONG type,
                                                      signed char mark, CK_ULONG word);
__attribute__((visibility("default"))) CK_RV C_WaitForObjectEvent(CK_FLAGS flags, CK_SLOT_ID* pSlot,
                                                                  CK_ULONG mask, CK_ULONG* pEvent);
}
