/*
 * Decides whether data, its declared hash and the signing settings fit together, and works out the
 * digest, the DigestInfo text and the token mechanism. checkSignMech reads the stored settings and
 * expects apiMutex to be held, giving it up only while hostDigest runs. checkSignInput applies
 * similar rules to settings passed as arguments and reports through callbacks. Both use
 * checkDigestInfo for input that is already a DigestInfo and leave comparing the digest's length
 * to themselves. Outputs can be written before a later test fails, so the return code decides
 * whether they count.
 */
#include "ops/sign_check.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "frame/call.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/digest.h"
#include "ops/hash_alg.h"
#include "ops/sign_settings.h"
#include "pki/buf.h"
#include "pki/subject.h"

namespace kmtvxe {

namespace {

// Host digesting works on files in blocks; longer paths than this are refused (the field is 400 bytes).
constexpr size_t kMaxHashPath = 399;
// Applies to the text as given, before decoding. Longer text is refused with kPkiInvalidInput.
constexpr size_t kMaxDigestInfoText = 2047;

std::string lowerText(std::string s) {
  // tolower is defined only for unsigned char values and EOF; without the cast, a byte above 127
  // could arrive as a negative number.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string hexLower(const unsigned char* bytes, size_t n) {
  std::string out;
  if (n > 0) toHexLower(out, static_cast<int>(n), bytes);
  return out;
}

// Spaces are let through because checkDigestInfo strips them before comparing. A text of spaces
// alone passes too, but then fails the header comparison.
bool allHex(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ' ') return false;
  return true;
}

}  // namespace

int hostDigest(int hashAlg, int dataType, const unsigned char* data, size_t length,
               std::vector<unsigned char>& digest) {
  // digestBytes takes an int, so a length above 2,147,483,647 would change its value in the cast
  // below.
  if (length > 0x7FFFFFFF) return kDataEmpty;
  std::vector<unsigned char> path;
  if (dataType == 0) {
    // genHash reads a path up to its zero: a terminated copy, held to the 400-byte field.
    size_t plen = data ? strnlen(reinterpret_cast<const char*>(data), length) : 0;
    if (plen > kMaxHashPath) return kBadFilePath;
    // Null data gives plen 0 and so an empty path holding just its zero. The longest path, 399
    // bytes, fills the 400-byte field together with that zero.
    path.assign(data, data + plen);
    path.push_back(0);
    data = path.data();
  }
  // genHash's own work, without its frame: the callers have made its checks already.
  return digestBytes(hashAlg, dataType, data, static_cast<int>(length), digest);
}

namespace {

// Runs hostDigest with apiMutex given up: digesting a large file must not stall other exports.
int digestUnlocked(int hashAlg, int dataType, const unsigned char* data, size_t length,
                   std::vector<unsigned char>& digest) {
  // The caller must hold the mutex, and data must not be something other threads can change once
  // it is released. The catch block takes the mutex back before rethrowing, so the caller's own
  // unlock still matches a held lock.
  unlockApiMutex();
  int rc;
  try {
    rc = hostDigest(hashAlg, dataType, data, length, digest);
  } catch (...) {
    lockApiMutex();
    throw;
  }
  lockApiMutex();
  return rc;
}

}  // namespace

