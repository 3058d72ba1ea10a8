/*
 * Turns the RSA keys on a token into numbered containers and answers the card module calls that
 * describe or delete them. CreateContainerTable fills the slots of the VendorContext, certificates
 * first and then public keys without one, and CreateCMapFile builds the map image from those
 * slots, so the table must exist before the map. The Card functions reach a container through
 * containerAt, which also brings its session up to the context's. A container holds handles and
 * cached facts, not the key itself: DoExportPublicKey reads the key from the token and fills the
 * cache that GetdwKeySpec and GetKeySize consult first.
 */
#include "containers.h"

#include <cstdlib>
#include <cstring>

#include "api_trace.h"
#include "container_name.h"
#include "cryptool.h"
#include "entry_points.h"
#include "pkcs.h"
#include "trace_log.h"

namespace quill {
namespace {

// Room in bytes for one ID, label or public exponent. A longer value makes the attribute read
// fail; it is not cut.
constexpr size_t kAttrBuffer = 200;
// In bytes, so a modulus of up to 540 * 8 = 4320 bits fits.
constexpr size_t kMaxModulus = 540;
constexpr uint8_t kPublicKeyBlob = 6;
constexpr uint8_t kBlobVersion = 2;
constexpr uint32_t kCalgRsaKeyx = 0xA400;
constexpr uint32_t kCalgRsaSign = 0x2400;
constexpr uint32_t kRsa1Magic = 0x31415352;  // "RSA1"
// Bytes before the modulus: type, version, two zero bytes and the algorithm make 8, then the
// magic, the bit length and the exponent add 12.
constexpr size_t kBlobHeader = 20;

// Reads CKA_ID and CKA_LABEL; the label's length is the token's.
CK_RV labelAndId(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::string* label, std::string* id) {
  std::string l(kAttrBuffer, '\0'), i(kAttrBuffer, '\0');
  CK_ATTRIBUTE t[] = {{CKA_ID, i.data(), i.size()}, {CKA_LABEL, l.data(), l.size()}};
  // Each ulValueLen goes in as the buffer's capacity and comes back as the value's real length.
  // Check the result before resizing: PKCS#11 sets the length to CK_UNAVAILABLE_INFORMATION for a
  // value it could not return.
  CK_RV rv = Cryptool::GetKeyAttribs(session, object, t, 2);
  if (rv != CKR_OK) return rv;
  i.resize(t[0].ulValueLen);
  l.resize(t[1].ulValueLen);
  *id = i;
  *label = l;
  return CKR_OK;
}

// Low byte first whatever the host's byte order: 0x0000A400 is written as 00 A4 00 00.
void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Makes no token call, so it cannot fail. The cached key facts are reset too, since they would
// otherwise describe the object bound before.
bool PKCSContainer::Initialize(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                               bool fromCert, const std::string& name, const std::string& id) {
  containerName = name;
  functionList = Cryptool::functions();
  sessionHandle = session;
  objectHandle = object;
  slotID = slot;
  fromCertificate = fromCert;
  keyId = id;
  canVerify = canEncrypt = kNotRead;
  keyBits = kBitsUnknown;
  return true;
}

// For a certificate container this searches the token by CKA_ID on each call, so callers keep the
// result in a local.
CK_OBJECT_HANDLE PKCSContainer::publicKey() const {
  return fromCertificate ? Cryptool::getKeyFromX509Cert(sessionHandle, objectHandle) : objectHandle;
}

bool PKCSContainer::GetdwKeySpec(DWORD keySpec) const {
  // The object at hand is the public half of the pair, so encrypting stands for key exchange and
  // verifying for signature.
  uint8_t known = keySpec == AT_KEYEXCHANGE ? canEncrypt : keySpec == AT_SIGNATURE ? canVerify : 0;
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) {
    rdrsvc::traceLog("PKCSContainer::GetdwKeySpec", "FALSE");
    return false;
  }
  if (known != kNotRead) return known != 0;
  // Nothing is cached yet, so the token is asked. The answer is not stored, as the method is
  // const; DoExportPublicKey fills the cache.
  CK_OBJECT_HANDLE key = publicKey();
  if (key == Cryptool::kNoObject) {
    rdrsvc::traceLog("PKCSContainer::GetdwKeySpec", "getPublicKeyFromX509Cert = FALSE");
    return false;
  }
  return keySpec == AT_KEYEXCHANGE ? Cryptool::isPubKeySupportEncrypt(sessionHandle, key)
                                   : Cryptool::isPubKeySupportSign(sessionHandle, key);
}

bool PKCSContainer::DeleteContainer() {
  // Both keys are looked up before anything is destroyed, so a container lacking either half is
  // refused with the token unchanged.
  CK_OBJECT_HANDLE pub = Cryptool::getPublicKeyFromKeyID(sessionHandle, keyId);
  CK_OBJECT_HANDLE priv = Cryptool::getPrivateKeyFromKeyID(sessionHandle, keyId);
  if (pub == Cryptool::kNoObject || priv == Cryptool::kNoObject) return false;
  if (fromCertificate && Cryptool::deleteObject(sessionHandle, objectHandle) != CKR_OK) return false;
  if (Cryptool::deleteObject(sessionHandle, priv) != CKR_OK) return false;
  if (Cryptool::deleteObject(sessionHandle, pub) != CKR_OK) return false;
  rdrsvc::traceLog("PKCSContainer::DeleteContainer", "Exit True");
  return true;
}

bool PKCSContainer::DeleteCertificate() {
  // A container built from a bare public key has no certificate to delete, which counts as
  // success.
  if (fromCertificate && Cryptool::deleteObject(sessionHandle, objectHandle) != CKR_OK) return false;
  rdrsvc::traceLog("PKCSContainer::DeleteCertificate", "Exit True");
  return true;
}

bool PKCSContainer::DeletePublicKey() {
  // Found by ID because objectHandle is the certificate, not the key, when fromCertificate is set.
  CK_OBJECT_HANDLE k = Cryptool::getPublicKeyFromKeyID(sessionHandle, keyId);
  return k != Cryptool::kNoObject && Cryptool::deleteObject(sessionHandle, k) == CKR_OK;
}

bool PKCSContainer::DeletePrivateKey() {
  CK_OBJECT_HANDLE k = Cryptool::getPrivateKeyFromKeyID(sessionHandle, keyId);
  return k != Cryptool::kNoObject && Cryptool::deleteObject(sessionHandle, k) == CKR_OK;
}

bool Pkcs::CreateContainerTable(CK_SLOT_ID slot, CK_SESSION_HANDLE session, VendorContext* vs) {
  const char* tag = "Pkcs::CreateContainerTable()";
  rdrsvc::traceLog(tag, "Pkcs::CreateContainerTable()");
  size_t next = 0;
  // Fills the next slot and frees what an earlier build left there, so the table can be rebuilt in
  // place. next moves only here, so skipped objects leave no gaps.
  auto add = [&](CK_OBJECT_HANDLE object, bool fromCert, const std::string& name, const std::string& id) {
    delete vs->containers[next];
    auto* c = new PKCSContainer;
    c->Initialize(slot, session, object, fromCert, name, id);
    vs->containers[next++] = c;
  };
  for (CK_OBJECT_HANDLE cert : Cryptool::getAllX509CertificateList(session)) {
    if (next == kMaxContainers) break;
    // Without its public key on the token a certificate could give neither a size nor a blob, so
    // it takes no slot.
    if (Cryptool::getKeyFromX509Cert(session, cert) == Cryptool::kNoObject) continue;
    std::string label, id;
    CK_RV rv = labelAndId(session, cert, &label, &id);
    // One unreadable object fails the whole build. Containers added before it stay in their slots
    // and still belong to vs.
    if (rv != CKR_OK) {
      rdrsvc::traceLog(tag, "GetKeyAttribs failed rv: %d", static_cast<int>(rv));
      return false;
    }
    std::string name = rdrsvc::keyContainerName(label, id);
    rdrsvc::traceLog(tag, " Pkcs containerName to be added: %s", name.c_str());
    add(cert, true, name, id);
  }
  for (CK_OBJECT_HANDLE key : Cryptool::getAllPubKeyList(session)) {
    if (next == kMaxContainers) break;
    std::string label, id;
    CK_RV rv = labelAndId(session, key, &label, &id);
    if (rv != CKR_OK) {
      rdrsvc::traceLog(tag, "GetKeyAttribs for public keys failed rv: %d", static_cast<int>(rv));
      return false;
    }
    // The first loop has covered this key: a certificate and a public key that share a CKA_ID make
    // one container, not two.
    if (Cryptool::isCertExists(session, id)) continue;
    std::string name = rdrsvc::keyContainerName(label, id);
    rdrsvc::traceLog(tag, "Pkcs containerName to be added: %s", name.c_str());
    add(key, false, name, id);
  }
  rdrsvc::traceLog(tag, "Exit ");
  return true;
}

uint32_t Pkcs::GetKeySize(const PKCSContainer* c) {
  // Set once the key has been exported; until then each call asks the token for the modulus
  // length.
  if (c->keyBits != kBitsUnknown) {
    rdrsvc::traceLog("Pkcs::GetKeySize", "Key length: %u", c->keyBits);
    return c->keyBits;
  }
  CK_OBJECT_HANDLE key = c->publicKey();
  if (key == Cryptool::kNoObject) return 0;
  return static_cast<uint32_t>(Cryptool::getModulusBits(c->sessionHandle, key));
}

bool Pkcs::DoExportPublicKey(PKCSContainer* c, uint8_t* buf, DWORD* len) {
  if (!c) return false;
  CK_OBJECT_HANDLE key = c->publicKey();
  if (key == Cryptool::kNoObject) return false;
  CK_BBOOL enc = CK_FALSE, ver = CK_FALSE;
  std::vector<uint8_t> mod(kMaxModulus), exp(kAttrBuffer);
  CK_ATTRIBUTE t[] = {{CKA_ENCRYPT, &enc, 1},
                      {CKA_VERIFY, &ver, 1},
                      {CKA_MODULUS, mod.data(), mod.size()},
                      {CKA_PUBLIC_EXPONENT, exp.data(), exp.size()}};
  CK_RV rv = Cryptool::GetKeyAttribs(c->sessionHandle, key, t, 4);
  if (rv != CKR_OK) {
    rdrsvc::traceLog("Pkcs::DoExportPublicKey", "GetKeyAttribs failed, rv: %lx",
                     static_cast<unsigned long>(rv));
    return false;
  }
  mod.resize(t[2].ulValueLen);
  exp.resize(t[3].ulValueLen);
  // Stored before the exponent and buffer checks, so even a call that only asks for the length
  // spares later GetdwKeySpec and GetKeySize calls their token reads.
  c->canEncrypt = enc ? 1 : 0;
  c->canVerify = ver ? 1 : 0;
  c->keyBits = static_cast<uint32_t>(mod.size() * 8);
  // The blob has four bytes for the exponent, so a longer one cannot be expressed.
  if (exp.size() > 4) return false;
  // A 2048-bit key has a 256-byte modulus and needs 20 + 256 = 276 bytes.
  DWORD need = static_cast<DWORD>(kBlobHeader + mod.size());
  // A short buffer also returns true, so a caller must compare *len with the size it offered to
  // know whether the blob was written.
  if (!buf || *len < need) {
    *len = need;
    return true;
  }
  uint32_t e = 0;
  // The token gives the exponent high byte first: 01 00 01 folds to 0x010001, or 65537.
  for (uint8_t b : exp) e = (e << 8) | b;
  buf[0] = kPublicKeyBlob;
  buf[1] = kBlobVersion;
  buf[2] = buf[3] = 0;
  putLe32(buf + 4, enc ? kCalgRsaKeyx : kCalgRsaSign);
  putLe32(buf + 8, kRsa1Magic);
  putLe32(buf + 12, c->keyBits);
  putLe32(buf + 16, e);
  // The blob wants the modulus low byte first, the reverse of the token's order, so the last byte
  // of mod lands at buf[20].
  for (size_t i = 0; i < mod.size(); ++i) buf[kBlobHeader + i] = mod[mod.size() - 1 - i];
  *len = need;
  return true;
}

DWORD CreateCMapFile(VendorContext* vs) {
  const char* tag = "CreateCMapFile()";
  rdrsvc::traceLog(tag, "CreateCMapFile()");
  size_t j = 0;
  for (auto* c : vs->containers) j += c ? 1 : 0;
  rdrsvc::traceLog(tag, "There is %d Container on card!", static_cast<int>(j));
  // The old image goes before anything can fail, so an early return leaves a null pointer and size
  // 0, not an outdated map.
  free(vs->cmapFile);
  vs->cmapFile = nullptr;
  vs->cmapFileSize = 0;
  if (j == 0) return 0;
  // The zero fill matters: sizes and flags not set below read as 0, and the name copied without a
  // terminator still ends in one.
  auto* records = static_cast<CONTAINER_MAP_RECORD*>(calloc(j, sizeof(CONTAINER_MAP_RECORD)));
  if (!records) return SCARD_E_NO_MEMORY;
  std::vector<std::string> names(j);
  for (size_t k = 0; k < j; ++k) {
    PKCSContainer* c = vs->containers[k];
    if (!c) continue;  // the table fills from index 0, so this only guards a gap
    CONTAINER_MAP_RECORD& r = records[k];
    uint32_t bits = Pkcs::GetKeySize(c);
    // The record stays in place without the valid flag, so the records after it keep the index of
    // their container slot.
    if (bits == 0) {
      rdrsvc::traceLog(tag, "GetKeySize Failed!");
    } else {
      // Key exchange wins when the key can do both. DoExportPublicKey's algorithm field and
      // ReadContainerInfo choose the same way, and the three must agree on which kind of key this
      // is.
      if (c->GetdwKeySpec(AT_KEYEXCHANGE))
        r.wKeyExchangeKeySizeBits = static_cast<uint16_t>(bits);
      else if (c->GetdwKeySpec(AT_SIGNATURE))
        r.wSigKeySizeBits = static_cast<uint16_t>(bits);
      r.bFlags = CONTAINER_MAP_VALID_CONTAINER;
    }
    // Names are token labels: ASCII in practice; other bytes pass through as their code units.
    std::u16string wide;
    for (unsigned char ch : c->containerName) wide += static_cast<char16_t>(ch);
    if (wide.size() + 1 > MAX_CONTAINER_NAME_LEN + 1) {
      rdrsvc::traceLog(tag, "Container name length is bigger than default (%d), so we cut it.",
                       static_cast<int>(MAX_CONTAINER_NAME_LEN + 1));
      // Cut to MAX_CONTAINER_NAME_LEN units, which leaves the last element of wszGuid for the
      // terminating zero.
      wide.resize(MAX_CONTAINER_NAME_LEN);
    }
    memcpy(r.wszGuid, wide.data(), wide.size() * sizeof(char16_t));
    names[k] = c->containerName;
  }
  bool anyDefault = false;
  // The full names are searched, not the cut copies in the records, so a match past the cut still
  // counts.
  for (size_t k = 0; k < j; ++k)
    if (names[k].find("Smartcard") != std::string::npos) {
      records[k].bFlags |= CONTAINER_MAP_DEFAULT_CONTAINER;
      anyDefault = true;
    }
  if (!anyDefault) {
    // With no match above, the first name containing "le-" becomes the default, and record 0 if
    // there is none.
    size_t pick = 0;
    for (size_t k = 0; k < j; ++k)
      if (names[k].find("le-") != std::string::npos) {
        pick = k;
        break;
      }
    records[pick].bFlags |= CONTAINER_MAP_DEFAULT_CONTAINER;
  }
  // The context owns the records from here on. They came from calloc, so they must be released
  // with free, not delete.
  vs->cmapFile = reinterpret_cast<uint8_t*>(records);
  vs->cmapFileSize = static_cast<DWORD>(j * sizeof(CONTAINER_MAP_RECORD));
  return 0;
}

void freeContainers(VendorContext* vs) {
  // By reference, so that the slot itself becomes null and a second call finds nothing to free.
  for (auto& c : vs->containers) {
    delete c;
    c = nullptr;
  }
  free(vs->cmapFile);
  vs->cmapFile = nullptr;
  vs->cmapFileSize = 0;
}

PKCSContainer* containerAt(VendorContext* vs, BYTE index) {
  if (index >= kMaxContainers || !vs->containers[index]) return nullptr;
  PKCSContainer* c = vs->containers[index];
  if (c->sessionHandle != vs->sessionHandle) {
    rdrsvc::traceLog("containerAt", "Invalid container session %d != %d , should be changed",
                     static_cast<int>(c->sessionHandle), static_cast<int>(vs->sessionHandle));
    c->sessionHandle = vs->sessionHandle;
    rdrsvc::traceLog("containerAt", "%%%% newseesion is %d ", static_cast<int>(c->sessionHandle));
  }
  return c;
}

namespace {

// An empty slot is reported as success with both sizes 0 and both pointers null, so callers cannot
// use the result to tell whether a container exists.
DWORD ReadContainerInfo(PCARD_DATA card, PKCSContainer* c, CONTAINER_INFO* info) {
  const char* tag = "ReadContainerInfo";
  info->cbSigPublicKey = info->cbKeyExPublicKey = 0;
  info->pbSigPublicKey = info->pbKeyExPublicKey = nullptr;
  if (!c) {
    rdrsvc::traceLog(tag, "Container Is Empty!");
    return SCARD_S_SUCCESS;
  }
  DWORD len = 0;
  if (!Pkcs::DoExportPublicKey(c, nullptr, &len)) {
    rdrsvc::traceLog(tag, "DoExportPublicKey Get DatLen Error");
    return SCARD_F_UNKNOWN_ERROR;
  }
  // len is at least the 20 header bytes, so data() is not null and the second call writes the blob
  // instead of only measuring it.
  std::vector<uint8_t> blob(len);
  if (!Pkcs::DoExportPublicKey(c, blob.data(), &len)) {
    rdrsvc::traceLog(tag, "DoExportPublicKey Error");
    return SCARD_F_UNKNOWN_ERROR;
  }
  // The blob is handed to the caller, so it comes from the caller's allocator. Exporting to a
  // local vector first means a failed export leaves nothing to give back.
  auto* out = static_cast<uint8_t*>(card->pfnCspAlloc(len));
  if (!out) return SCARD_E_NO_MEMORY;
  memcpy(out, blob.data(), len);
  // Answered from the cache the export has just filled, without another token read.
  if (c->GetdwKeySpec(AT_KEYEXCHANGE)) {
    info->cbKeyExPublicKey = len;
    info->pbKeyExPublicKey = out;
  } else {
    info->cbSigPublicKey = len;
    info->pbSigPublicKey = out;
  }
  return SCARD_S_SUCCESS;
}

}  // namespace

DWORD CardGetContainerInfo(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags,
                           PCONTAINER_INFO pContainerInfo) {
  ApiTrace t("CardGetContainerInfo");
  const char* tag = t.tag();
  try {
    if (!pCardData) return SCARD_E_INVALID_PARAMETER;
    if (dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
    if (!pContainerInfo) {
      rdrsvc::traceLog(tag, "Invalid parameter [pContainerInfo]");
      return SCARD_E_INVALID_PARAMETER;
    }
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    // Handles obtained in a lost session may no longer be valid, so a new session also needs a new
    // container table before any slot is read.
    if (!Pkcs::sessionValid(vs->sessionHandle)) {
      rdrsvc::traceLog(tag, "Session in invalid, going to reopen a session...");
      if (Pkcs::openNewSessionWhenInvalid(vs)) {
        rdrsvc::traceLog(tag, "Creating container table with new session...");
        if (!Pkcs::CreateContainerTable(vs->tokenSlotID, vs->sessionHandle, vs)) {
          rdrsvc::traceLog(tag, "Pkcs::CreateContainerTable() after opening new session Failed");
          // The context is given up here, so vs must not be used after this call.
          discardContext(pCardData);
          return SCARD_E_INVALID_HANDLE;
        }
        rdrsvc::traceLog(tag, "Pcnt renewed.");
      } else {
        rdrsvc::traceLog(tag, "Openning new session failed duo to an error");
      }
    }
    DWORD rv = ReadContainerInfo(pCardData, containerAt(vs, bContainerIndex), pContainerInfo);
    if (rv != SCARD_S_SUCCESS) {
      rdrsvc::traceLog(tag, "ReadContainerInfo Error");
      return rv;
    }
    pContainerInfo->dwVersion = 1;
    return SCARD_S_SUCCESS;
  } catch (...) {
    // The caller uses a C interface, so no exception, such as a failed vector allocation, may
    // leave the function.
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

DWORD CardGetContainerProperty(PCARD_DATA pCardData, BYTE bContainerIndex, LPCWSTR wszProperty, PBYTE pbData,
                               DWORD cbData, DWORD* pdwDataLen, DWORD dwFlags) {
  ApiTrace t("CardGetContainerProperty");
  const char* tag = t.tag();
  try {
    if (!pCardData || !wszProperty || !pbData || !pdwDataLen) return SCARD_E_INVALID_PARAMETER;
    bool info = sameWide(wszProperty, u"Container Info");
    if (!info && !sameWide(wszProperty, u"PIN Identifier")) {
      rdrsvc::traceLog(tag, "Invalid parameter [wszProperty]");
      return SCARD_E_INVALID_PARAMETER;
    }
    if (dwFlags != 0) return SCARD_E_INVALID_PARAMETER;
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    if (info) {
      rdrsvc::traceLog(tag, "Property: [CCP_CONTAINER_INFO] for ContainerIndex: [%d]", bContainerIndex);
      if (cbData < sizeof(CONTAINER_INFO)) {
        rdrsvc::traceLog(tag, "Insufficient buffer[%d]<[%d]", static_cast<int>(cbData),
                         static_cast<int>(sizeof(CONTAINER_INFO)));
        return ERROR_INSUFFICIENT_BUFFER;
      }
      CONTAINER_INFO ci{};
      // Copied in and out because pbData is a plain byte pointer with no promised alignment.
      // Fields not set here keep the caller's values, and an error leaves the caller's buffer
      // untouched.
      memcpy(&ci, pbData, sizeof ci);
      DWORD rv = ReadContainerInfo(pCardData, containerAt(vs, bContainerIndex), &ci);
      if (rv != SCARD_S_SUCCESS) return rv;
      ci.dwVersion = 1;
      memcpy(pbData, &ci, sizeof ci);
      *pdwDataLen = sizeof(CONTAINER_INFO);
      return SCARD_S_SUCCESS;
    }
    rdrsvc::traceLog(tag, "Property: [CCP_PIN_IDENTIFIER] for ContainerIndex: [%d]", bContainerIndex);
    if (cbData < sizeof(DWORD)) return ERROR_INSUFFICIENT_BUFFER;
    // The same role answers for each index; the slot is not looked at, so an empty one gives it
    // too.
    DWORD role = ROLE_USER;
    memcpy(pbData, &role, sizeof role);
    *pdwDataLen = sizeof role;
    return SCARD_S_SUCCESS;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

DWORD CardDeleteContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD) {
  ApiTrace t("CardDeleteContainer");
  const char* tag = t.tag();
  try {
    if (!pCardData) return SCARD_E_INVALID_PARAMETER;
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    PKCSContainer* c = containerAt(vs, bContainerIndex);
    if (!c) {
      rdrsvc::traceLog(tag, "Error On Getting Container[%d]", bContainerIndex);
      rdrsvc::traceLog(tag, "DeleteContainer[%d] Failed!", bContainerIndex);
      return SCARD_E_NO_KEY_CONTAINER;
    }
    // The token objects go first. If that fails, the container stays in its slot and the index
    // remains usable.
    if (!c->DeleteContainer()) {
      rdrsvc::traceLog(tag, "DeleteContainer() Failed!");
      rdrsvc::traceLog(tag, "DeleteContainer[%d] Failed!", bContainerIndex);
      return SCARD_F_INTERNAL_ERROR;
    }
    delete c;
    // Emptied so that containerAt reports no container here and freeContainers does not delete it
    // twice.
    vs->containers[bContainerIndex] = nullptr;
    rdrsvc::traceLog(tag, "DeleteContainer[%d] Succeeded!", bContainerIndex);
    return SCARD_S_SUCCESS;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

}  // namespace quill
