/*
 * Presents the token to the card layer as a small file system. The root holds cardid, cardapps and
 * cardcf; the directory mscp holds the container map, msroots and certificate files named by a
 * prefix and a container number. Entry points check their arguments, then branch on directory and
 * name. The card id, cache file and map live in the vendor context, while certificates are read
 * and written through PKCS#11 on the container's own session and object. Writing a certificate
 * also points the container at the new object, which later reads depend on.
 */
#include <openssl/x509.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api_trace.h"
#include "containers.h"
#include "cryptool.h"
#include "entry_points.h"
#include "pkcs.h"
#include "vendor_context.h"

namespace quill {
namespace {

constexpr const char* kAppDir = "mscp";
// The longest directory name accepted, equal to the width of one entry in kCardApps.
constexpr size_t kMaxDirName = 8;
// Reads of cardcf return this many bytes whatever was last written; a shorter write replaces just
// the leading bytes.
constexpr size_t kCardcfSize = 6;
// Applies to the container name before "_ms_cont" is added, so a finished label has at most 48
// characters.
constexpr size_t kMaxLabelName = 40;
// The content of the file cardapps: a single directory name, filled up with zeros to 8 bytes.
const uint8_t kCardApps[8] = {'m', 's', 'c', 'p', 0, 0, 0, 0};

// Directory and fixed file names match without regard to case. Neither argument may be null.
bool same(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

DWORD invalidParam(const char* tag, const char* what) {
  rdrsvc::traceLog(tag, "Invalid parameter [%s]", what);
  return SCARD_E_INVALID_PARAMETER;
}

DWORD fileNotFound(const char* tag) {
  rdrsvc::traceLog(tag, "File not found");
  return SCARD_E_FILE_NOT_FOUND;
}

DWORD dirNotFound(const char* tag) {
  rdrsvc::traceLog(tag, "Dir not found");
  return SCARD_E_DIR_NOT_FOUND;
}

// The checks shared by the entry points that take a file name. A null directory is valid and means
// the root, while an empty one is refused. The card pointer is tested first because the last check
// reads the context through it.
DWORD commonChecks(PCARD_DATA card, const char* dir, const char* file, DWORD flags, const char* tag) {
  if (!card) return invalidParam(tag, "pCardData");
  if (!file || !*file) return invalidParam(tag, "pszFileName");
  if (dir && (!*dir || strlen(dir) > kMaxDirName)) return invalidParam(tag, "pszDirectoryName");
  if (flags != 0) return invalidParam(tag, "dwFlags");
  if (!vendorOf(card)) return SCARD_E_INVALID_HANDLE;
  return SCARD_S_SUCCESS;
}

// A null directory gives false, so callers that must treat the root separately test for null
// before they ask this.
bool inAppDir(const char* dir) { return dir && same(dir, kAppDir); }

// "kxc"/"ksc" and the like followed by a decimal container number; -1 when there is no number.
int containerNumber(const char* file) {
  // Guarantees a character after the three-letter prefix before it is read. CardDeleteFile also
  // relies on this when it takes the first three characters.
  if (strlen(file) < 4) return -1;
  const char* p = file + 3;
  if (*p < '0' || *p > '9') return -1;
  // Decimal, so leading zeros do no harm: "ksc07" is container 7. In "cmapfile" the fourth
  // character is 'p', which was turned away above.
  return atoi(p);
}

// Unlike same(), this comparison is case-sensitive: "ksc00" is a certificate file and "KSC00" is
// not.
bool isCertFile(const char* file) { return strncmp(file, "kxc", 3) == 0 || strncmp(file, "ksc", 3) == 0; }

// Copies data into a buffer from the caller's allocator, and the caller then owns it. The outputs
// are set only after the allocation succeeds, so on failure they keep their old values.
DWORD handOut(PCARD_DATA card, const void* data, size_t len, PBYTE* out, DWORD* outLen, const char* tag) {
  // An empty file still asks for one byte, so a null result can only mean that memory ran out.
  auto* buf = static_cast<PBYTE>(card->pfnCspAlloc(len ? len : 1));
  if (!buf) {
    rdrsvc::traceLog(tag, "Error allocating memory for [*ppbData]");
    return SCARD_E_NO_MEMORY;
  }
  if (len) memcpy(buf, data, len);
  *out = buf;
  *outLen = static_cast<DWORD>(len);
  return SCARD_S_SUCCESS;
}

// The container's certificate value; empty when it has none that decodes.
bool readCardCert(PKCSContainer* c, std::string* der) {
  // The usual PKCS#11 two-step read: a null pValue asks for the length, then the second call fills
  // a buffer of that size.
  CK_ATTRIBUTE t = {CKA_VALUE, nullptr, 0};
  CK_FUNCTION_LIST* f = Cryptool::functions();
  if (f->C_GetAttributeValue(c->sessionHandle, c->objectHandle, &t, 1) != CKR_OK) {
    rdrsvc::traceLog("Cryptool ReadCardCertContext()", "getX509Value Get valueLen Failed rv %x", 0u);
    return false;
  }
  std::string v(t.ulValueLen, '\0');
  t.pValue = v.data();
  if (f->C_GetAttributeValue(c->sessionHandle, c->objectHandle, &t, 1) != CKR_OK) {
    rdrsvc::traceLog("Cryptool ReadCardCertContext()", "getX509Value Get Value Failed rv %x", 0u);
    return false;
  }
  // d2i_X509 moves the pointer it is given, so it gets a separate one. The parse serves only as a
  // test, and the caller receives the bytes as the token stores them.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(v.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(v.size()));
  if (!x) return false;
  X509_free(x);
  *der = v;
  return true;
}

DWORD ReadCert(PCARD_DATA card, int index, std::string* der) {
  const char* tag = "ReadCert";
  auto* vs = vendorOf(card);
  // The range is checked before the cast, because 256 would wrap to container 0 as a BYTE.
  PKCSContainer* c = index >= 0 && index < 256 ? containerAt(vs, static_cast<BYTE>(index)) : nullptr;
  if (!c) {
    rdrsvc::traceLog(tag, "Error On Getting Container[%d]", index);
    return SCARD_E_UNEXPECTED;
  }
  rdrsvc::traceLog(tag, "PKCSContainer::ReadCertContext()");
  // A container made from a key pair has no certificate object.
  if (!c->fromCertificate || !readCardCert(c, der)) {
    rdrsvc::traceLog(tag, "ReadCertContext[0] Failed");
    return SCARD_E_UNEXPECTED;
  }
  return SCARD_S_SUCCESS;
}

// Takes over a buffer that OpenSSL allocated during encoding, copies it and frees it. A failed
// encoding comes back as an empty string, which is what the callers test for.
std::string derOf(int len, unsigned char* buf) {
  if (len <= 0 || !buf) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return out;
}

// Builds a certificate object on the token, taking subject, issuer and serial number from the
// certificate itself. Besides the token's own result codes it returns 4, 5 or 10 for certificates
// that cannot be decoded or encoded; the caller distinguishes nothing but CKR_OK.
CK_RV createCertificate(CK_SESSION_HANDLE session, const std::string& id, const std::string& cert,
                        const std::string& label, CK_OBJECT_HANDLE* handle) {
  const char* tag = "Cryptool createCertificate()";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  if (!x) {
    rdrsvc::traceLog(tag, "Create cert context failed error %d", 0);
    return 4;
  }
  // Null makes the i2d function allocate the buffer itself.
  unsigned char* buf = nullptr;
  int serialLen = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &buf);
  std::string serial = derOf(serialLen, buf);
  if (serial.empty()) {
    X509_free(x);
    rdrsvc::traceLog(tag, "Encode cert SN failed error %d", 0);
    return 5;
  }
  // Must be null again: derOf has freed the serial number's buffer, and i2d_X509_NAME would
  // otherwise write into it.
  buf = nullptr;
  int issuerLen = i2d_X509_NAME(X509_get_issuer_name(x), &buf);
  std::string issuer = derOf(issuerLen, buf);
  // The subject exactly as the certificate encodes it: the cached encoding of the parsed name.
  const unsigned char* subjectDer = nullptr;
  size_t subjectLen = 0;
  X509_NAME_get0_der(X509_get_subject_name(x), &subjectDer, &subjectLen);
  // subjectDer points into the certificate's own memory, so the copy has to be made before
  // X509_free.
  std::string subject(reinterpret_cast<const char*>(subjectDer), subjectLen);
  X509_free(x);
  if (issuer.empty()) {
    rdrsvc::traceLog(tag, "Encode cert issuer failed error %d", 0);
    return 10;
  }
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // Attributes take pointers to non-const data, hence these local copies. They and the strings
  // above must stay alive until C_CreateObject returns.
  std::string value = cert, lab = label, idv = id;
  // CKA_ID carries the id of the container's current object, which ties the certificate to its
  // key. With CKA_PRIVATE false, the certificate can be read without a login.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_TOKEN, &yes, sizeof yes},
                      {CKA_PRIVATE, &no, sizeof no},
                      {CKA_MODIFIABLE, &yes, sizeof yes},
                      {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                      {CKA_VALUE, value.data(), value.size()},
                      {CKA_SUBJECT, subject.data(), subject.size()},
                      {CKA_LABEL, lab.data(), lab.size()},
                      {CKA_ID, idv.data(), idv.size()},
                      {CKA_SERIAL_NUMBER, serial.data(), serial.size()},
                      {CKA_ISSUER, issuer.data(), issuer.size()}};
  // The count must equal the number of entries in t; an attribute added there needs a higher count
  // here.
  CK_RV rv = Cryptool::functions()->C_CreateObject(session, t, 11, handle);
  if (rv != CKR_OK) rdrsvc::traceLog(tag, "C_CreateObject failed rv: %lx", static_cast<unsigned long>(rv));
  return rv;
}

// Stores a certificate for a container in four steps: read the id of its current object, look for
// a certificate that already has this id, remove that one if it differs, then create the new
// object and point the container at it.
bool CreateCertificate(PKCSContainer* c, const uint8_t* data, DWORD len) {
  const char* tag = "Pkcs::CreateCertificate()";
  rdrsvc::traceLog(tag, "Pkcs::CreateCertificate()");
  CK_FUNCTION_LIST* f = Cryptool::functions();
  // The container's object may be a key or a certificate. Either way its id is what the new
  // certificate has to share.
  CK_ATTRIBUTE t = {CKA_ID, nullptr, 0};
  if (f->C_GetAttributeValue(c->sessionHandle, c->objectHandle, &t, 1) != CKR_OK) {
    rdrsvc::traceLog(tag, "getKeyId Failed");
    return false;
  }
  std::string id(t.ulValueLen, '\0');
  t.pValue = id.data();
  if (f->C_GetAttributeValue(c->sessionHandle, c->objectHandle, &t, 1) != CKR_OK) {
    rdrsvc::traceLog(tag, "getKeyId Failed");
    return false;
  }
  std::string cert(reinterpret_cast<const char*>(data), len);
  std::string idCopy = id;
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE q[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, idCopy.data(), idCopy.size()}};
  // Stays 0, as does n, when the search cannot be started; the code then goes on as if there were
  // no earlier certificate.
  CK_OBJECT_HANDLE old = 0;
  CK_ULONG n = 0;
  if (f->C_FindObjectsInit(c->sessionHandle, q, 2) == CKR_OK) {
    f->C_FindObjects(c->sessionHandle, &old, 1, &n);
    // A session allows one search at a time, so this one has to be closed before another can begin
    // on it.
    f->C_FindObjectsFinal(c->sessionHandle);
  }
  if (n == 1) {
    CK_ATTRIBUTE v = {CKA_VALUE, nullptr, 0};
    if (f->C_GetAttributeValue(c->sessionHandle, old, &v, 1) != CKR_OK) {
      rdrsvc::traceLog(tag, "getX509Value Get valueLen Failed");
      return false;
    }
    std::string oldValue(v.ulValueLen, '\0');
    v.pValue = oldValue.data();
    if (f->C_GetAttributeValue(c->sessionHandle, old, &v, 1) != CKR_OK) {
      rdrsvc::traceLog(tag, "getX509Value Get Value Failed");
      return false;
    }
    size_t common = std::min(oldValue.size(), cert.size());
    if (memcmp(oldValue.data(), cert.data(), common) == 0) return true;
    // The old object goes before the new one is created, so the two do not share an id on the
    // token.
    if (Cryptool::deleteObject(c->sessionHandle, old) != CKR_OK) {
      rdrsvc::traceLog(tag, "memcmp != 0 , deleteObject Failed");
      return false;
    }
  }
  std::string label = c->containerName;
  if (label.size() > kMaxLabelName) {
    rdrsvc::traceLog(tag, "Container name length exceeds max.");
    // A name of 45 characters is cut to 40 and becomes a 48-character label with the suffix; a
    // long name does not make the write fail.
    label.resize(kMaxLabelName);
  }
  label += "_ms_cont";
  CK_OBJECT_HANDLE h = 0;
  if (createCertificate(c->sessionHandle, id, cert, label, &h) != CKR_OK) {
    rdrsvc::traceLog(tag, "createCertificate Failed");
    return false;
  }
  if (h != 0) {
    // The container may still refer to its key or to the certificate just deleted. Later reads use
    // this handle, and ReadCert refuses a container whose fromCertificate is false, so both fields
    // have to change together.
    c->objectHandle = h;
    c->fromCertificate = true;
  }
  rdrsvc::traceLog(tag, "createCertificate Exit OK");
  return true;
}

}  // namespace