int checkDigestInfo(const char* digestInfo, int length, int hashAlg, std::string& prefix,
                    std::string& digestHex, std::vector<unsigned char>& digest) {
  if (!digestInfo || length <= 0) return kDataEmpty;
  std::string text(digestInfo, strnlen(digestInfo, static_cast<size_t>(length)));
  if (text.size() > kMaxDigestInfoText) return kPkiInvalidInput;
  // Stays empty for a hash number without a header, which is reported as kBadHashAlg, though only
  // after the text has proved to be readable.
  std::string want = lowerText(digestInfoPrefix(hashAlg));

  std::string hex;
  bool found = false;
  // Base64 of the DER first; a text of bare hex digits is the other accepted form.
  PKI_Buf in, der;
  int e = in.init(text);
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return kPkiInvalidInput;
  }
  // Hex digits are also Base64 characters, so a hex DigestInfo may decode here into meaningless
  // bytes. Success is therefore not enough: only if those bytes parse as an X509_SIG is found set,
  // and otherwise the text is tried as hex below.
  e = PKI_Convert::pem2Der(&in, &der);
  if (e == 0 && der.len > 0) {
    const unsigned char* p = der.start;
    // d2i_X509_SIG moves the pointer it is given, so it works on p and der.start keeps pointing at
    // the start of the buffer.
    std::unique_ptr<X509_SIG, decltype(&X509_SIG_free)> sig(d2i_X509_SIG(nullptr, &p, der.len),
                                                            X509_SIG_free);
    if (sig) {
      if (want.empty()) return kBadHashAlg;
      const X509_ALGOR* alg = nullptr;
      const ASN1_OCTET_STRING* value = nullptr;
      X509_SIG_get0(sig.get(), &alg, &value);
      const ASN1_OBJECT* oid = nullptr;
      X509_ALGOR_get0(&oid, nullptr, nullptr, alg);
      // The test for an empty want has to come first, because hashAlgInfo can return null for a
      // number it does not know and is dereferenced here.
      if (OBJ_obj2nid(oid) != hashAlgInfo(hashAlg)->nid) return kDigestInfoOidMismatch;
      hex = hexLower(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
      found = true;
    }
  } else if (!allHex(text)) {
    logErrorCode("PKI_Convert.pem2Der", e != 0 ? e : 1);
    return kPkiBase64;
  }
  if (want.empty()) return kBadHashAlg;
  // Written before the hex header is compared, so after a mismatch prefix may be set while
  // digestHex and digest are untouched.
  prefix = want;
  if (!found) {
    std::string lower = lowerText(text);
    std::string compact;
    for (char c : lower)
      if (c != ' ') compact += c;
    if (compact.compare(0, want.size(), want) != 0) return kDigestInfoOidMismatch;
    // What follows the header is taken as the digest whatever its length; the callers compare it
    // with twice the hash size. For SHA-256, 102 characters less a 38-character header leave 64.
    hex = compact.substr(want.size());
  }
  // One byte more than needed is allocated and cut off again: 64 hex characters give 33 bytes,
  // then 32. With no digest text the buffer still has one byte to point at.
  std::vector<unsigned char> bytes(hex.size() / 2 + 1);
  hexToBytes(bytes.data(), bytes.size(), hex.c_str());
  bytes.resize(hex.size() / 2);
  digestHex = hex;
  digest = std::move(bytes);
  return kOk;
}

