// Signing settings, the mechanism check and the token signature.
#include "apiwrapper_sign.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "apiwrapper.h"
#include "apiwrapper_certs.h"
#include "configlog.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/subject.h"
#include "resultcodes.h"
#include "state.h"

namespace kmtvxe {

namespace {

// Host digesting works on files in blocks; longer paths than this are refused (the field is 400 bytes).
constexpr size_t kMaxHashPath = 399;
// Counted after the text is cut at its first zero: 2047 characters pass, 2048 give 1021. The
// longest hex form needed, SHA-512, is 38 + 128 = 166 digits.
constexpr size_t kMaxDigestInfoText = 2047;

// Object identifier of a HashAlg's digest; NID_undef outside 1-5.
int digestNid(int hashAlg) {
  // Slot 0 is a filler so that a HashAlg indexes the table directly: 3 gives NID_sha256.
  static const int nids[] = {NID_undef, NID_md5, NID_sha1, NID_sha256, NID_sha384, NID_sha512};
  return hashAlg >= 1 && hashAlg <= 5 ? nids[hashAlg] : NID_undef;
}

std::string lowerText(std::string s) {
  // The cast to unsigned char matters: tolower is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hexLower(const unsigned char* bytes, size_t n) {
  std::string out;
  if (n > 0) toHexLower(out, static_cast<int>(n), bytes);
  return out;
}

bool allHex(const std::string& s) {
  // Empty text is refused here because the loop below would accept it. Spaces count as part of hex
  // text, and checkDigestInfo drops them later.
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ' ') return false;
  return true;
}

}  // namespace

int hostDigest(int hashAlg, int dataType, const unsigned char* data, size_t length,
               std::vector<unsigned char>& digest) {
  // genHash takes its length as an int, so a longer buffer must be stopped before the cast below
  // turns it negative.
  if (length > 0x7FFFFFFF) return 518;
  std::vector<unsigned char> path;
  if (dataType == 0) {
    // genHash reads a path up to its zero: a terminated copy, held to the 400-byte field.
    size_t plen = data ? strnlen(reinterpret_cast<const char*>(data), length) : 0;
    if (plen > kMaxHashPath) return 550;
    path.assign(data, data + plen);
    path.push_back(0);
    data = path.data();
  }
  // 64 bytes hold the longest digest, SHA-512, and 129 characters hold its hex text with a
  // terminator.
  unsigned char out[64] = {0};
  char hex[129] = {0};
  // Starting from a non-zero status means that success has to be reported by genHash itself.
  int status = -1;
  ::genHash(hashAlg, dataType, data, static_cast<int>(length), out, hex, &status);
  if (status != 0) return status;
  // Takes just the part of the 64-byte block that belongs to the algorithm, 20 bytes for SHA-1. On
  // failure digest keeps its former content.
  digest.assign(out, out + hashAlgSize(hashAlg));
  return 0;
}

namespace {

// Runs hostDigest with apiMutex given up: digesting a large file must not stall other exports.
int digestUnlocked(int hashAlg, int dataType, const unsigned char* data, size_t length,
                   std::vector<unsigned char>& digest) {
  // The caller must hold apiMutex here and holds it again on return. Whatever the mutex guards may
  // have changed in between, so a session or setting read before this call can be out of date
  // after it.
  unlockApiMutex();
  int rc;
  try {
    rc = hostDigest(hashAlg, dataType, data, length, digest);
  } catch (...) {
    // The mutex is taken back before the exception travels on, since the caller's own lock object
    // will still release it.
    lockApiMutex();
    throw;
  }
  lockApiMutex();
  return rc;
}

}  // namespace

SignMechSettings& signMechSettings() {
  static SignMechSettings settings;
  return settings;
}

// The 0 for unknown values doubles as a validity test: checkSignMech refuses a tbsHashAlg whose
// size is 0. Sizes are in bytes, so hex text is twice as long.
size_t hashAlgSize(int hashAlg) {
  switch (hashAlg) {
    case 1:
      return 16;
    case 2:
      return 20;
    case 3:
      return 32;
    case 4:
      return 48;
    case 5:
      return 64;
    default:
      return 0;
  }
}

