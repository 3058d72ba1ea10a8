// PKCS#11 types with the module's exported entry points, and the vendor additions: the extension
// functions, their function table and the records they exchange. Include it before any header that
// brings in the standard header, or the entry points end up hidden.
#pragma once

#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop

#include <cstdint>

extern "C" {

// M_GetUserInfo's answer.
struct M_USER_INFO {
  CK_ULONG remaining;
  CK_ULONG maximum;
  CK_BYTE count_low;
  CK_BYTE final_try;
  CK_BYTE locked;
  CK_BYTE default_pin;
};

// The format parameters of M_FormatToken: 166 bytes, byte-packed.
struct token_init_template {
  char label[32];
  char manufacturer[32];
  char issuer[32];
  char so_pin[32];
  char user_pin[32];
  CK_BYTE user_retries;
  CK_BYTE so_retries;
  CK_BYTE user_min, user_max;
  CK_BYTE so_min, so_max;
} __attribute__((packed));
static_assert(sizeof(token_init_template) == 166, "token_init_template is 166 bytes");

#define HIDP11_EXPORT __attribute__((visibility("default")))

HIDP11_EXPORT CK_RV M_GetUserInfo(CK_SLOT_ID slotID, CK_ULONG userType, M_USER_INFO* pInfo);
HIDP11_EXPORT CK_RV M_UnblockUserPin(CK_SESSION_HANDLE hSession, CK_UTF8CHAR* pOfficerPin,
                                     CK_ULONG ulOfficerPinLen, CK_UTF8CHAR* pNewPin, CK_ULONG ulNewPinLen);
HIDP11_EXPORT CK_RV M_SetTokenLabel(CK_SESSION_HANDLE hSession, const char* label);
HIDP11_EXPORT CK_RV M_FormatToken(CK_SESSION_HANDLE hSession, const token_init_template* pTemplate);

struct M_EXT_FUNCTION_LIST;
HIDP11_EXPORT CK_RV M_GetExtFunctionList(M_EXT_FUNCTION_LIST** ppList);

struct M_EXT_FUNCTION_LIST {
  uint64_t version;
  CK_RV (*M_GetUserInfo)(CK_SLOT_ID, CK_ULONG, M_USER_INFO*);
  CK_RV (*M_GetExtFunctionList)(M_EXT_FUNCTION_LIST**);
  CK_RV (*M_UnblockUserPin)(CK_SESSION_HANDLE, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*, CK_ULONG);
  CK_RV (*M_SetTokenLabel)(CK_SESSION_HANDLE, const char*);
  CK_RV (*M_FormatToken)(CK_SESSION_HANDLE, const token_init_template*);
};

}  // extern "C"
