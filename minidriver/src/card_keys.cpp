#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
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

using Bytes = std::vector<uint8_t>;

struct DigestPrefix {
  const char* name;
  Bytes prefix;
};

const DigestPrefix kPrefixes[] = {
    {"NONE", {}},
    {"CALG_MD2",
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04,
      0x10}},
    {"CALG_MD4",
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04,
      0x10}},
    {"CALG_MD5",
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04,
      0x10}},
    {"CALG_SHA1", {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {"CALG_SHA_256",
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
      0x04, 0x20}},
    {"CALG_SHA_384",
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00,
      0x04, 0x30}},
    {"CALG_SHA_512",
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00,
      0x04, 0x40}},
};

constexpr size_t kKeyIdSize = 20;
constexpr DWORD kSizeOnlyAnswer = 128;
constexpr uint8_t kPrivateKeyBlob = 7;
constexpr const char* kGeneratedName = "Tovelin Generated Key!";
constexpr size_t kMaxName = 40;

DWORD invalidParam(const char* tag, const char* what) {
  rdrsvc::traceLog(tag, "Invalid parameter [%s]", what);
  return SCARD_E_INVALID_PARAMETER;
}

DWORD lastErrorOr(DWORD fallback) { return errno != 0 ? static_cast<DWORD>(errno) : fallback; }

Bytes pkcs1_padding(int index, const uint8_t* hash, size_t len) {
  rdrsvc::traceLog("pkcs1_padding()", "Enter API %s",
                   index >= 1 && index <= 7 ? kPrefixes[index].name : "NONE");
  Bytes out;
  if (index >= 1 && index <= 7) out = kPrefixes[index].prefix;
  out.insert(out.end(), hash, hash + len);
  return out;
}

DWORD hashIndexOf(LPCWSTR alg, bool pss, int* index) {
  struct Name {
    const char16_t* name;
    int index;
    bool pss;
  };
  static const Name names[] = {{u"MD2", 1, false},   {u"MD5", 3, false},   {u"SHA1", 4, true},
                               {u"SHA256", 5, true}, {u"SHA384", 6, true}, {u"SHA512", 7, true}};
  for (const auto& n : names)
    if ((n.pss || !pss) && sameWide(alg, n.name)) {
      *index = n.index;
      return SCARD_S_SUCCESS;
    }
  return SCARD_E_UNSUPPORTED_FEATURE;
}

