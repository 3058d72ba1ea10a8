/*
 * Searches a session for token objects and turns each one into a row of display text, and reads an
 * object's raw value for showing or exporting it. listTokenObjects drives the search one handle at
 * a time, fetches attributes in up to three steps, each depending on the class or key type found
 * before, and passes the results to the small text helpers. Attributes that an object lacks are
 * not errors: their length is marked unavailable, and the helpers turn that into "No", zero or
 * blank text. Once a search has started, it must be ended on every way out, or the session cannot
 * start another. Nothing is kept between calls; the session and the function list belong to the
 * caller.
 */
#include "object_list.h"

#include <cstdio>
#include <cstring>

#include "fileio.h"

namespace tokman {

namespace {

struct Curve {
  // The 32 bytes match the length limit in ecCurveKeyBits, so its comparison stays inside this
  // array; bytes after the OID are zero.
  unsigned char der[32];
  size_t len;
  int bits;
};

// DER OBJECT IDENTIFIERs of the named curves, in the order they are matched.
#define OID(...) {__VA_ARGS__}, sizeof((unsigned char[]){__VA_ARGS__})
// The macro writes the bytes and their count from one list, so the two cannot disagree. The first
// match wins, which means the second prime256v1 entry is never reached; it carries the same 256
// bits.
const Curve kCurves[] = {
    {OID(0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01), 192},        // prime192v1
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x21), 224},                          // secp224r1
    {OID(0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07), 256},        // prime256v1
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x22), 384},                          // secp384r1
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x23), 521},                          // secp521r1
    {OID(0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x01), 160},  // brainpoolP160r1
    {OID(0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x03), 192},
    {OID(0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x05), 224},
    {OID(0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07), 256},
    {OID(0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x09), 320},
    {OID(0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0B), 384},
    {OID(0x06, 0x09, 0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x0D), 512},
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x06), 112},                    // secp112r1
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x07), 112},                    // secp112r2
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x1C), 128},                    // secp128r1
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x1D), 128},                    // secp128r2
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x08), 160},                    // secp160r1
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x1E), 160},                    // secp160r2
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x09), 160},                    // secp160k1
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x1F), 192},                    // secp192k1
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x20), 224},                    // secp224k1
    {OID(0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x0A), 256},                    // secp256k1
    {OID(0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x02), 192},  // prime192v2
    {OID(0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x03), 192},  // prime192v3
    {OID(0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x04), 239},  // prime239v1
    {OID(0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x05), 239},
    {OID(0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x06), 239},
    {OID(0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07), 256},  // prime256v1 again
    {OID(0x06, 0x05, 0x67, 0x2B, 0x01, 0x04, 0x08), 112},                    // wtls8
    {OID(0x06, 0x05, 0x67, 0x2B, 0x01, 0x04, 0x09), 160},                    // wtls9
    {OID(0x06, 0x05, 0x67, 0x2B, 0x01, 0x04, 0x0C), 224},                    // wtls12
};
#undef OID

// Only a length of exactly one byte is trusted, so a missing attribute reads as "No".
const char* yesNo(const std::string& boolValue, CK_ULONG len) {
  return len == 1 && boolValue[0] ? "Yes" : "No";
}

bool available(CK_ULONG len) { return len != CK_UNAVAILABLE_INFORMATION; }

// One C_GetAttributeValue; attributes the object lacks are accepted (their length stays -1).
bool readAttributes(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE* t,
                    CK_ULONG n) {
  CK_RV rv = f->C_GetAttributeValue(s, o, t, n);
  // With the type-invalid result, PKCS#11 still fills in the other attributes of the template, so
  // they can be used. Other codes, such as CKR_BUFFER_TOO_SMALL, count as failures and end the
  // listing.
  return rv == CKR_OK || rv == CKR_ATTRIBUTE_TYPE_INVALID;
}

// Returns 0 for any length other than that of a CK_ULONG. Since CKK_RSA is also 0, callers that
// depend on the key type must check the length too, or a missing type would pass for RSA.
CK_ULONG ulongOf(const std::string& buf, CK_ULONG len) {
  CK_ULONG v = 0;
  if (len == sizeof v) std::memcpy(&v, buf.data(), sizeof v);
  return v;
}

}  // namespace

std::string objectTypeText(CK_OBJECT_CLASS cls, CK_KEY_TYPE keyType) {
  switch (cls) {
    case CKO_DATA:
      return "Data object";
    case CKO_CERTIFICATE:
      // The export button, the export command and the double click compare the row's type text
      // with this constant, so all of them must keep using it.
      return kCertificateType;
    case CKO_PUBLIC_KEY:
      return keyType == CKK_RSA  ? "RSA Public key"
             : keyType == CKK_EC ? "EC Public key"
                                 : "Unknown Public key";
    case CKO_PRIVATE_KEY:
      return keyType == CKK_RSA  ? "RSA private key"
             : keyType == CKK_EC ? "EC private key"
                                 : "Unknown private key";
    case CKO_SECRET_KEY:
      switch (keyType) {
        case CKK_GENERIC_SECRET:
          return "Generic Secret key";
        case CKK_DES:
          return "DES Secret key";
        case CKK_DES3:
          return "DES3 Secret key";
        case CKK_AES:
          return "AES Secret key";
        default:
          return "Unknown Secret key";
      }
    default:
      return "Unknown object type";
  }
}