// Finds the file by directory and name and returns a copy that the caller must free. Root files
// are tried when the directory is null, and any directory other than mscp is reported as missing.
DWORD CardReadFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,
                   PBYTE* ppbData, DWORD* pcbData) {
  ApiTrace t("CardReadFile");
  const char* tag = t.tag();
  try {
    DWORD rv = commonChecks(pCardData, pszDirectoryName, pszFileName, dwFlags, tag);
    if (rv != SCARD_S_SUCCESS) return rv;
    rdrsvc::traceLog(tag, "Enter API-----------------, pszDirectoryName = %s   , pszFileName = %s",
                     pszDirectoryName ? pszDirectoryName : "", pszFileName);
    if (!ppbData) return invalidParam(tag, "ppbData == NULL");
    if (!pcbData) return invalidParam(tag, "pcbData == NULL");
    auto* vs = vendorOf(pCardData);
    if (!pszDirectoryName) {
      if (same(pszFileName, "cardid"))
        return handOut(pCardData, vs->cardid, kCardIdSize, ppbData, pcbData, tag);
      if (same(pszFileName, "cardapps"))
        return handOut(pCardData, kCardApps, sizeof kCardApps, ppbData, pcbData, tag);
      if (same(pszFileName, "cardcf"))
        return handOut(pCardData, vs->cardcf, kCardcfSize, ppbData, pcbData, tag);
      return fileNotFound(tag);
    }
    if (!inAppDir(pszDirectoryName)) return dirNotFound(tag);
    if (same(pszFileName, "cmapfile")) {
      // A map that was not built or has no records counts as an empty file, not as a missing one.
      if (!vs->cmapFile || vs->cmapFileSize == 0) {
        rdrsvc::traceLog(tag, "CMapFile Is Empty!");
        *pcbData = 0;
        return SCARD_S_SUCCESS;
      }
      return handOut(pCardData, vs->cmapFile, vs->cmapFileSize, ppbData, pcbData, tag);
    }
    if (same(pszFileName, "msroots")) {
      *pcbData = 0;
      return SCARD_S_SUCCESS;
    }
    if (isCertFile(pszFileName)) {
      int n = containerNumber(pszFileName);
      // A certificate prefix without a number, such as "kscx", names no container.
      if (n < 0) return fileNotFound(tag);
      std::string der;
      rv = ReadCert(pCardData, n, &der);
      // Whatever stopped ReadCert, an empty container or one without a certificate, the caller
      // sees a missing file.
      if (rv != SCARD_S_SUCCESS) {
        rdrsvc::traceLog(tag, "ReadCert returned [%d]", static_cast<int>(rv));
        return SCARD_E_FILE_NOT_FOUND;
      }
      return handOut(pCardData, der.data(), der.size(), ppbData, pcbData, tag);
    }
    return fileNotFound(tag);
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// Reports sizes for the same names that CardReadFile serves. It has no flags argument, so it
// passes 0 to the shared checks.
DWORD CardGetFileInfo(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName,
                      PCARD_FILE_INFO pCardFileInfo) {
  ApiTrace t("CardGetFileInfo");
  const char* tag = t.tag();
  try {
    DWORD rv = commonChecks(pCardData, pszDirectoryName, pszFileName, 0, tag);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (!pCardFileInfo) return invalidParam(tag, "pCardFileInfo");
    if (pCardFileInfo->dwVersion != 0 && pCardFileInfo->dwVersion != 1) return ERROR_REVISION_MISMATCH;
    auto* vs = vendorOf(pCardData);
    DWORD size = 0;
    if (!pszDirectoryName) {
      if (same(pszFileName, "cardid"))
        size = kCardIdSize;
      else if (same(pszFileName, "cardapps"))
        size = sizeof kCardApps;
      else if (same(pszFileName, "cardcf"))
        size = kCardcfSize;
      else
        return fileNotFound(tag);
    } else if (!inAppDir(pszDirectoryName)) {
      return dirNotFound(tag);
    } else if (same(pszFileName, "cmapfile")) {
      // The stored size counts only while there is a map; otherwise the file is reported as empty.
      size = vs->cmapFile ? vs->cmapFileSize : 0;
    } else if (same(pszFileName, "msroots")) {
      size = 0;
    } else if (isCertFile(pszFileName) && containerNumber(pszFileName) >= 0) {
      // The length of a certificate is not kept anywhere, so the certificate is read from the
      // token in full just to measure it.
      std::string der;
      rv = ReadCert(pCardData, containerNumber(pszFileName), &der);
      if (rv != SCARD_S_SUCCESS) return rv;
      size = static_cast<DWORD>(der.size());
    } else {
      return fileNotFound(tag);
    }
    // The structure is filled once the size is known, so a failed call leaves the caller's fields
    // alone.
    pCardFileInfo->dwVersion = 1;
    pCardFileInfo->cbFileSize = size;
    pCardFileInfo->AccessCondition = EveryoneReadUserWriteAc;
    rdrsvc::traceLog(tag, "FileInfo: [%d][%d][%d]", 1, static_cast<int>(size), 1);
    return SCARD_S_SUCCESS;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// Accepts three kinds of target: cardcf in the root, and the container map or a numbered
// certificate in mscp. Other names, cardid and cardapps among them, are answered as not found.
DWORD CardWriteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags,
                    PBYTE pbData, DWORD cbData) {
  ApiTrace t("CardWriteFile");
  const char* tag = t.tag();
  try {
    DWORD rv = commonChecks(pCardData, pszDirectoryName, pszFileName, dwFlags, tag);
    if (rv != SCARD_S_SUCCESS) return rv;
    rdrsvc::traceLog(tag, "dwFlags = %d   , cbData = %d", static_cast<int>(dwFlags),
                     static_cast<int>(cbData));
    // A null pointer is allowed together with a length of 0, which writes an empty file.
    if (!pbData && cbData) return invalidParam(tag, "pbData");
    auto* vs = vendorOf(pCardData);
    if (!pszDirectoryName) {
      if (!same(pszFileName, "cardcf")) return fileNotFound(tag);
      // Only the cache file's own six bytes are kept.
      if (cbData) memcpy(vs->cardcf, pbData, std::min<size_t>(cbData, kCardcfSize));
      return SCARD_S_SUCCESS;
    }
    if (!inAppDir(pszDirectoryName)) return dirNotFound(tag);
    if (same(pszFileName, "cmapfile")) {
      rdrsvc::traceLog(tag, "dwCMapFileSize count = %d   ,   sizeof(CONTAINER_MAP_RECORD) = %d",
                       static_cast<int>(cbData / sizeof(CONTAINER_MAP_RECORD)),
                       static_cast<int>(sizeof(CONTAINER_MAP_RECORD)));
      // The copy is made before the old map is freed, so running out of memory leaves the old map
      // in place. It uses malloc and not the caller's allocator because the map stays inside the
      // context and is released with free. An empty map still gets one byte, which keeps the
      // pointer non-null.
      auto* copy = static_cast<uint8_t*>(malloc(cbData ? cbData : 1));
      if (!copy) {
        rdrsvc::traceLog(tag, "Error Allocating Memory!");
        return SCARD_E_INSUFFICIENT_BUFFER;
      }
      if (cbData) memcpy(copy, pbData, cbData);
      free(vs->cmapFile);
      vs->cmapFile = copy;
      // Must change together with the pointer: reads and the free-space count take the length from
      // here.
      vs->cmapFileSize = cbData;
      return SCARD_S_SUCCESS;
    }
    if (isCertFile(pszFileName)) {
      int n = containerNumber(pszFileName);
      // A name without a number gives -1 and ends up as a null container, just like a number that
      // is too large or not in use.
      PKCSContainer* c = n >= 0 && n < 256 ? containerAt(vs, static_cast<BYTE>(n)) : nullptr;
      if (!c) {
        rdrsvc::traceLog(tag, "Error On Getting Container[%d]", n);
        return fileNotFound(tag);
      }
      if (!CreateCertificate(c, pbData, cbData)) {
        rdrsvc::traceLog(tag, "Pkcs::CreateCertificate returned FALSE");
        return fileNotFound(tag);
      }
      return SCARD_S_SUCCESS;
    }
    return fileNotFound(tag);
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// The flags and the access condition are ignored, which is why 0 goes to the shared checks. Bad
// names and a missing context are still refused.
DWORD CardCreateFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD,
                     CARD_FILE_ACCESS_CONDITION) {
  ApiTrace t("CardCreateFile");
  DWORD rv = commonChecks(pCardData, pszDirectoryName, pszFileName, 0, t.tag());
  if (rv != SCARD_S_SUCCESS) return rv;
  rdrsvc::traceLog(t.tag(), "pszDirectoryName = %s   , pszFileName = %s",
                   pszDirectoryName ? pszDirectoryName : "", pszFileName);
  // Files are views of the token's objects: there is nothing to create.
  return SCARD_S_SUCCESS;
}

// Deletes the token object behind a numbered file in mscp. The root and files without a number,
// such as cmapfile, cannot be deleted.
DWORD CardDeleteFile(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR pszFileName, DWORD dwFlags) {
  ApiTrace t("CardDeleteFile");
  const char* tag = t.tag();
  try {
    DWORD rv = commonChecks(pCardData, pszDirectoryName, pszFileName, dwFlags, tag);
    if (rv != SCARD_S_SUCCESS) return rv;
    if (!inAppDir(pszDirectoryName)) return dirNotFound(tag);
    int n = containerNumber(pszFileName);
    if (n < 0) return fileNotFound(tag);
    PKCSContainer* c = n < 256 ? containerAt(vendorOf(pCardData), static_cast<BYTE>(n)) : nullptr;
    if (!c) {
      rdrsvc::traceLog(tag, "Container[%d] is Empty", n);
      return fileNotFound(tag);
    }
    // The third letter picks the object: c for the certificate, s for the private key, p for the
    // public key. Thus "kss03" removes the private key of container 3, and an unknown prefix
    // leaves ok false and reads as not found.
    std::string prefix(pszFileName, 3);
    bool ok = false;
    if (prefix == "ksc" || prefix == "kxc")
      ok = c->DeleteCertificate();
    else if (prefix == "kss" || prefix == "kxs")
      ok = c->DeletePrivateKey();
    else if (prefix == "ksp" || prefix == "kxp")
      ok = c->DeletePublicKey();
    return ok ? SCARD_S_SUCCESS : fileNotFound(tag);
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// Lists a directory from fixed text without asking the token, so a name in the list does not prove
// that a certificate is there.
DWORD CardEnumFiles(PCARD_DATA pCardData, LPSTR pszDirectoryName, LPSTR* pmszFileNames, DWORD* pdwcbFileName,
                    DWORD dwFlags) {
  ApiTrace t("CardEnumFiles");
  const char* tag = t.tag();
  // These tests repeat those of commonChecks, which cannot be used here because it insists on a
  // file name.
  if (!pCardData) return invalidParam(tag, "pCardData");
  if (pszDirectoryName && (!*pszDirectoryName || strlen(pszDirectoryName) > kMaxDirName))
    return invalidParam(tag, "pszDirectoryName");
  if (!pmszFileNames) return invalidParam(tag, "pmszFileNames");
  if (!pdwcbFileName) return invalidParam(tag, "pdwcbFileName");
  if (dwFlags != 0) return invalidParam(tag, "dwFlags");
  if (!vendorOf(pCardData)) return SCARD_E_INVALID_HANDLE;
  rdrsvc::traceLog(tag, "Enter API-----------------, pszDirectoryName = %s ",
                   pszDirectoryName ? pszDirectoryName : "");
  // The literal's own terminator serves as the second zero that ends the list. sizeof counts it,
  // which gives 24 bytes here and 30 for the next list; strlen would stop after the first name.
  static const char kRoot[] = "cardapps\0cardcf\0cardid\0";
  static const char kApp[] = "cmapfile\0msroots\0ksc00\0ksc01\0";
  const char* list = nullptr;
  size_t len = 0;
  if (!pszDirectoryName) {
    list = kRoot;
    len = sizeof kRoot;
  } else if (inAppDir(pszDirectoryName)) {
    list = kApp;
    len = sizeof kApp;
  } else {
    return dirNotFound(tag);
  }
  // The static text is copied because the caller frees what it receives.
  auto* buf = static_cast<char*>(pCardData->pfnCspAlloc(len));
  if (!buf) return SCARD_E_NO_MEMORY;
  memcpy(buf, list, len);
  *pmszFileNames = buf;
  *pdwcbFileName = static_cast<DWORD>(len);
  return SCARD_S_SUCCESS;
}

// Needs a block that has a context; CardQueryFreeSpace checks this before the call. Free memory
// comes from the token, the container counts from the stored map.
DWORD freeSpaceOf(PCARD_DATA pCardData, CARD_FREE_SPACE_INFO* info) {
  auto* vs = vendorOf(pCardData);
  CK_TOKEN_INFO ti{};
  if (Cryptool::functions()->C_GetTokenInfo(vs->tokenSlotID, &ti) != CKR_OK) {
    rdrsvc::traceLog("Pkcs::GetFreeSpaces()", "C_GetTokenInfo Failed!");
    rdrsvc::traceLog("Pkcs::GetFreeSpaces()", "GetFreeSpaces Error");
    return SCARD_E_INSUFFICIENT_BUFFER;
  }
  info->dwVersion = 1;
  info->dwBytesAvailable = static_cast<DWORD>(ti.ulFreePublicMemory + ti.ulFreePrivateMemory);
  // The card layer may have written a map of more records than a card holds: then none is free.
  const size_t records = vs->cmapFileSize / sizeof(CONTAINER_MAP_RECORD);
  // The division drops an incomplete record, so a map of 300 bytes counts as 3. The comparison
  // comes before the subtraction because these values are unsigned and would wrap to a huge
  // number.
  info->dwKeyContainersAvailable =
      static_cast<DWORD>(records < kMaxContainers ? kMaxContainers - records : 0);
  info->dwMaxKeyContainers = static_cast<DWORD>(kMaxContainers);
  rdrsvc::traceLog("Pkcs::GetFreeSpaces()", "dwBytesAvailable = %d  , dwKeyContainersAvailable = %d ",
                   static_cast<int>(info->dwBytesAvailable),
                   static_cast<int>(info->dwKeyContainersAvailable));
  return SCARD_S_SUCCESS;
}

// Checks the arguments, the structure's version and the context in that order, and leaves the
// figures to freeSpaceOf.
DWORD CardQueryFreeSpace(PCARD_DATA pCardData, DWORD dwFlags, PCARD_FREE_SPACE_INFO pCardFreeSpaceInfo) {
  ApiTrace t("CardQueryFreeSpace");
  const char* tag = t.tag();
  if (!pCardData) return invalidParam(tag, "pCardData");
  if (dwFlags != 0) return invalidParam(tag, "dwFlags");
  if (!pCardFreeSpaceInfo) return invalidParam(tag, "pCardFreeSpaceInfo");
  if (pCardFreeSpaceInfo->dwVersion != 0 && pCardFreeSpaceInfo->dwVersion != 1)
    return ERROR_REVISION_MISMATCH;
  if (!vendorOf(pCardData)) return SCARD_E_INVALID_HANDLE;
  pCardFreeSpaceInfo->dwVersion = 1;
  return freeSpaceOf(pCardData, pCardFreeSpaceInfo);
}

}  // namespace quill