DWORD GetSigningMechanism(const CARD_SIGNING_INFO* info, CK_MECHANISM_TYPE* mech, int* index) {
  const char* tag = "GetSigningMechanism";
  rdrsvc::traceLog(tag, "Enter: pInfo->dwSigningFlags = %X", info->dwSigningFlags);
  *index = 0;
  *mech = CKM_RSA_PKCS;
  DWORD rv = SCARD_S_SUCCESS;
  if (info->dwSigningFlags & CARD_PADDING_INFO_PRESENT) {
    if (!info->pPaddingInfo) return invalidParam(tag, "pInfo->pPaddingInfo");
    LPCWSTR alg = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(info->pPaddingInfo)->pszAlgId;
    switch (info->dwPaddingType) {
      case CARD_PADDING_NONE:
        break;
      case CARD_PADDING_PKCS1:
        if (alg && hashIndexOf(alg, false, index) != SCARD_S_SUCCESS) {
          rdrsvc::traceLog(tag, "[PkcsPadInfo->pszAlgId] unsupported...");
          return SCARD_E_UNSUPPORTED_FEATURE;
        }
        break;
      case CARD_PADDING_PSS:
        *mech = CKM_RSA_PKCS_PSS;
        if (alg && hashIndexOf(alg, true, index) != SCARD_S_SUCCESS) {
          rdrsvc::traceLog(tag, "[PssPadInfo->pszAlgId] unsupported...");
          return SCARD_E_UNSUPPORTED_FEATURE;
        }
        break;
      case CARD_PADDING_OAEP:
        *mech = CKM_RSA_PKCS_OAEP;
        break;
      default:
        rdrsvc::traceLog(tag, "pInfo->dwPaddingType: UNSUPPORTED");
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
  } else {
    rdrsvc::traceLog(tag, "no padding info is provided, defaulting to PKCS1");
    switch (info->aiHashAlg) {
      case CALG_MD2:
        *index = 1;
        break;
      case CALG_MD4:
        *index = 2;
        break;
      case CALG_MD5:
        *index = 3;
        break;
      case CALG_SHA1:
        *index = 4;
        break;
      case CALG_SSL3_SHAMD5:
        *index = 0;
        break;
      case CALG_SHA_256:
        *index = 5;
        break;
      case CALG_SHA_384:
        *index = 6;
        break;
      case CALG_SHA_512:
        *index = 7;
        break;
      case CALG_MAC:
      case CALG_HMAC:
      case CALG_TLS1PRF:
      case CALG_HASH_REPLACE_OWF:
      case 0xA003:
        rv = SCARD_E_UNSUPPORTED_FEATURE;
        break;
      default:
        rdrsvc::traceLog(tag, "[pInfo->aiHashAlg] is zero");
        rv = SCARD_E_INVALID_PARAMETER;
    }
  }
  rdrsvc::traceLog(tag, "Exit.");
  return rv;
}

bool DoSign(PKCSContainer* c, CK_MECHANISM_TYPE mech, const Bytes& data, Bytes* out, DWORD* len) {
  const char* tag = "Pkcs::DoSign";
  CK_OBJECT_HANDLE priv = Cryptool::getPrivateKeyFromKeyID(c->sessionHandle, c->keyId);
  if (priv == Cryptool::kNoObject) {
    rdrsvc::traceLog(tag, "getPrivateKeyFromKeyID Failed");
    return false;
  }
  if (!out) {
    // The key's size in bits bounds the signature's byte length.
    if (c->keyBits != kBitsUnknown) {
      *len = c->keyBits;
      return true;
    }
    CK_OBJECT_HANDLE pub = Cryptool::getPublicKeyFromKeyID(c->sessionHandle, c->keyId);
    if (pub == Cryptool::kNoObject) {
      rdrsvc::traceLog(tag, "getPublicKeyFromKeyID Failed");
      return false;
    }
    *len = static_cast<DWORD>(Cryptool::getModulusBits(c->sessionHandle, pub));
    return *len != 0;
  }
  CK_FUNCTION_LIST* f = Cryptool::functions();
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE t = {CKA_KEY_TYPE, &type, sizeof type};
  if (f->C_GetAttributeValue(c->sessionHandle, priv, &t, 1) != CKR_OK || type != CKK_RSA) return false;
  CK_MECHANISM m = {mech, nullptr, 0};
  CK_RV rv = f->C_SignInit(c->sessionHandle, &m, priv);
  if (rv != CKR_OK) {
    rdrsvc::traceLog("Cryptool sign()", "Sign init failed rv = 0x%lx", static_cast<unsigned long>(rv));
    return false;
  }
  Bytes sig(*len);
  CK_ULONG n = sig.size();
  Bytes in = data;
  rv = f->C_Sign(c->sessionHandle, in.data(), in.size(), sig.data(), &n);
  if (rv != CKR_OK) {
    rdrsvc::traceLog("Cryptool sign()", "Sign Error = 0x%lx", static_cast<unsigned long>(rv));
    rdrsvc::traceLog(tag, "sign Failed");
    return false;
  }
  sig.resize(n);
  std::reverse(sig.begin(), sig.end());
  *out = sig;
  *len = static_cast<DWORD>(n);
  return true;
}

std::string newKeyId() {
  std::string id(kKeyIdSize, '\0');
  uint8_t raw[kKeyIdSize];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random source");
  for (size_t i = 0; i < kKeyIdSize; ++i) id[i] = static_cast<char>(raw[i] % 255);
  return id;
}

// The container's label: the name the card layer's map holds at the index, or the built-in one.
std::string containerLabel(VendorContext* vs, BYTE index) {
  std::string name = kGeneratedName;
  if (vs->cmapFile && vs->cmapFileSize >= (index + 1u) * sizeof(CONTAINER_MAP_RECORD)) {
    CONTAINER_MAP_RECORD r;
    memcpy(&r, vs->cmapFile + index * sizeof r, sizeof r);
    name.clear();
    for (size_t i = 0; i < MAX_CONTAINER_NAME_LEN + 1 && r.wszGuid[i] && name.size() < kMaxName; ++i)
      name += r.wszGuid[i] < 0x80 ? static_cast<char>(r.wszGuid[i]) : '?';
  }
  if (name.size() > kMaxName) {
    rdrsvc::traceLog("CardCreateContainer", "Container name  length = %d exceeds max.", int(name.size()));
    return name;
  }
  return name + "_ms_cont";
}

void storeContainer(VendorContext* vs, BYTE index, CK_OBJECT_HANDLE pub, const std::string& label,
                    const std::string& id) {
  std::string name = label;
  size_t cut = name.find("_ms_cont");
  if (cut != std::string::npos) name.resize(cut);
  auto* c = new PKCSContainer;
  c->Initialize(vs->tokenSlotID, vs->sessionHandle, pub, false, name, id);
  if (index < kMaxContainers) {
    delete vs->containers[index];
    vs->containers[index] = c;
  } else {
    delete c;
  }
}

bool readId(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, std::string* id) {
  std::string v(100, '\0');
  CK_ATTRIBUTE t = {CKA_ID, v.data(), v.size()};
  if (Cryptool::functions()->C_GetAttributeValue(s, o, &t, 1) != CKR_OK) return false;
  v.resize(t.ulValueLen);
  *id = v;
  return true;
}

// SHA-1 of the DER RSAPublicKey (modulus, exponent 65537).
bool publicKeyId(const std::string& modulus, std::string* id) {
  RSA* rsa = RSA_new();
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), int(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  RSA_set0_key(rsa, n, e, nullptr);
  unsigned char* der = nullptr;
  int len = i2d_RSAPublicKey(rsa, &der);
  RSA_free(rsa);
  if (len <= 0) return false;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  id->assign(reinterpret_cast<char*>(digest), sizeof digest);
  return true;
}

bool DoGenKey(VendorContext* vs, BYTE index, const std::string& keyId, DWORD bits, const std::string& label,
              DWORD keySpec) {
  const char* tag = "Pkcs::DoGenKey";
  CK_FUNCTION_LIST* f = Cryptool::functions();
  CK_SESSION_HANDLE s = vs->sessionHandle;
  CK_BBOOL yes = CK_TRUE, forKx = keySpec == AT_KEYEXCHANGE ? CK_TRUE : CK_FALSE;
  CK_ULONG modBits = bits;
  CK_BYTE exp[] = {1, 0, 1};
  std::string lab = label, id = keyId;
  CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1},          {CKA_ENCRYPT, &forKx, 1},
                         {CKA_VERIFY, &yes, 1},         {CKA_LABEL, lab.data(), lab.size()},
                         {CKA_WRAP, &yes, 1},           {CKA_MODULUS_BITS, &modBits, sizeof modBits},
                         {CKA_PUBLIC_EXPONENT, exp, 3}, {CKA_ID, id.data(), id.size()}};
  CK_ATTRIBUTE privT[] = {
      {CKA_TOKEN, &yes, 1},     {CKA_PRIVATE, &yes, 1},        {CKA_LABEL, lab.data(), lab.size()},
      {CKA_SENSITIVE, &yes, 1}, {CKA_DECRYPT, &forKx, 1},      {CKA_SIGN, &yes, 1},
      {CKA_UNWRAP, &yes, 1},    {CKA_ID, id.data(), id.size()}};
  CK_MECHANISM m = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  CK_RV rv = f->C_GenerateKeyPair(s, &m, pubT, 8, privT, 8, &pub, &priv);
  if (rv != CKR_OK) {
    rdrsvc::traceLog("Cryptool pkcs_generateKeyPair()", "EXIT failed, rv: %lx",
                     static_cast<unsigned long>(rv));
    rdrsvc::traceLog(tag, "pkcs_generateKeyPair Failed");
    return false;
  }
  std::string mod(600, '\0');
  CK_ATTRIBUTE mt = {CKA_MODULUS, mod.data(), mod.size()};
  if (f->C_GetAttributeValue(s, pub, &mt, 1) == CKR_OK) {
    mod.resize(mt.ulValueLen);
    std::string digest;
    if (publicKeyId(mod, &digest)) {
      CK_ATTRIBUTE it = {CKA_ID, digest.data(), digest.size()};
      if (f->C_SetAttributeValue(s, pub, &it, 1) != CKR_OK)
        rdrsvc::traceLog(tag, "Setting public key id failed error %d", 0);
      if (f->C_SetAttributeValue(s, priv, &it, 1) != CKR_OK)
        rdrsvc::traceLog(tag, "Setting private key id failed error %d", 0);
    } else {
      rdrsvc::traceLog(tag, "Creating ASN1 public key failed");
    }
  } else {
    rdrsvc::traceLog(tag, "Getting public key attrs failed error %d", 0);
  }
  std::string finalId;
  if (!readId(s, pub, &finalId)) {
    rdrsvc::traceLog(tag, "getKeyId Failed");
    return false;
  }
  storeContainer(vs, index, pub, label, finalId);
  rdrsvc::traceLog(tag, "EXIT");
  return true;
}