// Looks up the key size for a DER-encoded curve OID: 06 05 2B 81 04 00 22 gives 384. Returns 1 and
// leaves bits untouched for null, empty, over-long or unknown input, so the caller must set bits
// beforehand.
int ecCurveKeyBits(size_t length, const unsigned char* der, int& bits) {
  if (!der || length == 0 || length > 32) return 1;
  for (const Curve& c : kCurves) {
    if (length <= sizeof c.der && std::memcmp(c.der, der, length) == 0) {
      bits = c.bits;
      return 0;
    }
  }
  return 1;
}

// Writes two digits per byte, high half first: the bytes 0A FF become "0AFF".
std::string hexUpper(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Checks the shape of the sequences only: each lead byte must be followed by the right number of
// continuation bytes. An empty string passes.
static bool isUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    // The value 9 marks a byte that cannot start a sequence, such as a stray continuation byte.
    size_t extra = c < 0x80             ? 0
                   : (c & 0xE0) == 0xC0 ? 1
                   : (c & 0xF0) == 0xE0 ? 2
                   : (c & 0xF8) == 0xF0 ? 3
                                        : 9;
    // For a multi-byte sequence this fails when its last byte would lie past the end: a lead byte
    // C3 at index 1 of a 2-byte string gives 1 + 1 >= 2. For ASCII the bound is one higher, so the
    // last character passes.
    if (extra == 9 || i + extra >= s.size() + (extra == 0 ? 1 : 0)) return false;
    for (size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

std::string bytesAsText(const std::string& bytes) {
  if (isUtf8(bytes)) return bytes;
  // Each byte becomes the character of that code.
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Codes from 80 to FF need two UTF-8 bytes: E9 becomes C3 (C0 plus the top two bits) and A9
      // (80 plus the low six bits).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Returns 0 when the search ran to its end, or 1 with error naming the failed step. Rows read
// before a failure stay in rows. The search is ended here on each path except a failed start.
int listTokenObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, std::vector<ObjectRow>& rows,
                     ListError& error) {
  rows.clear();
  error = ListError::None;
  CK_BBOOL yes = CK_TRUE;
  // Restricts the search to objects stored on the token; session objects are left out.
  CK_ATTRIBUTE tokenOnly{CKA_TOKEN, &yes, sizeof yes};
  if (f->C_FindObjectsInit(s, &tokenOnly, 1) != CKR_OK) {
    error = ListError::Init;
    return 1;
  }
  for (;;) {
    CK_OBJECT_HANDLE h = 0;
    CK_ULONG count = 0;
    if (f->C_FindObjects(s, &h, 1, &count) != CKR_OK) {
      error = ListError::Find;
      f->C_FindObjectsFinal(s);
      return 1;
    }
    if (count == 0) {
      f->C_FindObjectsFinal(s);
      return 0;
    }
    // Past the limit, the loop goes on fetching handles without reading them, so the search still
    // runs to its normal end.
    if (rows.size() >= kMaxObjectRows) continue;
    ObjectRow row;
    row.handle = h;

    CK_OBJECT_CLASS cls = 0;
    std::string priv(1, '\0'), mod(1, '\0'), label(100, '\0');
    CK_ATTRIBUTE base[] = {{CKA_CLASS, &cls, sizeof cls},
                           {CKA_PRIVATE, priv.data(), 1},
                           {CKA_MODIFIABLE, mod.data(), 1},
                           {CKA_LABEL, label.data(), label.size()}};
    if (!readAttributes(f, s, h, base, 4)) {
      error = ListError::Read;
      f->C_FindObjectsFinal(s);
      return 1;
    }

    // bitsBuf serves both CKA_VALUE_LEN and CKA_MODULUS_BITS. They never collide, since the first
    // is read only for secret keys and the second only for the other classes.
    std::string id(100, '\0'), extractable(1, '\0'), keyTypeBuf(sizeof(CK_ULONG), '\0');
    std::string ecParams(20, '\0'), bitsBuf(sizeof(CK_ULONG), '\0');
    CK_ATTRIBUTE more[] = {{CKA_ID, id.data(), id.size()},
                           {CKA_KEY_TYPE, keyTypeBuf.data(), keyTypeBuf.size()},
                           {CKA_EXTRACTABLE, extractable.data(), 1},
                           {CKA_VALUE_LEN, bitsBuf.data(), bitsBuf.size()}};
    CK_ATTRIBUTE sizeAttr{CKA_MODULUS_BITS, bitsBuf.data(), bitsBuf.size()};
    bool isKeyOrCert = cls == CKO_CERTIFICATE || cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
    if (isKeyOrCert || cls == CKO_SECRET_KEY) {
      // CKA_VALUE_LEN stands last in the template so that a count of 3 leaves it out for
      // certificates and key pairs.
      if (!readAttributes(f, s, h, more, cls == CKO_SECRET_KEY ? 4 : 3)) {
        error = ListError::Read;
        f->C_FindObjectsFinal(s);
        return 1;
      }
    } else {
      // Nothing was read for this class, so the length still holds the buffer size of 100; without
      // this, an unknown object would show an ID of 200 zeros.
      more[0].ulValueLen = CK_UNAVAILABLE_INFORMATION;
    }
    CK_KEY_TYPE keyType = ulongOf(keyTypeBuf, more[1].ulValueLen);
    // The key type's length is checked because an absent type would otherwise look like RSA.
    // Certificates without a key type skip the size lookup.
    if (isKeyOrCert && available(more[0].ulValueLen) && more[1].ulValueLen == sizeof(CK_ULONG)) {
      if (keyType == CKK_RSA) {
        sizeAttr = {CKA_MODULUS_BITS, bitsBuf.data(), bitsBuf.size()};
      } else if (keyType == CKK_EC) {
        sizeAttr = {CKA_EC_PARAMS, ecParams.data(), ecParams.size()};
      }
      if ((keyType == CKK_RSA || keyType == CKK_EC) && !readAttributes(f, s, h, &sizeAttr, 1)) {
        error = ListError::Read;
        f->C_FindObjectsFinal(s);
        return 1;
      }
    }

    std::string idText;
    if (cls == CKO_DATA) {
      idText = "N/A";
    } else if (available(more[0].ulValueLen)) {
      idText = hexUpper(reinterpret_cast<const unsigned char*>(id.data()), more[0].ulValueLen);
    }
    std::string extractableText = "N/A";
    if (cls == CKO_PRIVATE_KEY || cls == CKO_SECRET_KEY)
      extractableText = yesNo(extractable, more[2].ulValueLen);
    if (cls == CKO_DATA) extractableText = "No";

    std::string keyLength = "N/A";
    // Only public RSA keys show a modulus size here; private RSA keys keep "N/A".
    if (cls == CKO_PUBLIC_KEY && keyType == CKK_RSA && more[1].ulValueLen == sizeof(CK_ULONG)) {
      keyLength = std::to_string(ulongOf(bitsBuf, sizeAttr.ulValueLen));
    } else if ((cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) && keyType == CKK_EC &&
               more[1].ulValueLen == sizeof(CK_ULONG)) {
      int bits = 0;
      // sizeAttr keeps its initial type when the curve was not read. The length is then 0, the
      // lookup fails and the column shows "0", as it does for an unknown curve.
      size_t n = sizeAttr.type == CKA_EC_PARAMS && available(sizeAttr.ulValueLen) ? sizeAttr.ulValueLen : 0;
      ecCurveKeyBits(n, reinterpret_cast<const unsigned char*>(ecParams.data()), bits);
      keyLength = std::to_string(bits);
    } else if (cls == CKO_SECRET_KEY) {
      // CKA_VALUE_LEN counts bytes, unlike the bit sizes above, so an AES-256 key shows "32". A
      // secret key without the attribute shows "0".
      keyLength = std::to_string(ulongOf(bitsBuf, more[3].ulValueLen));
    }

    std::string labelText =
        available(base[3].ulValueLen) ? label.substr(0, base[3].ulValueLen) : std::string();
    // The order is that of the window's columns. The handle is cut to 32 bits for display only;
    // row.handle keeps the full value for later calls.
    row.columns = {std::to_string(static_cast<uint32_t>(h)),
                   objectTypeText(cls, keyType),
                   yesNo(priv, base[1].ulValueLen),
                   yesNo(mod, base[2].ulValueLen),
                   bytesAsText(labelText),
                   idText,
                   extractableText,
                   keyLength};
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) row.keyId = idText;
    rows.push_back(std::move(row));
  }
}

// Asks for the length first, then fetches the bytes into a buffer of that size. Token errors
// return as 10 plus the code, which leaves 1 to 9 free for the callers' own failures.
int readObjectValue(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, std::string& value) {
  CK_ATTRIBUTE a{CKA_VALUE, nullptr, 0};
  CK_RV rv = f->C_GetAttributeValue(s, o, &a, 1);
  if (rv != CKR_OK) return 10 + static_cast<int>(rv);
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return 10 + static_cast<int>(CKR_ATTRIBUTE_TYPE_INVALID);
  value.assign(a.ulValueLen, '\0');
  a.pValue = value.data();
  rv = f->C_GetAttributeValue(s, o, &a, 1);
  if (rv != CKR_OK) return 10 + static_cast<int>(rv);
  // The second call may report a shorter length than the first, so the spare zero bytes are cut
  // off.
  value.resize(a.ulValueLen);
  return 0;
}

// The file is touched only after the whole value has been read, so a token error leaves an
// existing file at path as it was.
int exportCertificate(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, const std::string& path) {
  std::string der;
  int rc = readObjectValue(f, s, o, der);
  if (rc != 0) return rc;
  return writeRegularFile(path, der) ? 0 : 1;
}

}  // namespace tokman