// Letter case is mixed in these texts, so compare them only after lowerText, as checkDigestInfo
// does. Header plus digest gives the full DigestInfo: for SHA-256, 38 + 64 = 102 hex digits, or 51
// bytes.
std::string digestInfoPrefix(int hashAlg) {
  switch (hashAlg) {
    case 1:
      return "3020300C06082A864886f70D020505000410";
    case 2:
      return "3021300906052b0E03021A05000414";
    case 3:
      return "3031300D060960864801650304020105000420";
    case 4:
      return "3041300D060960864801650304020205000430";
    case 5:
      return "3051300D060960864801650304020305000440";
    default:
      return std::string();
  }
}

int checkDigestInfo(const char* digestInfo, int length, int hashAlg, std::string& prefix,
                    std::string& digestHex, std::vector<unsigned char>& digest) {
  if (!digestInfo || length <= 0) return 518;
  // The text ends at the first zero or at length, whichever comes first, so a terminator counted
  // in length does no harm.
  std::string text(digestInfo, strnlen(digestInfo, static_cast<size_t>(length)));
  if (text.size() > kMaxDigestInfoText) return 1021;
  std::string want = lowerText(digestInfoPrefix(hashAlg));

  std::string hex;
  bool found = false;
  // Base64 of the DER first; a text of bare hex digits is the other accepted form.
  PKI_Buf in, der;
  int e = in.init(text);
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return 1021;
  }
  e = PKI_Convert::pem2Der(&in, &der);
  if (e == 0 && der.len > 0) {
    // d2i_X509_SIG advances the pointer it is given, so it works on a copy and der.start stays
    // put.
    const unsigned char* p = der.start;
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(d2i_X509_SIG(nullptr, &p, der.len),
                                                            X509_SIG_free);
    if (sig) {
      // This must come before the identifier comparison. For an unknown hashAlg digestNid gives
      // NID_undef, which is also what OBJ_obj2nid gives for an identifier it does not know, and
      // the two would match.
      if (want.empty()) return 546;
      const X509_ALGOR* alg = nullptr;
      const ASN1_OCTET_STRING* value = nullptr;
      X509_SIG_get0(sig.get(), &alg, &value);
      const ASN1_OBJECT* oid = nullptr;
      X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
      if (OBJ_obj2nid(oid) != digestNid(hashAlg)) return 558;
      hex = hexLower(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
      found = true;
    }
  } else if (!allHex(text)) {
    logErrorCode("PKI_Convert.pem2Der", e != 0 ? e : 1);
    return kPkiBase64;
  }
  if (want.empty()) return 546;
  prefix = want;
  if (!found) {
    std::string lower = lowerText(text);
    std::string compact;
    for (char c : lower)
      if (c != ' ') compact += c;
    // The header must stand at the very start. A text shorter than the header differs too and
    // gives 558.
    if (compact.compare(0, want.size(), want) != 0) return 558;
    hex = compact.substr(want.size());
  }
  // The digest's length is not checked here; checkSignMech compares the hex length with
  // hashAlgSize. An odd count rounds down: 63 digits give 31 bytes, and the caller then answers
  // 556.
  std::vector<unsigned char> bytes(hex.size() / 2 + 1);
  hexToBytes(bytes.data(), bytes.size(), hex.c_str());
  bytes.resize(hex.size() / 2);
  digestHex = hex;
  digest = std::move(bytes);
  return 0;
}

