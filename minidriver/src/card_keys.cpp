// Signs and decrypts with RSA keys and creates them on a token, turning smart card minidriver
// requests into PKCS #11 calls. The Card functions at the end check the caller's structure and
// find the vendor context, then leave the choice of mechanisms, key templates and labels to the
// helpers in the unnamed namespace. Signing and decryption find the private key by the id kept in
// the container; creation writes a key pair to the token and then replaces the entry in the
// context's container table. PKCS #11 handles RSA blocks big-endian and the card layer
// little-endian, so signatures, ciphertexts and plaintexts are reversed on the way through.
// Helpers report failure by return value or exception, and the entry points turn exceptions into
// SCARD_F_INTERNAL_ERROR.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_trace.h"
#include "containers.h"
#include "cryptool.h"
#include "entry_points.h"
#include "key_blob.h"
#include "pkcs.h"
#include "vendor_context.h"

namespace quill {
namespace {

using Bytes = std::vector<uint8_t>;

// The name serves only the trace; the prefix is the DER start of a DigestInfo, to which the hash
// value is appended.
struct DigestPrefix {
  const char* name;
  Bytes prefix;
};

// The position in this table is a contract: the prefix numbers in kHashes and in
// GetSigningMechanism are indexes into it, so a new entry belongs at the end. Entry 0 is empty and
// stands for signing the data as given.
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

// Length in bytes of the random id a new key starts with. It equals the SHA-1 digest length, so
// the digest DoGenKey puts in its place has the same size.
constexpr size_t kKeyIdSize = 20;
// Used when the container map has no complete record for the index.
constexpr const char* kGeneratedName = "Tovelin Generated Key!";
// Limit in characters on the name taken from the map, before the suffix is added.
constexpr size_t kMaxName = 40;

// Traces the parameter's name and returns the error code, so that a check fits in one return
// statement.
DWORD invalidParam(const char* tag, const char* what) {
  rdrsvc::traceLog(tag, "Invalid parameter [%s]", what);
  return SCARD_E_INVALID_PARAMETER;
}

// Puts the DigestInfo prefix before the hash. The 0x00 0x01 0xFF... padding around it is not built
// here, as the token adds it under CKM_RSA_PKCS. With index 5 and a 32-byte hash the result is 19
// + 32 = 51 bytes; with index 0, which PSS also uses, the hash comes back unchanged.
Bytes pkcs1_padding(int index, const uint8_t* hash, size_t len) {
  rdrsvc::traceLog("pkcs1_padding()", "Enter API %s",
                   index >= 1 && index <= 7 ? kPrefixes[index].name : "NONE");
  Bytes out;
  if (index >= 1 && index <= 7) out = kPrefixes[index].prefix;
  out.insert(out.end(), hash, hash + len);
  return out;
}

// A hash the card layer names, with what the token needs to know of it.
struct HashName {
  const char16_t* name;
  // Index into kPrefixes.
  int prefix;  // DigestInfo index
  CK_MECHANISM_TYPE hash;
  // 0 marks a hash that is not offered for PSS or OAEP; hashNamed tests this field, not the
  // mechanism beside it.
  CK_RSA_PKCS_MGF_TYPE mgf;
  // Length of the hash value in bytes, which CardSignData holds a PSS caller's cbData to.
  size_t length;
};
// MD4 has no row, so it can be chosen only through aiHashAlg and not by name.
constexpr HashName kHashes[] = {{u"MD2", 1, 0, 0, 16},
                                {u"MD5", 3, 0, 0, 16},
                                {u"SHA1", 4, CKM_SHA_1, CKG_MGF1_SHA1, 20},
                                {u"SHA256", 5, CKM_SHA256, CKG_MGF1_SHA256, 32},
                                {u"SHA384", 6, CKM_SHA384, CKG_MGF1_SHA384, 48},
                                {u"SHA512", 7, CKM_SHA512, CKG_MGF1_SHA512, 64}};

// The hash of that name; for PSS and OAEP only those the token can run its mask generation with.
const HashName* hashNamed(LPCWSTR alg, bool withMgf) {
  // The result points into the static table, so callers may keep it without owning it. With
  // withMgf set, "MD5" is passed over because its mgf is 0, and the caller gets null just as for
  // an unknown name.
  for (const auto& h : kHashes)
    if ((h.mgf != 0 || !withMgf) && sameWide(alg, h.name)) return &h;
  return nullptr;
}

// How a hash is signed: the mechanism, the DigestInfo to put before it, and PSS's parameters.
struct Signing {
  // Stays in force unless the caller asks for PSS.
  CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS;
  // 0 means that no DigestInfo goes before the data.
  int prefix = 0;
  CK_RSA_PKCS_PSS_PARAMS pss{};
  size_t hashLength = 0;  // PSS: the length the hash must have
};

// Fills in how to sign from one of two sources: the padding structure, which names the hash by
// string, when CARD_PADDING_INFO_PRESENT is set, and the numeric aiHashAlg otherwise. The numeric
// route leads only to PKCS #1. The result is reset first, so nothing from an earlier use survives,
// and it is meant to be read only after SCARD_S_SUCCESS.
DWORD GetSigningMechanism(const CARD_SIGNING_INFO* info, Signing* out) {
  const char* tag = "GetSigningMechanism";
  rdrsvc::traceLog(tag, "Enter: pInfo->dwSigningFlags = %X", info->dwSigningFlags);
  *out = Signing{};
  DWORD rv = SCARD_S_SUCCESS;
  if (info->dwSigningFlags & CARD_PADDING_INFO_PRESENT) {
    rdrsvc::traceLog(tag, "Enter: pInfo->dwPaddingType = %X", info->dwPaddingType);
    // Has to come before the hash name is read through this pointer.
    if (!info->pPaddingInfo) return invalidParam(tag, "pInfo->pPaddingInfo");
    // Every padding information starts with the hash's name.
    LPCWSTR alg = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(info->pPaddingInfo)->pszAlgId;
    switch (info->dwPaddingType) {
      case CARD_PADDING_NONE:
        rdrsvc::traceLog(tag, "pInfo->dwPaddingType: CARD_PADDING_NONE");
        break;
      case CARD_PADDING_PKCS1:
        // A null name is valid for PKCS #1: the caller's bytes are signed without a DigestInfo,
        // and prefix stays 0.
        if (!alg) {
          rdrsvc::traceLog(tag, "PkcsPadInfo->pszAlgId = NULL: CMD PKCS#1 Sign...");
          break;
        }
        // MD2 and MD5 are accepted here, because PKCS #1 signing needs no mask generation
        // function.
        if (const HashName* h = hashNamed(alg, false)) {
          out->prefix = h->prefix;
          break;
        }
        rdrsvc::traceLog(tag, "[PkcsPadInfo->pszAlgId] unsupported...");
        return SCARD_E_UNSUPPORTED_FEATURE;
      case CARD_PADDING_PSS: {
        rdrsvc::traceLog(tag, "pInfo->dwPaddingType: CARD_PADDING_PSS");
        // PSS over the bare hash: the token needs the hash and its mask generation, never a DigestInfo.
        const HashName* h = alg ? hashNamed(alg, true) : nullptr;
        if (!h) {
          rdrsvc::traceLog(tag, "[PssPadInfo->pszAlgId] unsupported...");
          return SCARD_E_UNSUPPORTED_FEATURE;
        }
        // From here on prefix stays 0, so pkcs1_padding passes the hash through untouched.
        out->mechanism = CKM_RSA_PKCS_PSS;
        out->pss.hashAlg = h->hash;
        out->pss.mgf = h->mgf;
        // The salt length in bytes is the caller's choice and reaches the token as given.
        out->pss.sLen = static_cast<const BCRYPT_PSS_PADDING_INFO*>(info->pPaddingInfo)->cbSalt;
        // A value other than 0 also switches on the length check in CardSignData; the PKCS #1
        // routes leave it 0 and skip that check.
        out->hashLength = h->length;
        break;
      }
      default:
        // OAEP pads for encryption, not signatures.
        rdrsvc::traceLog(tag, "pInfo->dwPaddingType: UNSUPPORTED");
        return SCARD_E_UNSUPPORTED_FEATURE;
    }
  } else {
    rdrsvc::traceLog(tag, "Enter: pInfo->aiHashAlg = %X", info->aiHashAlg);
    rdrsvc::traceLog(tag, "no padding info is provided, defaulting to PKCS1");
    switch (info->aiHashAlg) {
      case CALG_MD2:
        out->prefix = 1;
        break;
      case CALG_MD4:
        out->prefix = 2;
        break;
      case CALG_MD5:
        out->prefix = 3;
        break;
      case CALG_SHA1:
        out->prefix = 4;
        break;
      // The joined MD5 and SHA-1 hashes of older TLS handshakes are signed without a DigestInfo,
      // hence index 0.
      case CALG_SSL3_SHAMD5:
        out->prefix = 0;
        break;
      case CALG_SHA_256:
        out->prefix = 5;
        break;
      case CALG_SHA_384:
        out->prefix = 6;
        break;
      case CALG_SHA_512:
        out->prefix = 7;
        break;
      // These ids are answered as unsupported, whereas a value the switch does not list is
      // answered as an invalid parameter.
      case CALG_MAC:
      case CALG_HMAC:
      case CALG_TLS1PRF:
      case CALG_HASH_REPLACE_OWF:
      case 0xA003:
        rv = SCARD_E_UNSUPPORTED_FEATURE;
        break;
      // Takes zero and every other id not listed above.
      default:
        rdrsvc::traceLog(tag, "[pInfo->aiHashAlg] is zero");
        rv = SCARD_E_INVALID_PARAMETER;
    }
  }
  rdrsvc::traceLog(tag, "Exit.");
  return rv;
}

// The container whose key an operation uses; null (traced) when there is none.
PKCSContainer* keyContainer(VendorContext* vs, BYTE index, const char* tag) {
  PKCSContainer* c = containerAt(vs, index);
  if (!c) rdrsvc::traceLog(tag, "Error On Getting Container[%d]", index);
  return c;
}

// Bytes of the container's modulus, which is the length of its signatures; 0 when it cannot be read.
DWORD modulusBytes(const PKCSContainer* c) { return (Pkcs::GetKeySize(c) + 7) / 8; }

// Signs with the container's private key; the signature comes back little-endian.
CK_RV DoSign(PKCSContainer* c, const Signing& how, const Bytes& data, Bytes* out) {
  const char* tag = "Pkcs::DoSign";
  // The container keeps the key's id and not its private handle, so the handle is looked up again
  // for each signature.
  CK_OBJECT_HANDLE priv = Cryptool::getPrivateKeyFromKeyID(c->sessionHandle, c->keyId);
  if (priv == Cryptool::kNoObject) {
    rdrsvc::traceLog(tag, "getPrivateKeyFromKeyID Failed");
    return CKR_KEY_HANDLE_INVALID;
  }
  // The modulus length sizes the signature buffer below: a 2048-bit key gives (2048 + 7) / 8 = 256
  // bytes.
  DWORD length = modulusBytes(c);
  rdrsvc::traceLog(tag, "Key length: %u", static_cast<unsigned>(length * 8));
  // 0 means the key size could not be read; going on would offer the token an empty buffer.
  if (length == 0) {
    rdrsvc::traceLog(tag, "getPublicKeyFromKeyID Failed");
    return CKR_KEY_HANDLE_INVALID;
  }
  CK_FUNCTION_LIST* f = Cryptool::functions();
  // The type is asked of the token itself, so a key that is not RSA is refused before an RSA
  // mechanism is started on it.
  CK_KEY_TYPE type = 0;
  CK_ATTRIBUTE t = {CKA_KEY_TYPE, &type, sizeof type};
  CK_RV rv = f->C_GetAttributeValue(c->sessionHandle, priv, &t, 1);
  rdrsvc::traceLog("Cryptool getKeyType()", "Return rv: %lx", static_cast<unsigned long>(rv));
  if (rv != CKR_OK) return rv;
  if (type != CKK_RSA) return CKR_KEY_TYPE_INCONSISTENT;
  // A local copy, because the mechanism takes a non-const pointer while the caller's settings are
  // const. It has to stay alive through C_SignInit.
  CK_RSA_PKCS_PSS_PARAMS pss = how.pss;
  CK_MECHANISM m = {how.mechanism, nullptr, 0};
  if (how.mechanism == CKM_RSA_PKCS_PSS) {
    m.pParameter = &pss;
    m.ulParameterLen = sizeof pss;
  }
  // Opens a signing operation on the session, which the C_Sign below finishes; the two belong
  // together on the same session.
  rv = f->C_SignInit(c->sessionHandle, &m, priv);
  if (rv != CKR_OK) {
    rdrsvc::traceLog("Cryptool sign()", "Sign init failed rv = 0x%lx", static_cast<unsigned long>(rv));
    return rv;
  }
  Bytes sig(length);
  // On the way in n is the room in the buffer, and on the way out the number of bytes written, to
  // which sig is then cut.
  CK_ULONG n = sig.size();
  // C_Sign takes a non-const pointer, so it gets a copy of the data.
  Bytes in = data;
  rv = f->C_Sign(c->sessionHandle, in.data(), in.size(), sig.data(), &n);
  if (rv != CKR_OK) {
    rdrsvc::traceLog("Cryptool sign()", "Sign Error = 0x%lx", static_cast<unsigned long>(rv));
    rdrsvc::traceLog("Cryptool sign()", "lenOut is %lu", static_cast<unsigned long>(n));
    rdrsvc::traceLog(tag, "sign Failed");
    return rv;
  }
  sig.resize(n);
  // PKCS #11 returns the signature with its highest byte first, while the card layer expects the
  // lowest first. The caller's buffer is set only after this, so a failure leaves it as it was.
  std::reverse(sig.begin(), sig.end());
  *out = std::move(sig);
  return CKR_OK;
}

// How a block is decrypted: the mechanism and OAEP's parameters.
struct Decryption {
  CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS;
  CK_RSA_PKCS_OAEP_PARAMS oaep{};
  // Owns the OAEP label. The parameter block is pointed at these bytes only in CardRSADecrypt,
  // just before use, so this object has to live until C_DecryptInit has returned.
  Bytes label;
};

// Turns the caller's padding type into a mechanism. The version is tested first in the condition,
// because a version 1 structure has no padding fields to read. Types other than PKCS #1, none and
// OAEP are refused.
DWORD decryptionOf(const CARD_RSA_DECRYPT_INFO* info, Decryption* out, const char* tag) {
  *out = Decryption{};
  // The padding fields exist from version 2 on; none given is PKCS #1.
  if (info->dwVersion < 2 || info->dwPaddingType == 0 || info->dwPaddingType == CARD_PADDING_PKCS1)
    return SCARD_S_SUCCESS;
  if (info->dwPaddingType == CARD_PADDING_NONE) {
    rdrsvc::traceLog(tag, "pInfo->dwPaddingType: CARD_PADDING_NONE");
    // Raw RSA: the token removes no padding, so the caller gets the whole block back.
    out->mechanism = CKM_RSA_X_509;
    return SCARD_S_SUCCESS;
  }
  if (info->dwPaddingType != CARD_PADDING_OAEP) {
    rdrsvc::traceLog(tag, "pInfo->dwPaddingType: UNSUPPORTED");
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  rdrsvc::traceLog(tag, "pInfo->dwPaddingType: CARD_PADDING_OAEP");
  const auto* pad = static_cast<const BCRYPT_OAEP_PADDING_INFO*>(info->pPaddingInfo);
  if (!pad) return invalidParam(tag, "pInfo->pPaddingInfo");
  // No hash is assumed when the name is missing. Both a null name and a hash without a mask
  // generation function, such as MD5, end as unsupported.
  const HashName* h = pad->pszAlgId ? hashNamed(pad->pszAlgId, true) : nullptr;
  if (!h) {
    rdrsvc::traceLog(tag, "[OaepPadInfo->pszAlgId] unsupported...");
    return SCARD_E_UNSUPPORTED_FEATURE;
  }
  // A label of length 0 is valid whatever its pointer; only a length without bytes behind it is
  // refused.
  if (pad->cbLabel && !pad->pbLabel) return invalidParam(tag, "pOaepPadInfo->pbLabel");
  out->mechanism = CKM_RSA_PKCS_OAEP;
  if (pad->cbLabel) out->label.assign(pad->pbLabel, pad->pbLabel + pad->cbLabel);
  // The one named hash serves for the label and for the mask generation alike.
  out->oaep.hashAlg = h->hash;
  out->oaep.mgf = h->mgf;
  // Says that the label is given as plain bytes, which also holds for an empty one.
  out->oaep.source = CKZ_DATA_SPECIFIED;
  return SCARD_S_SUCCESS;
}

// Makes a random id of kKeyIdSize bytes. The remainder by 255 keeps 0xFF out of it: 254 stays 254
// and 255 becomes 0. Zero bytes can occur, so the id has to be handled by its length and not as a
// C string. Without random bytes it throws, which CardCreateContainer catches.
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
  // The map has to hold the whole record: index 2 needs at least three records' worth of bytes.
  // Otherwise the built-in name stays.
  if (vs->cmapFile && vs->cmapFileSize >= (index + 1u) * sizeof(CONTAINER_MAP_RECORD)) {
    CONTAINER_MAP_RECORD r;
    // Copied out because the map is a plain byte buffer, which need not be aligned for the record
    // type.
    memcpy(&r, vs->cmapFile + index * sizeof r, sizeof r);
    name.clear();
    // Stops at the terminating zero, at the end of the array or at kMaxName characters, whichever
    // comes first. Characters outside ASCII become '?', so each source unit gives exactly one
    // byte.
    for (size_t i = 0; i < MAX_CONTAINER_NAME_LEN + 1 && r.wszGuid[i] && name.size() < kMaxName; ++i)
      name += r.wszGuid[i] < 0x80 ? static_cast<char>(r.wszGuid[i]) : '?';
  }
  if (name.size() > kMaxName) {
    rdrsvc::traceLog("CardCreateContainer", "Container name  length = %d exceeds max.", int(name.size()));
    return name;
  }
  // The suffix goes into the label on the token; storeContainer takes it off again for the name
  // kept in memory.
  return name + "_ms_cont";
}

// Makes the in-memory container for a public key already on the token. The table owns its
// containers: the one held at the index before is deleted, so any pointer to it is dead after this
// call.
void storeContainer(VendorContext* vs, BYTE index, CK_OBJECT_HANDLE pub, const std::string& label,
                    const std::string& id) {
  std::string name = label;
  // Cuts at the first occurrence of the suffix, so "abc_ms_cont" is kept as "abc".
  size_t cut = name.find("_ms_cont");
  if (cut != std::string::npos) name.resize(cut);
  auto* c = new PKCSContainer;
  c->Initialize(vs->tokenSlotID, vs->sessionHandle, pub, false, name, id);
  if (index < kMaxContainers) {
    // Deleting is also fine for an empty slot, since delete does nothing on null.
    delete vs->containers[index];
    vs->containers[index] = c;
  } else {
    delete c;
  }
}

// Reads an object's CKA_ID into a 100-byte buffer. A longer id makes the token return an error and
// the function return false, with *id unchanged.
bool readId(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, std::string* id) {
  std::string v(100, '\0');
  CK_ATTRIBUTE t = {CKA_ID, v.data(), v.size()};
  if (Cryptool::functions()->C_GetAttributeValue(s, o, &t, 1) != CKR_OK) return false;
  // The token has replaced the buffer size with the real length; without the cut, the unused zeros
  // would count as part of the id.
  v.resize(t.ulValueLen);
  *id = v;
  return true;
}

// SHA-1 of the DER RSAPublicKey (modulus, exponent 65537).
bool publicKeyId(const std::string& modulus, std::string* id) {
  RSA* rsa = RSA_new();
  // Expects the highest byte first, which is how PKCS #11 delivers CKA_MODULUS.
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), int(modulus.size()), nullptr);
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  // The RSA object takes over both numbers here, so the RSA_free below releases them too and they
  // must not be freed separately.
  RSA_set0_key(rsa, n, e, nullptr);
  unsigned char* der = nullptr;
  // Given a null pointer, OpenSSL allocates the output itself, which is why it is released with
  // OPENSSL_free after hashing.
  int len = i2d_RSAPublicKey(rsa, &der);
  RSA_free(rsa);
  if (len <= 0) return false;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(der, static_cast<size_t>(len), digest);
  OPENSSL_free(der);
  id->assign(reinterpret_cast<char*>(digest), sizeof digest);
  return true;
}