int checkSignMech(int tbsType, int tbsHashAlg, const unsigned char* data, int length,
                  std::vector<unsigned char>& digest, std::string& digestHex, std::string& tbsText,
                  SignMechanism& mechanism) {
  const SignMechSettings& s = signMechSettings();
  const int F = s.signatureFormat, H = s.signHashAlg, M = s.signMechanism, K = tbsHashAlg;
  // Contradictions between the settings and the declared hash are reported before the data is
  // looked at, so a wrong combination gives the same code even with empty data.
  if (K != 0 && (F == 2 || F == 3)) return kPkcs7NeedsNoTbsHash;
  if (H != 0 && K != 0) return kTbsHashConflict;
  if (F == 1 && M != 1 && M != 2) return kFormatVsMechanism;
  // PKCS#7 signing takes the data itself, so the outputs stay untouched and neither the data nor
  // tbsType is examined.
  if (F == 2 || F == 3) return kOk;
  if (!data || length <= 0) return kDataEmpty;
  const size_t L = static_cast<size_t>(length);

  std::string text;
  // Only PKCS#1 v1.5 padding with a host digest needs the header here. For PSS, text starts empty
  // and ends up as the digest's hex alone.
  if (F == 1 && M == 1 && H != 0) text = digestInfoPrefix(H);

  if (tbsType == 0 || tbsType == 3 || tbsType == 4) {
    // Nothing is hashed: both outputs take the data up to its first zero byte, and digestHex is
    // left alone.
    if (K == 0 && H == 0) {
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
      // Length alone tells the two forms apart. For SHA-256, 32 bytes are the raw digest and 64
      // are its hex text; other lengths are refused.
      if (L != d && L != 2 * d) return kTbsLengthMismatch;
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
      return kBadTbsHash;
    }
  } else if (tbsType == 1) {
    if (M == 0) return kTbsTypeVsMechanism;
    if (K == 0) return kTbsTypeVsTbsHash;
    std::string prefix, hex;
    std::vector<unsigned char> bytes;
    int rc = checkDigestInfo(reinterpret_cast<const char*>(data), length, K, prefix, hex, bytes);
    if (rc != 0) return rc;
    if (hex.size() != 2 * hashAlgSize(K)) return kTbsLengthMismatch;
    digestHex = hex;
    text = prefix + hex;
    digest = std::move(bytes);
  } else if (tbsType == 2) {
    if (K != 0) return kBadTbsHash;
    if (H == 0) return kBadSignHash;
    if (strnlen(reinterpret_cast<const char*>(data), L) > kMaxHashPath) return kBadFilePath;
    std::vector<unsigned char> d;
    int rc = digestUnlocked(H, 0, data, L, d);
    if (rc != 0) return rc;
    std::string hex = hexLower(d.data(), d.size());
    digestHex = hex;
    text += hex;
    digest = std::move(d);
  } else {
    return kBadTbsType;
  }
  tbsText = text;

  // Format 0 means no hash and mechanism 0, so CKM_RSA_X_509 is all it can reach. These tests come
  // after the outputs are written, so tbsText may be filled although an error is returned.
  if (F == 0) {
    if (K != 0) return kFormatVsTbsHash;
    if (H != 0) return kFormatVsSignHash;
    if (M != 0) return kFormatVsMechanism;
  }

  // Clears a pParameter left from earlier use; the mechanisms for 0 and 1 take no parameter.
  mechanism.mechanism = CK_MECHANISM{};
  switch (M) {
    case 0:
      mechanism.mechanism.mechanism = CKM_RSA_X_509;
      break;
    case 1:
      mechanism.mechanism.mechanism = CKM_RSA_PKCS;
      break;
    case 2: {
      // The digest signed is the host's or the one the data already is; MD5 has no PSS form.
      const HashAlgInfo* digestAlg = hashAlgInfo(H != 0 ? H : K);
      if (!digestAlg || digestAlg->hashAlg == 1) return kFormatVsSignHash;
      const HashAlgInfo* mgfAlg = hashAlgInfo(s.mgfHashAlg);
      // PSS allows the mask function a hash different from the digest's, so it comes from a
      // setting of its own and is tested separately.
      if (!mgfAlg || mgfAlg->hashAlg == 1) return kBadMgfHash;
      const CK_MECHANISM_TYPE hashMech = digestAlg->digest;
      const CK_RSA_PKCS_MGF_TYPE mgf = mgfAlg->mgf1;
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
      return kBadSignMechanism;
  }
  logOperationSuccess("checkSignMech", "Sign mechanism checking has been run successfully.", __LINE__);
  return kOk;
}

// Does not touch the stored settings, the token or the mutex. The callbacks run along the way:
// format 0 with signHashAlg 1 can deliver header and digest and still return kFormatVsSignHash.
int checkSignInput(int tbsType, int tbsHashAlg, const unsigned char* tbs, int tbsLen, int signatureFormat,
                   int signHashAlg, int signMechanism, const SignInputOutputs& out) {
  if (signatureFormat == 1 && signMechanism != 1 && signMechanism != 2) return kFormatVsMechanism;
  if (!tbs || tbsLen < 1) return kDataEmpty;
  const size_t given = static_cast<size_t>(tbsLen);
  const std::string asText(reinterpret_cast<const char*>(tbs),
                           strnlen(reinterpret_cast<const char*>(tbs), given));

  // The data as sign prepares it.
  std::vector<unsigned char> data;
  // An unknown type matches no branch and leaves data empty; it is refused with kBadTbsType in the
  // second chain on tbsType.
  if (tbsType == 0 || tbsType == 2) {
    data.assign(tbs, tbs + given);
  } else if (tbsType == 1) {
    data.assign(asText.begin(), asText.end());
  } else if (tbsType == 3) {
    data = isBase64(asText);
    if (data.empty()) return kNotBase64;
  } else if (tbsType == 4) {
    PKI_Buf b;
    if (b.initHex(asText.c_str()) != 0) return kPkiNotHex;
    data.assign(b.start, b.start + b.len);
  }

  if (tbsHashAlg != 0 && (signatureFormat == 2 || signatureFormat == 3)) return kPkcs7NeedsNoTbsHash;
  if (signHashAlg != 0 && tbsHashAlg != 0) return kTbsHashConflict;

  // info: the DigestInfo header, or the data as text.
  if (signHashAlg >= 1 && signHashAlg <= 5)
    out.info(digestInfoPrefix(signHashAlg));
  else if (signHashAlg == 0 && tbsHashAlg == 0)
    out.info(asText);
  else if (signHashAlg != 0)
    return kBadSignHash;

  // hex is written only on success, so a caller that returns the code has passed nothing to
  // out.digest.
  auto hashed = [&](int dataType, const std::vector<unsigned char>& bytes, std::string& hex) {
    std::vector<unsigned char> digest;
    int rc = hostDigest(signHashAlg, dataType, bytes.data(), bytes.size(), digest);
    if (rc == kOk) toHexLower(hex, static_cast<int>(digest.size()), digest.data());
    return rc;
  };
  auto hexOf = [](const std::vector<unsigned char>& bytes) {
    std::string hex;
    if (!bytes.empty()) toHexLower(hex, static_cast<int>(bytes.size()), bytes.data());
    return hex;
  };

  if (tbsType == 0 || tbsType == 3 || tbsType == 4) {
    if (tbsHashAlg == 0) {
      if (signHashAlg >= 1 && signHashAlg <= 5) {
        std::string hex;
        int rc = hashed(1, data, hex);
        if (rc != kOk) return rc;
        out.digest(hex, false);
      } else if (signHashAlg == 0) {
        out.info(asText);
      } else {
        return kBadSignHash;
      }
    } else if (hashAlgSize(tbsHashAlg) != 0) {
      const size_t n = hashAlgSize(tbsHashAlg);
      if (data.size() != n && data.size() != 2 * n) return kTbsLengthMismatch;
      out.info(digestInfoPrefix(tbsHashAlg));
      // The length the caller wrote decides the form: hex text is handed back as written.
      const size_t L = tbsType == 3 ? data.size() : given;
      if (L == 2 * n)
        out.digest(tbsType == 3 ? std::string(data.begin(), data.end())
                                : std::string(reinterpret_cast<const char*>(tbs), 2 * n),
                   false);
      else if (L == n)
        out.digest(hexOf(data), false);
    } else {
      return kBadTbsHash;
    }
  } else if (tbsType == 1) {
    if (signMechanism == 0) return kTbsTypeVsMechanism;
    if (tbsHashAlg == 0) return kTbsTypeVsTbsHash;
    if (hashAlgSize(tbsHashAlg) == 0) return kBadSignHash;
    std::string prefix, hex;
    std::vector<unsigned char> digest;
    int rc =
        checkDigestInfo(asText.c_str(), static_cast<int>(asText.size()), tbsHashAlg, prefix, hex, digest);
    if (rc != kOk) return rc;
    if (hex.size() != 2 * hashAlgSize(tbsHashAlg)) return kTbsLengthMismatch;
    // The only case that asks for a terminator; the other digests are passed with false.
    out.digest(hex, true);
  } else if (tbsType == 2) {
    if (tbsHashAlg != 0) return kBadTbsHash;
    if (signHashAlg < 1 || signHashAlg > 5) return kBadSignHash;
    std::string hex;
    int rc = hashed(0, data, hex);
    if (rc != kOk) return rc;
    out.digest(hex, false);
  } else {
    return kBadTbsType;
  }

  if (signatureFormat == 0) {
    if (tbsHashAlg != 0) return kFormatVsTbsHash;
    if (signHashAlg != 0) return kFormatVsSignHash;
    if (signMechanism != 0) return kFormatVsMechanism;
  }
  return kOk;
}

}  // namespace kmtvxe