int checkSignMech(int tbsType, int tbsHashAlg, const unsigned char* data, int length,
                  std::vector<unsigned char>& digest, std::string& digestHex, std::string& tbsText,
                  SignMechanism& mechanism) {
  const SignMechSettings& s = signMechSettings();
  // Copies of the three settings, so the choices made from them below stay consistent even if
  // digestUnlocked gives up apiMutex midway.
  const int F = s.signatureFormat, H = s.signHashAlg, M = s.signMechanism, K = tbsHashAlg;
  if (K != 0 && (F == 2 || F == 3)) return 542;
  // Data is either digested by the host (H) or arrives as a digest (K), never both. Later code
  // relies on at most one of them being non-zero.
  if (H != 0 && K != 0) return 543;
  if (F == 1 && M != 1 && M != 2) return 563;
  // The PKCS#7 formats stop here with every output untouched, and even without data, so callers
  // must not use mechanism for them.
  if (F == 2 || F == 3) return 0;
  if (!data || length <= 0) return 518;
  const size_t L = static_cast<size_t>(length);

  std::string text;
  // CKM_RSA_PKCS needs the DigestInfo header in front of the digest. For PSS the text stays the
  // bare digest hex.
  if (F == 1 && M == 1 && H != 0) text = digestInfoPrefix(H);

  if (tbsType == 0 || tbsType == 3 || tbsType == 4) {
    if (K == 0 && H == 0) {
      // This text stops at the first zero byte. The signature does not depend on that, because
      // tokenData passes on the original bytes when no digest is involved.
      std::string asText(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), L));
      text = asText;
      digest.assign(asText.begin(), asText.end());
    } else if (K == 0) {
      std::vector<unsigned char> d;
      int rc = digestUnlocked(H, 1, data, L, d);
      if (rc != 0) return rc;
      std::string hex = hexLower(d.data(), d.size());
      digestHex = hex;
      text += hex;
      digest = std::move(d);
    } else if (hashAlgSize(K) != 0) {
      const size_t d = hashAlgSize(K);
      // The length alone tells the two forms apart: for SHA-256, 32 means raw bytes and 64 means
      // hex text.
      if (L != d && L != 2 * d) return 556;
      text = digestInfoPrefix(K);
      if (L == 2 * d) {
        std::string hex(reinterpret_cast<const char*>(data), L);
        digestHex = hex;
        text += hex;
        std::vector<unsigned char> bytes(d + 1);
        hexToBytes(bytes.data(), bytes.size(), hex.c_str());
        bytes.resize(d);
        digest = std::move(bytes);
      } else {
        std::string hex = hexLower(data, d);
        digestHex = hex;
        text += hex;
        digest.assign(data, data + d);
      }
    } else {
      return 545;
    }
  } else if (tbsType == 1) {
    if (M == 0) return 560;
    if (K == 0) return 562;
    std::string prefix, hex;
    std::vector<unsigned char> bytes;
    int rc = checkDigestInfo(reinterpret_cast<const char*>(data), length, K, prefix, hex, bytes);
    if (rc != 0) return rc;
    if (hex.size() != 2 * hashAlgSize(K)) return 556;
    digestHex = hex;
    // The DigestInfo is rebuilt from the fixed header and the digest, so the token signs the same
    // bytes whether the caller sent Base64 or hex.
    text = prefix + hex;
    digest = std::move(bytes);
  } else if (tbsType == 2) {
    // A file is always digested by the host, so it needs signHashAlg and cannot be declared a
    // digest already.
    if (K != 0) return 545;
    if (H == 0) return 544;
    if (strnlen(reinterpret_cast<const char*>(data), L) > kMaxHashPath) return 550;
    std::vector<unsigned char> d;
    int rc = digestUnlocked(H, 0, data, L, d);
    if (rc != 0) return rc;
    std::string hex = hexLower(d.data(), d.size());
    digestHex = hex;
    text += hex;
    digest = std::move(d);
  } else {
    return 559;
  }
  tbsText = text;

  // Raw RSA allows no digest and no other mechanism. These checks come after the outputs are
  // filled, so digestHex may hold a value although the call fails.
  if (F == 0) {
    if (K != 0) return 565;
    if (H != 0) return 564;
    if (M != 0) return 563;
  }

  mechanism.mechanism = CK_MECHANISM{};
  switch (M) {
    case 0:
      mechanism.mechanism.mechanism = CKM_RSA_X_509;
      break;
    case 1:
      mechanism.mechanism.mechanism = CKM_RSA_PKCS;
      break;
    case 2: {
      // At most one of H and K is set, so this is the digest's algorithm either way. MD5 has no
      // case below and ends in 564, as does data without a digest.
      int E = H != 0 ? H : K;
      CK_MECHANISM_TYPE hashMech;
      switch (E) {
        case 2:
          hashMech = CKM_SHA_1;
          break;
        case 3:
          hashMech = CKM_SHA256;
          break;
        case 4:
          hashMech = CKM_SHA384;
          break;
        case 5:
          hashMech = CKM_SHA512;
          break;
        default:
          return 564;
      }
      CK_RSA_PKCS_MGF_TYPE mgf;
      // The mask's hash comes from its own setting and need not equal the digest's hash.
      switch (s.mgfHashAlg) {
        case 2:
          mgf = CKG_MGF1_SHA1;
          break;
        case 3:
          mgf = CKG_MGF1_SHA256;
          break;
        case 4:
          mgf = CKG_MGF1_SHA384;
          break;
        case 5:
          mgf = CKG_MGF1_SHA512;
          break;
        default:
          return 554;
      }
      mechanism.pss.hashAlg = hashMech;
      mechanism.pss.mgf = mgf;
      mechanism.pss.sLen = static_cast<CK_ULONG>(s.saltLen);
      mechanism.mechanism.mechanism = CKM_RSA_PKCS_PSS;
      mechanism.mechanism.pParameter = &mechanism.pss;
      // The platform's own parameter layout: modules read CK_ULONG fields.
      mechanism.mechanism.ulParameterLen = sizeof(CK_RSA_PKCS_PSS_PARAMS);
      break;
    }
    default:
      return 540;
  }
  logOperation("checkSignMech", "Sign mechanism checking has been run successfully.", "0", __LINE__);
  return 0;
}

