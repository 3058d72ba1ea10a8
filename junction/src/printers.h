// Readable forms of PKCS#11 values for the call log: constant names, attribute templates, hex dumps and
// the information structures. Every printer writes through the call log and writes nothing while it is off.
#pragma once
#include "p11.h"

namespace junction {

// Kinds of the name tables, the first argument of lookupEnumName.
enum EnumKind : int {
  kObjectClass = 0,
  kKeyType = 1,
  kCertificateType = 2,
  kMechanismType = 3,
  kUserType = 4,
  kState = 5,
  kReturnValue = 6,
};

// Name of the first row with that value (blank-padded where the table pads), or null.
const char* lookupEnumName(int kind, CK_ULONG value);
// The name, or the literal "(null)" where there is none.
const char* nameOrNull(const char* name);

// Attribute printers: (type, value, length, argument); the argument is the enum kind for printEnumValue.
void printEnumValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len, int arg);
void printBooleanValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len, int arg);
void printHexValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len, int arg);
void printPrintableValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG len, int arg);
// The form of printHexValue with the bytes replaced by "<n bytes withheld>".
void printWithheldValue(const void* value, CK_ULONG len);

// A template with values (secret values withheld), and a template in request form (no values).
void printAttributeTemplate(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
void printAttributeValues(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
// Whether an attribute's value is kept out of the log: private key components always, CKA_VALUE unless
// the template names a class whose value is public.
bool isSecretAttribute(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count);

void printSlotList(const CK_SLOT_ID* list, CK_ULONG count);
void printSlotInfo(const CK_SLOT_INFO* info);
void printTokenInfo(const CK_TOKEN_INFO* info);
void printMechanismList(const CK_MECHANISM_TYPE* list, CK_ULONG count);
void printMechanismInfo(CK_MECHANISM_TYPE type, const CK_MECHANISM_INFO* info);
void printSessionInfo(const CK_SESSION_INFO* info);
// The "%30s \n" name line of a mechanism, or its unknown-mechanism line.
void printMechanismName(CK_MECHANISM_TYPE type);

}  // namespace junction