bool DoImportPrivate(VendorContext* vs, BYTE index, const std::string& keyId, const uint8_t* blob, DWORD size,
                     DWORD keySpec, const std::string& label) {
  const char* tag = "Pkcs::DoImportPrivate";
  if (size < 20) return false;
  Bytes b(blob, blob + size);
  uint32_t alg = b[4] | b[5] << 8 | b[6] << 16 | uint32_t(b[7]) << 24;
  rdrsvc::traceLog(tag, "BLOBHEADER header->bType = %X, header->aiKeyAlg = %X", b[0], alg);
  if (b[0] != kPrivateKeyBlob) {
    rdrsvc::traceLog(tag, "Invalid BLOB Type!");
    return false;
  }
  uint32_t bits = b[12] | b[13] << 8 | b[14] << 16 | uint32_t(b[15]) << 24;
  uint32_t e = b[16] | b[17] << 8 | b[18] << 16 | uint32_t(b[19]) << 24;
  size_t full = bits / 8, half = bits / 16;
  if (bits == 0 || size < 20 + full * 2 + half * 5) return false;
  size_t pos = 20;
  auto part = [&](size_t n) {
    std::string v(b.begin() + pos, b.begin() + pos + n);
    std::reverse(v.begin(), v.end());
    pos += n;
    return v;
  };
  std::string mod = part(full), p1 = part(half), p2 = part(half), e1 = part(half), e2 = part(half),
              co = part(half), d = part(full);
  std::string pubExp = {char(e >> 24), char(e >> 16), char(e >> 8), char(e)};
  CK_OBJECT_CLASS privC = CKO_PRIVATE_KEY, pubC = CKO_PUBLIC_KEY;
  CK_KEY_TYPE kt = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, forKx = keySpec == AT_KEYEXCHANGE ? CK_TRUE : CK_FALSE;
  std::string id = keyId, lab = label;
  CK_ATTRIBUTE privT[] = {{CKA_CLASS, &privC, sizeof privC},
                          {CKA_KEY_TYPE, &kt, sizeof kt},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &yes, 1},
                          {CKA_SIGN, &yes, 1},
                          {CKA_DECRYPT, &forKx, 1},
                          {CKA_UNWRAP, &yes, 1},
                          {CKA_ID, id.data(), id.size()},
                          {CKA_MODULUS, mod.data(), mod.size()},
                          {CKA_PRIVATE_EXPONENT, d.data(), d.size()},
                          {CKA_PUBLIC_EXPONENT, pubExp.data(), pubExp.size()},
                          {CKA_PRIME_1, p1.data(), p1.size()},
                          {CKA_PRIME_2, p2.data(), p2.size()},
                          {CKA_EXPONENT_1, e1.data(), e1.size()},
                          {CKA_EXPONENT_2, e2.data(), e2.size()},
                          {CKA_COEFFICIENT, co.data(), co.size()},
                          {CKA_LABEL, lab.data(), lab.size()}};
  CK_FUNCTION_LIST* f = Cryptool::functions();
  CK_OBJECT_HANDLE priv = 0, pub = 0;
  if (f->C_CreateObject(vs->sessionHandle, privT, 17, &priv) != CKR_OK) {
    rdrsvc::traceLog(tag, "createPrivateKey ERROR");
    return false;
  }
  CK_ATTRIBUTE pubT[] = {{CKA_CLASS, &pubC, sizeof pubC},
                         {CKA_KEY_TYPE, &kt, sizeof kt},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_ENCRYPT, &forKx, 1},
                         {CKA_VERIFY, &yes, 1},
                         {CKA_WRAP, &yes, 1},
                         {CKA_ID, id.data(), id.size()},
                         {CKA_MODULUS, mod.data(), mod.size()},
                         {CKA_PUBLIC_EXPONENT, pubExp.data(), pubExp.size()},
                         {CKA_LABEL, lab.data(), lab.size()}};
  if (f->C_CreateObject(vs->sessionHandle, pubT, 10, &pub) != CKR_OK) {
    rdrsvc::traceLog(tag, "createPrivateKey ERROR");
    return false;
  }
  std::string finalId;
  if (!readId(vs->sessionHandle, pub, &finalId)) {
    rdrsvc::traceLog(tag, "getKeyId Failed");
    return false;
  }
  storeContainer(vs, index, pub, label, finalId);
  rdrsvc::traceLog(tag, "Exit");
  return true;
}

}  // namespace

