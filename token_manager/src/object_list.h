// Listing a token's objects with their main attributes, and reading a certificate's value.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

namespace tokman {

// Columns of the object list.
enum ObjectColumn {
  kColHandle,
  kColType,
  kColPrivate,
  kColModifiable,
  kColLabel,
  kColId,
  kColExtractable,
  kColKeyLength
};

constexpr size_t kMaxObjectRows = 260;
constexpr const char* kCertificateType = "Digital certificate";

// One listed object: its handle and, for public and private keys, its CKA_ID in upper-case hex.
struct ObjectRow {
  CK_OBJECT_HANDLE handle = 0;
  std::string keyId;
  std::vector<std::string> columns;
};

std::string objectTypeText(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType);
// 0 with the curve's key size when the DER OID matches a row of the curve table, 1 when none does.
int ecCurveKeyBits(size_t length, const unsigned char* der, int& bits);

// Bytes as upper-case hex, two digits a byte.
std::string hexUpper(const unsigned char* p, size_t n);
// Bytes taken as UTF-8 when they are valid UTF-8, else each byte one character.
std::string bytesAsText(const std::string& bytes);

// Problems the listing reports; the caller shows them.
enum class ListError { None, Init, Find, Read };

// Lists every token object of the session in the token's order (at most kMaxObjectRows). Returns 0
// when the search ended normally, 1 on a failure, with what failed in error.
int listTokenObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::vector<ObjectRow>& rows,
                     ListError& error);

// CKA_VALUE of an object: 0 with the bytes, or 10 + the failing result.
int readObjectValue(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    std::string& value);

// Writes the certificate's DER value to path (a regular file): 0; 1 when the file cannot be created;
// 10 + r when reading the value answers r.
int exportCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                      const std::string& path);

}  // namespace tokman