// Generates the pair under the random id, then reads the modulus back and gives both halves the
// SHA-1 of the public key as their id. That id cannot be known earlier, as it depends on the new
// modulus. If the modulus cannot be read or the digest cannot be made, the pair keeps its random
// id and the call goes on.
bool DoGenKey(VendorContext* vs, BYTE index, const std::string& keyId, DWORD bits, const std::string& label,
              DWORD keySpec) {
  const char* tag = "Pkcs::DoGenKey";
  CK_FUNCTION_LIST* f = Cryptool::functions();
  CK_SESSION_HANDLE s = vs->sessionHandle;
  // Only AT_KEYEXCHANGE keys may encrypt and decrypt; with any other key spec both attributes are
  // false, while signing is allowed for all.
  CK_BBOOL yes = CK_TRUE, forKx = keySpec == AT_KEYEXCHANGE ? CK_TRUE : CK_FALSE;
  CK_ULONG modBits = bits;
  // 65537 with the highest byte first: 1 * 65536 + 0 * 256 + 1. publicKeyId assumes the same
  // exponent, so the two have to change together.
  CK_BYTE exp[] = {1, 0, 1};
  // Attributes hold non-const pointers, so the templates refer to these copies, which have to
  // outlive the generate call.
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
  // Each 8 is the number of entries in the template before it and has to follow any change there.
  CK_RV rv = f->C_GenerateKeyPair(s, &m, pubT, 8, privT, 8, &pub, &priv);
  if (rv != CKR_OK) {
    rdrsvc::traceLog("Cryptool pkcs_generateKeyPair()", "EXIT failed, rv: %lx",
                     static_cast<unsigned long>(rv));
    rdrsvc::traceLog(tag, "pkcs_generateKeyPair Failed");
    return false;
  }
  // Enough for the largest key CardCreateContainer lets through, as 4096 bits are 512 bytes.
  std::string mod(600, '\0');
  CK_ATTRIBUTE mt = {CKA_MODULUS, mod.data(), mod.size()};
  if (f->C_GetAttributeValue(s, pub, &mt, 1) == CKR_OK) {
    mod.resize(mt.ulValueLen);
    std::string digest;
    if (publicKeyId(mod, &digest)) {
      // The same id goes on both halves, because the container takes its id from the public key
      // and later uses it to find the private one.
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
  // Asks the token for the id instead of relying on the digest, so the container records what the
  // public key really carries.
  if (!readId(s, pub, &finalId)) {
    rdrsvc::traceLog(tag, "getKeyId Failed");
    return false;
  }
  storeContainer(vs, index, pub, label, finalId);
  rdrsvc::traceLog(tag, "EXIT");
  return true;
}

// Stores an existing key as two token objects, private first, with the same id and label. Unlike
// DoGenKey it keeps the random id it was given. The parts have to arrive with the highest byte
// first, the order in which PKCS #11 reads such numbers.
bool DoImportPrivate(VendorContext* vs, BYTE index, const std::string& keyId, RsaPrivateParts k,
                     DWORD keySpec, const std::string& label) {
  const char* tag = "Pkcs::DoImportPrivate";
  // References into the by-value parts give the templates the non-const pointers they need without
  // copying the secrets again.
  std::string &mod = k.modulus, &p1 = k.prime1, &p2 = k.prime2, &e1 = k.exponent1, &e2 = k.exponent2,
              &co = k.coefficient, &d = k.privateExponent, &pubExp = k.publicExponent;
  CK_OBJECT_CLASS privC = CKO_PRIVATE_KEY, pubC = CKO_PUBLIC_KEY;
  CK_KEY_TYPE kt = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE, forKx = keySpec == AT_KEYEXCHANGE ? CK_TRUE : CK_FALSE;
  std::string id = keyId, lab = label;
  // The key's secret parts never leave the token again, not even to a logged-in host.
  CK_ATTRIBUTE privT[] = {{CKA_CLASS, &privC, sizeof privC},
                          {CKA_KEY_TYPE, &kt, sizeof kt},
                          {CKA_TOKEN, &yes, 1},
                          {CKA_PRIVATE, &yes, 1},
                          {CKA_SENSITIVE, &yes, 1},
                          {CKA_EXTRACTABLE, &no, 1},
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
  if (f->C_CreateObject(vs->sessionHandle, privT, sizeof privT / sizeof privT[0], &priv) != CKR_OK) {
    rdrsvc::traceLog(tag, "createPrivateKey ERROR");
    return false;
  }
  // C_CreateObject makes a single object per call, so the public half needs its own template, with
  // the same modulus and exponent. Its handle is the one the container is built from.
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
  // The 10 has to match the number of entries in pubT.
  if (f->C_CreateObject(vs->sessionHandle, pubT, 10, &pub) != CKR_OK) {
    rdrsvc::traceLog("Cryptool createPrivateKey()", "C_CreateObject failed");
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

// Signs a hash and returns the signature, lowest byte first, in memory from the caller's
// allocator. The output fields are written only after the signature exists, except for a size
// query, which sets cbSignedData alone.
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
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    PKCSContainer* c = keyContainer(vs, pInfo->bContainerIndex, tag);
    if (!c) return SCARD_E_NO_KEY_CONTAINER;
    // Answered before the hash and padding are looked at, so a caller can ask for the size without
    // having settled either, and no signing takes place.
    if (pInfo->dwSigningFlags & CARD_BUFFER_SIZE_ONLY) {
      // A signature is as long as the key's modulus.
      rdrsvc::traceLog(tag, "pInfo->dwSigningFlags: CARD_BUFFER_SIZE_ONLY");
      DWORD length = modulusBytes(c);
      if (length == 0) return SCARD_F_INTERNAL_ERROR;
      pInfo->cbSignedData = length;
      return SCARD_S_SUCCESS;
    }
    if (pInfo->aiHashAlg == 0xFFFFFFFF) {
      rdrsvc::traceLog(tag, "Invalid parameter [pInfo->aiHashAlg][0x%X]", pInfo->aiHashAlg);
      return SCARD_E_INVALID_PARAMETER;
    }
    Signing how;
    DWORD rv = GetSigningMechanism(pInfo, &how);
    if (rv != SCARD_S_SUCCESS) return rv;
    // For PSS with SHA256, say, cbData has to be 32; hashLength is 0 for PKCS #1, so any length
    // passes this point there.
    if (how.hashLength && pInfo->cbData != how.hashLength) return invalidParam(tag, "pInfo->cbData");
    Bytes padded = pkcs1_padding(how.prefix, pInfo->pbData, pInfo->cbData);
    Bytes sig;
    CK_RV signed_ = DoSign(c, how, padded, &sig);
    if (signed_ != CKR_OK) {
      rdrsvc::traceLog(tag, "DoSign FAILED");
      return Pkcs::cardResult(signed_);
    }
    // The card layer's own allocator is used because the caller releases the signature with the
    // matching free function.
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
    // C++ exceptions, such as a failed allocation in a vector, must not cross into the caller of
    // this API.
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// Decrypts in place: the result replaces the ciphertext in pbData. The work is done on a copy, so
// the caller's buffer stays unchanged on every failure.
DWORD CardRSADecrypt(PCARD_DATA pCardData, PCARD_RSA_DECRYPT_INFO pInfo) {
  ApiTrace t("CardRSADecrypt");
  const char* tag = t.tag();
  try {
    if (!pCardData) return invalidParam(tag, "pCardData");
    if (!pInfo) return invalidParam(tag, "pInfo");
    if (pInfo->dwVersion != 1 && pInfo->dwVersion != 2) return ERROR_REVISION_MISMATCH;
    if (!pInfo->pbData) return invalidParam(tag, "pInfo->pbData");
    // Matches creation, where only AT_KEYEXCHANGE keys are given CKA_DECRYPT.
    if (pInfo->dwKeySpec != AT_KEYEXCHANGE) return invalidParam(tag, "pInfo->dwKeySpec");
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    PKCSContainer* c = keyContainer(vs, pInfo->bContainerIndex, tag);
    if (!c) return SCARD_E_NO_KEY_CONTAINER;
    rdrsvc::traceLog(tag, "ContainerIndex = [%d]", pInfo->bContainerIndex);
    Decryption how;
    DWORD rv = decryptionOf(pInfo, &how, tag);
    if (rv != SCARD_S_SUCCESS) return rv;
    const DWORD size = pInfo->cbData;
    Bytes in(pInfo->pbData, pInfo->pbData + size);
    // The card layer passes the block lowest byte first, and the token expects the opposite.
    std::reverse(in.begin(), in.end());
    // Lengths only: the block and its plaintext are secrets.
    rdrsvc::traceLog(tag, "Data to be decrypted (inverted): %u bytes", static_cast<unsigned>(size));
    CK_OBJECT_HANDLE priv = Cryptool::getPrivateKeyFromKeyID(c->sessionHandle, c->keyId);
    if (priv == Cryptool::kNoObject) {
      rdrsvc::traceLog(tag, "getPrivateKeyFromKeyID Failed");
      return SCARD_F_INTERNAL_ERROR;
    }
    CK_FUNCTION_LIST* f = Cryptool::functions();
    CK_MECHANISM m = {how.mechanism, nullptr, 0};
    if (how.mechanism == CKM_RSA_PKCS_OAEP) {
      // Set only now, when the label has reached its final place in memory.
      how.oaep.pSourceData = how.label.empty() ? nullptr : how.label.data();
      how.oaep.ulSourceDataLen = how.label.size();
      m.pParameter = &how.oaep;
      m.ulParameterLen = sizeof how.oaep;
    }
    // An RSA plaintext is not longer than its block, so cbData bytes are enough room.
    Bytes plain(size);
    CK_ULONG n = plain.size();
    CK_RV result = f->C_DecryptInit(c->sessionHandle, &m, priv);
    if (result != CKR_OK) {
      rdrsvc::traceLog("Cryptool decrypt()", "C_DecryptInit failed");
    } else {
      result = f->C_Decrypt(c->sessionHandle, in.data(), in.size(), plain.data(), &n);
      if (result != CKR_OK) rdrsvc::traceLog("Cryptool decrypt()", "Error = 0x%lx", result);
    }
    OPENSSL_cleanse(in.data(), in.size());
    // The length check protects the copies into pbData below, which holds only size bytes.
    if (result != CKR_OK || n > size) {
      OPENSSL_cleanse(plain.data(), plain.size());
      rdrsvc::traceLog(tag, "Decrypt FAILED");
      return result != CKR_OK ? Pkcs::cardResult(result) : SCARD_F_INTERNAL_ERROR;
    }
    rdrsvc::traceLog(tag, "decrypted data(%i)", static_cast<int>(n));
    plain.resize(n);
    std::reverse(plain.begin(), plain.end());
    if (pInfo->dwVersion == 1) {
      // Back to a type 2 block, little-endian, as older callers strip the padding themselves; the block
      // is the caller's cbData bytes and no more.
      if (n + 3 > size) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return SCARD_F_INTERNAL_ERROR;
      }
      // With a 128-byte block and 48 bytes of plaintext, bytes 0 to 47 hold the plaintext, 48 the
      // zero separator, 49 to 125 the 128 - 48 - 3 = 77 filler bytes, 126 the block type and 127
      // the leading zero. The check above keeps that subtraction from wrapping around.
      memcpy(pInfo->pbData, plain.data(), n);
      pInfo->pbData[n] = 0x00;
      // The filler must not be zero, because a caller reading down from the top takes the first
      // zero after the block type as the separator.
      memset(pInfo->pbData + n + 1, 0x01, size - n - 3);
      pInfo->pbData[size - 2] = 0x02;
      pInfo->pbData[size - 1] = 0x00;
    } else {
      memcpy(pInfo->pbData, plain.data(), n);
      // Version 2 callers get the bare plaintext and learn its length here; for version 1 cbData
      // stays the block length.
      pInfo->cbData = static_cast<DWORD>(n);
    }
    OPENSSL_cleanse(plain.data(), plain.size());
    return SCARD_S_SUCCESS;
  } catch (...) {
    rdrsvc::traceLog(tag, "ERROR : Catch the Error");
    return SCARD_F_INTERNAL_ERROR;
  }
}

// Creates a container by generating a key or by importing one. The flags also decide what
// dwKeySize means: the modulus size in bits when generating, and the length of pbKeyData in bytes
// when importing.
DWORD CardCreateContainer(PCARD_DATA pCardData, BYTE bContainerIndex, DWORD dwFlags, DWORD dwKeySpec,
                          DWORD dwKeySize, PBYTE pbKeyData) {
  ApiTrace t("CardCreateContainer");
  const char* tag = t.tag();
  try {
    rdrsvc::traceLog(tag, "dwFlags == %d,  bContainerIndex = %d", static_cast<int>(dwFlags), bContainerIndex);
    if (!pCardData) return invalidParam(tag, "pCardData");
    auto* vs = vendorOf(pCardData);
    if (!vs) return SCARD_E_INVALID_HANDLE;
    // A size of 0 asks for the default key; for an import the size is the blob's.
    if (dwKeySize == 0 && dwFlags == CARD_CREATE_CONTAINER_KEY_GEN) dwKeySize = 1024;
    // One limit for both meanings: 4096 bits for a new key, 4096 bytes for a blob.
    if (dwKeySize > 4096) {
      rdrsvc::traceLog(tag, "keySize ERROR ");
      return SCARD_E_INVALID_PARAMETER;
    }
    std::string label = containerLabel(vs, bContainerIndex);
    std::string keyId = newKeyId();
    if (dwFlags == CARD_CREATE_CONTAINER_KEY_GEN) {
      if (!DoGenKey(vs, bContainerIndex, keyId, dwKeySize, label, dwKeySpec)) {
        rdrsvc::traceLog(tag, "DoGenKey[CARD_CREATE_CONTAINER_KEY_GEN] ERROR");
        // DoGenKey returns only true or false, so the token's own error code appears in the trace
        // and not in the result.
        return SCARD_F_UNKNOWN_ERROR;
      }
      rdrsvc::traceLog(tag, "DoGenKey[CARD_CREATE_CONTAINER_KEY_GEN] Successfully.");
      return SCARD_S_SUCCESS;
    }
    if (dwFlags == CARD_CREATE_CONTAINER_KEY_IMPORT) {
      rdrsvc::traceLog(tag, "dwFlags == IMPORT, dwKeySize = %d  ,  bContainerIndex = %d keyspec = %d",
                       static_cast<int>(dwKeySize), bContainerIndex, static_cast<int>(dwKeySpec));
      if (!pbKeyData) return invalidParam(tag, "pbKeyData");
      RsaPrivateParts parts;
      // The outcome is kept and tested only after the trace, so the header values of a refused
      // blob are logged too.
      bool parsed = parsePrivateKeyBlob(pbKeyData, dwKeySize, &parts);
      rdrsvc::traceLog("Pkcs::DoImportPrivate", "BLOBHEADER header->bType = %X, header->aiKeyAlg = %X",
                       parts.type, parts.keyAlg);
      if (!parsed) {
        rdrsvc::traceLog("Pkcs::DoImportPrivate", "Invalid BLOB Type!");
        return invalidParam(tag, "pbKeyData");
      }
      // The parts are moved, so the secrets are not duplicated and parts must not be used after
      // this call.
      if (!DoImportPrivate(vs, bContainerIndex, keyId, std::move(parts), dwKeySpec, label)) {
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