// The mechanism arrives by value, but for PSS its pParameter still points into the caller's
// SignMechanism, which must outlive this call.
int pkcs1_sign(const PKI_Buf& data, CK_OBJECT_HANDLE key, CK_MECHANISM mechanism, std::string& signature) {
  logOperation("kmtvxe_ls pkcs1_sign", "", "", __LINE__);
  auto fail = [](int code, int line) {
    logOperationResult("pkcs1_sign", code, line);
    return code;
  };
  if (!fl()) return fail(kNoFunctionList, __LINE__);
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return fail(kNotLoggedIn, __LINE__);
  // One large buffer spares a separate length query. A signature that does not fit makes C_Sign
  // fail, and its code is returned.
  std::vector<unsigned char> sig(64000);
  CK_ULONG sigLen = sig.size();
  CK_RV rv = fl()->C_SignInit(session, &mechanism, key);
  if (rv != CKR_OK) return fail(static_cast<int>(rv), __LINE__);
  rv = fl()->C_Sign(session, data.start, static_cast<CK_ULONG>(data.len > 0 ? data.len : 0), sig.data(),
                    &sigLen);
  if (rv != CKR_OK) return fail(static_cast<int>(rv), __LINE__);
  // The length comes from the module, so it is checked before it sizes the copy out of sig.
  if (sigLen > sig.size()) return fail(kGeneralError, __LINE__);
  PKI_Buf raw, b64;
  int e = raw.allocate(static_cast<int>(sigLen));
  if (e != 0) {
    logErrorCode("PKI_Buf.allocate", e);
    return fail(kNoMemory, __LINE__);
  }
  std::memcpy(raw.start, sig.data(), sigLen);
  e = PKI_Convert::der2Pem(&raw, &b64, false);
  if (e != 0) {
    logErrorCode("PKI_Certificate.der2Pem", e);
    return fail(kPkiBase64, __LINE__);
  }
  // Assigned last, so signature is unchanged on every failure. A 2048-bit key gives 256 bytes, or
  // 344 Base64 characters.
  signature = b64.str();
  logOperation("pkcs1_sign", "pkcs1_sign function has been run successfully.", "0", __LINE__);
  return 0;
}

}  // namespace kmtvxe