DWORD CardSignData(PCARD_DATA pCardData, PCARD_SIGNING_INFO pInfo) {
  ApiTrace t("CardSignData");
  const char* tag = t.tag();
  try {
    if (!pCardData) return invalidParam(tag, "pCardData");
    if (!pInfo) return invalidParam(tag, "pInfo");
    if (pInfo->dwVersion != 1 && pInfo->dwVersion != 2) {
      rdrsvc::traceLog(tag, "Invalid parameter [pInfo->dwVersion][0x%X]", pInfo->dwVersion);
      return ERROR_REVISION_MISMATCH;
    }
    if (!pInfo->pbData) return invalidParam(tag, "pInfo->pbData");
    if (pInfo->dwKeySpec != 1 && pInfo->dwKeySpec != 2) return invalidParam(tag, "pInfo->dwKeySpec");
    if (pInfo->dwSigningFlags == 0xFFFFFFFF) return invalidParam(tag, "pInfo->dwSigningFlags");
    if (pInfo->dwSigningFlags & CARD_BUFFER_SIZE_ONLY) {
      rdrsvc::traceLog(tag, "pInfo->dwSigningFlags: CARD_BUFFER_SIZE_ONLY");
      pInfo->cbSignedData = kSizeOnlyAnswer;
      return SCARD_S_SUCCESS;
    }
    if (pInfo->aiHashAlg == 0xFFFFFFFF) {
      rdrsvc::traceLog(tag, "Invalid parameter [pInfo->aiHashAlg][0x%X]", pInfo->aiHashAlg);
      return SCARD_E_INVALID_PARAMETER;
    }
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    errno = 0;
    PKCSContainer* c = containerAt(vs, pInfo->bContainerIndex);
    if (!c) {
      rdrsvc::traceLog(tag, "Error On Getting Container[%d]", pInfo->bContainerIndex);
      return lastErrorOr(SCARD_E_INVALID_PARAMETER);
    }
    CK_MECHANISM_TYPE mech = CKM_RSA_PKCS;
    int index = 0;
    DWORD rv = GetSigningMechanism(pInfo, &mech, &index);
    if (rv != SCARD_S_SUCCESS) return rv;
    Bytes padded = pkcs1_padding(index, pInfo->pbData, pInfo->cbData);
    DWORD len = 0;
    Bytes sig;
    if (!DoSign(c, mech, padded, nullptr, &len) || !DoSign(c, mech, padded, &sig, &len)) {
      rdrsvc::traceLog(tag, "DoSign FAILED");
      return lastErrorOr(SCARD_F_INTERNAL_ERROR);
    }
    auto* out = static_cast<PBYTE>(pCardData->pfnCspAlloc(sig.size()));
    if (!out) {
      rdrsvc::traceLog(tag, "Error allocating memory for [pbSignedData]");
      return SCARD_E_NO_MEMORY;
    }
    memcpy(out, sig.data(), sig.size());
    pInfo->pbSignedData = out;
    pInfo->cbSignedData = static_cast<DWORD>(sig.size());
    return SCARD_S_SUCCESS;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

DWORD CardRSADecrypt(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo) {
  ApiTrace t("CardRSADecrypt");
  const char* tag = t.tag();
  try {
    if (!pCardData) return invalidParam(tag, "pCardData");
    if (!pInfo) return invalidParam(tag, "pInfo");
    if (pInfo->dwVersion != 1 && pInfo->dwVersion != 2) return ERROR_REVISION_MISMATCH;
    if (!pInfo->pbData) return invalidParam(tag, "pInfo->pbData");
    if (pInfo->dwKeySpec != AT_KEYEXCHANGE) return invalidParam(tag, "pInfo->dwKeySpec");
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    errno = 0;
    PKCSContainer* c = containerAt(vs, pInfo->bContainerIndex);
    if (!c) {
      rdrsvc::traceLog(tag, "Error On Getting Container[%d]", pInfo->bContainerIndex);
      return lastErrorOr(SCARD_E_INVALID_PARAMETER);
    }
    rdrsvc::traceLog(tag, "ContainerIndex = [%d]", pInfo->bContainerIndex);
    DWORD size = pInfo->cbData;
    Bytes in(pInfo->pbData, pInfo->pbData + size);
    std::reverse(in.begin(), in.end());
    CK_OBJECT_HANDLE priv = Cryptool::getPrivateKeyFromKeyID(c->sessionHandle, c->keyId);
    CK_FUNCTION_LIST* f = Cryptool::functions();
    CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
    Bytes plain(size);
    CK_ULONG n = plain.size();
    if (priv == Cryptool::kNoObject || f->C_DecryptInit(c->sessionHandle, &m, priv) != CKR_OK ||
        f->C_Decrypt(c->sessionHandle, in.data(), in.size(), plain.data(), &n) != CKR_OK) {
      rdrsvc::traceLog(tag, "Decrypt FAILED");
      return lastErrorOr(SCARD_F_INTERNAL_ERROR);
    }
    plain.resize(n);
    std::reverse(plain.begin(), plain.end());
    if (pInfo->dwVersion == 1) {
      // Back to a type 2 block, little-endian, as older callers strip the padding themselves.
      if (n + 3 > size) return SCARD_F_INTERNAL_ERROR;
      Bytes block(size, 0x01);
      memcpy(block.data(), plain.data(), n);
      block[n] = 0x00;
      block[size - 2] = 0x02;
      block[size - 1] = 0x00;
      memcpy(pInfo->pbData, block.data(), size);
    } else {
      memcpy(pInfo->pbData, plain.data(), n);
      pInfo->cbData = static_cast<DWORD>(n);
    }
    return SCARD_S_SUCCESS;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

DWORD CardCreateContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                          DWORD dwKeySize, PBYTE pbKeyData) {
  ApiTrace t("CardCreateContainer");
  const char* tag = t.tag();
  try {
    rdrsvc::traceLog(tag, "dwFlags == %d,  bContainerIndex = %d", static_cast<int>(dwFlags), bContainerIndex);
    if (!pCardData) return invalidParam(tag, "pCardData");
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    if (dwKeySize == 0) dwKeySize = 1024;
    if (dwKeySize > 4096) {
      rdrsvc::traceLog(tag, "keySize ERROR ");
      return SCARD_E_INVALID_PARAMETER;
    }
    std::string label = containerLabel(vs, bContainerIndex);
    std::string keyId = newKeyId();
    if (dwFlags == CARD_CREATE_CONTAINER_KEY_GEN) {
      if (!DoGenKey(vs, bContainerIndex, keyId, dwKeySize, label, dwKeySpec)) {
        rdrsvc::traceLog(tag, "DoGenKey[CARD_CREATE_CONTAINER_KEY_GEN] ERROR");
        return SCARD_F_UNKNOWN_ERROR;
      }
      rdrsvc::traceLog(tag, "DoGenKey[CARD_CREATE_CONTAINER_KEY_GEN] Successfully.");
      return SCARD_S_SUCCESS;
    }
    if (dwFlags == CARD_CREATE_CONTAINER_KEY_IMPORT) {
      if (!pbKeyData) return invalidParam(tag, "pbKeyData");
      if (!DoImportPrivate(vs, bContainerIndex, keyId, pbKeyData, dwKeySize, dwKeySpec, label)) {
        rdrsvc::traceLog(tag, "DoImportPrivate[CARD_CREATE_CONTAINER_KEY_IMPORT] ERROR");
        return SCARD_F_UNKNOWN_ERROR;
      }
      rdrsvc::traceLog(tag, "DoImportPrivate[CARD_CREATE_CONTAINER_KEY_IMPORT] Successfully.");
      return SCARD_S_SUCCESS;
    }
    rdrsvc::traceLog(tag, "Invalid dwFlags == %d", static_cast<int>(dwFlags));
    return SCARD_E_INVALID_PARAMETER;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

}  // namespace quill
