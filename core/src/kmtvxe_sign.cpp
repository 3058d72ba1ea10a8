// Signing exports: the settings, the signature and the check of data against a configuration.
#include <cstring>

#include "apiwrapper_certs.h"
#include "apiwrapper_sign.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/subject.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

// Rooms of the hosts' buffers: the digest text (129 bytes at least) and the Base64 of a 64000-byte
// signature.
constexpr size_t kRoomCheckOut = 129;
// Base64 writes 4 characters for every 3 bytes, rounded up: (64000 + 2) / 3 is 21334 groups, so
// the room is 85336 characters.
constexpr size_t kRoomPkcs1Signature = 4 * ((64000 + 2) / 3);

}  // namespace

extern "C" {

// Checks the signature settings and stores them in the shared signMechSettings. The five values
// are zeroed before the checks, so a refused call leaves zeros in them and not the values of an
// earlier call.
KMTVXE_API int setSignMech(int signatureFormat, int signHashAlg, int signMechanism,
                           const PssParams* pssParams, int* status) {
  ExportCall call("setSignMech", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    SignMechSettings& s = signMechSettings();
    s.signatureFormat = s.signHashAlg = s.signMechanism = s.saltLen = s.mgfHashAlg = 0;
    // The cast folds both ends of the range into one comparison: -1 becomes a huge unsigned number
    // and fails the same test as 4.
    if (static_cast<unsigned>(signatureFormat) > 3) KX_FAIL(call, 541);
    if (static_cast<unsigned>(signHashAlg) > 5) KX_FAIL(call, 544);
    if (static_cast<unsigned>(signMechanism) > 2) KX_FAIL(call, 540);
    // Only mechanism 2 reads pssParams. For 0 and 1 the pointer may be null, and the salt length
    // and mask hash stay 0.
    if (signMechanism == 2) {
      if (!pssParams) KX_FAIL(call, 669);
      // The range is narrower than the one for signHashAlg: a value of 1 passes there but gives
      // 554 here.
      if (pssParams->mgfHashAlg < 2 || pssParams->mgfHashAlg > 5) KX_FAIL(call, 554);
      if (pssParams->saltLen < 0) KX_FAIL(call, 555);
      s.saltLen = pssParams->saltLen;
      s.mgfHashAlg = pssParams->mgfHashAlg;
    }
    s.signatureFormat = signatureFormat;
    s.signHashAlg = signHashAlg;
    s.signMechanism = signMechanism;
    s.isSet = true;
    KX_SUCCEED(call, "setSignMech function has been run successfully.");
  });
}

// Runs inSignEx into local strings and copies them to the caller's buffers once their lengths are
// checked. Any nonzero resetSignMech counts as true.
KMTVXE_API int sign(unsigned char resetSignMech, int slot, const char* pin, const char* signerKeyId,
                    int tbsType, int tbsHashAlg, const unsigned char* tbs, int tbsLen, char* checkOut,
                    char* signatureOut, int* status) {
  ExportCall call("sign", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!checkOut || !signatureOut) KX_FAIL(call, kNullOutput);
    // inSignEx takes the lock itself in stages; this call holds none meanwhile.
    call.lock().release();
    std::string digestHex, signature;
    int result = 0;
    inSignEx(resetSignMech != 0, slot, pin, signerKeyId, tbsType, tbsHashAlg, tbs, tbsLen, digestHex,
             signature, result);
    // The lock is taken again before results are copied out and the outcome is recorded.
    call.lock().acquire();
    // Comes before the test of result, so a signing that fails after the digest was made still
    // hands the digest text to the caller.
    if (!digestHex.empty()) {
      // The comparison keeps one of the 129 bytes free: 128 hex characters, a 64-byte digest, pass
      // and 129 are refused.
      if (digestHex.size() >= kRoomCheckOut) KX_FAIL(call, kBufferTooSmall);
      std::memcpy(checkOut, digestHex.data(), digestHex.size());
    }
    if (result != 0) KX_FAIL(call, result);
    // PEM text was already held to its bound (three times the data or file, plus 20 MB) when made.
    const bool pem = signature.compare(0, 5, "-----") == 0;
    // This bound is for signatures that do not start with five dashes; PEM text is exempt from it.
    if (!pem && signature.size() > kRoomPkcs1Signature) KX_FAIL(call, kBufferTooSmall);
    std::memcpy(signatureOut, signature.data(), signature.size());
    KX_SUCCEED(call, nullptr);
  });
}

// Tries out a combination of data type, hashes, format and mechanism without signing. It prepares
// the data by tbsType, fills digestInfoOut and digestOut, and reports the first rule that is
// broken, so the order of the checks decides which code a caller sees when several arguments are
// wrong.
KMTVXE_API int checkSignMechanism(int tbsType, int tbsHashAlg, const unsigned char* tbs, int tbsLen,
                                  int signatureFormat, int signHashAlg, int signMechanism, char* digestOut,
                                  char* digestInfoOut, int* status) {
  ExportCall call("checkSignMechanism", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    // The started check runs while the call still holds the lock; everything after the release
    // runs without it.
    if (!libraryStarted()) KX_FAIL(call, 627);
    call.lock().release();
    if (!digestOut || !digestInfoOut) KX_FAIL(call, kNullOutput);
    if (signatureFormat == 1 && signMechanism != 1 && signMechanism != 2) KX_FAIL(call, 563);
    if (!tbs || tbsLen < 1) KX_FAIL(call, 518);
    const size_t given = static_cast<size_t>(tbsLen);
    // tbs need not be terminated, so strnlen stops at tbsLen. The text also ends at the first zero
    // byte: 10 bytes with a zero at index 4 give 4 characters.
    const std::string asText(reinterpret_cast<const char*>(tbs),
                             strnlen(reinterpret_cast<const char*>(tbs), given));

    // The data as sign prepares it.
    std::vector<unsigned char> data;
    // Types 0 and 2 keep all tbsLen bytes, zeros included; the other known types work on asText.
    // An unknown type leaves data empty and falls through to 559 below.
    if (tbsType == 0 || tbsType == 2) {
      data.assign(tbs, tbs + given);
    } else if (tbsType == 1) {
      data.assign(asText.begin(), asText.end());
    } else if (tbsType == 3) {
      data = isBase64(asText);
      if (data.empty()) KX_FAIL(call, 630);
    } else if (tbsType == 4) {
      PKI_Buf b;
      if (b.initHex(asText.c_str()) != 0) KX_FAIL(call, 1022);
      data.assign(b.start, b.start + b.len);
    }

    if (tbsHashAlg != 0 && (signatureFormat == 2 || signatureFormat == 3)) KX_FAIL(call, 542);
    // The data is either hashed already or hashed here, not both. Past this line at least one of
    // the two algorithms is 0.
    if (signHashAlg != 0 && tbsHashAlg != 0) KX_FAIL(call, 543);

    // digestInfoOut: the prefix (39 bytes of room) or the data as text (tbsLen + 1).
    auto putInfo = [&](const std::string& s) { std::memcpy(digestInfoOut, s.c_str(), s.size() + 1); };
    // With signHashAlg 0 and a tbsHashAlg set, no branch applies; for types 0, 3 and 4 the prefix
    // is then written further down from tbsHashAlg.
    if (signHashAlg >= 1 && signHashAlg <= 5)
      putInfo(digestInfoPrefix(signHashAlg));
    else if (signHashAlg == 0 && tbsHashAlg == 0)
      putInfo(asText);
    else if (signHashAlg != 0)
      KX_FAIL(call, 544);

    // digestOut holds at most 128 characters and a terminator.
    auto putDigest = [&](const std::string& hex, bool withNul) {
      size_t n = hex.size() > 128 ? 128 : hex.size();
      std::memcpy(digestOut, hex.data(), n);
      if (withNul) digestOut[n] = 0;
    };
    // Hashes with signHashAlg and gives the digest as hex; hex stays untouched when hostDigest
    // fails. Callers pass dataType 0 for tbsType 2 and 1 for the others.
    auto hashed = [&](int dataType, const std::vector<unsigned char>& bytes, std::string& hex) {
      std::vector<unsigned char> digest;
      int rc = hostDigest(signHashAlg, dataType, bytes.data(), bytes.size(), digest);
      if (rc == 0) toHexLower(hex, static_cast<int>(digest.size()), digest.data());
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
          if (rc != 0) KX_FAIL(call, rc);
          putDigest(hex, false);
        } else if (signHashAlg == 0) {
          putInfo(asText);
        } else {
          KX_FAIL(call, 544);
        }
      } else if (hashAlgSize(tbsHashAlg) != 0) {
        // A ready digest may come as n raw bytes or as 2 * n characters of hex. With n = 32, sizes
        // 32 and 64 pass and 33 gives 556.
        const size_t n = hashAlgSize(tbsHashAlg);
        if (data.size() != n && data.size() != 2 * n) KX_FAIL(call, 556);
        putInfo(digestInfoPrefix(tbsHashAlg));
        // The length the caller wrote decides the form: hex text is handed back as written.
        const size_t L = tbsType == 3 ? data.size() : given;
        if (L == 2 * n)
          putDigest(tbsType == 3 ? std::string(data.begin(), data.end())
                                 : std::string(reinterpret_cast<const char*>(tbs), 2 * n),
                    false);
        else if (L == n)
          putDigest(hexOf(data), false);
      } else {
        KX_FAIL(call, 545);
      }
    } else if (tbsType == 1) {
      // Type 1 hands over text that checkDigestInfo splits into prefix and digest. It needs a
      // mechanism and a known tbsHashAlg, since that algorithm fixes the expected digest length.
      if (signMechanism == 0) KX_FAIL(call, 560);
      if (tbsHashAlg == 0) KX_FAIL(call, 562);
      if (hashAlgSize(tbsHashAlg) == 0) KX_FAIL(call, 544);
      std::string prefix, hex;
      std::vector<unsigned char> digest;
      int rc =
          checkDigestInfo(asText.c_str(), static_cast<int>(asText.size()), tbsHashAlg, prefix, hex, digest);
      if (rc != 0) KX_FAIL(call, rc);
      // Two hex characters stand for each digest byte.
      if (hex.size() != 2 * hashAlgSize(tbsHashAlg)) KX_FAIL(call, 556);
      putDigest(hex, true);
    } else if (tbsType == 2) {
      // Type 2 is hashed here in full, so a ready-made digest is refused and signHashAlg must be 1
      // to 5.
      if (tbsHashAlg != 0) KX_FAIL(call, 545);
      if (signHashAlg < 1 || signHashAlg > 5) KX_FAIL(call, 544);
      std::string hex;
      int rc = hashed(0, data, hex);
      if (rc != 0) KX_FAIL(call, rc);
      putDigest(hex, false);
    } else {
      KX_FAIL(call, 559);
    }

    // Format 0 goes with no hash and no mechanism at all. These tests run last, so the output
    // buffers may already be written when one of them refuses.
    if (signatureFormat == 0) {
      if (tbsHashAlg != 0) KX_FAIL(call, 565);
      if (signHashAlg != 0) KX_FAIL(call, 564);
      if (signMechanism != 0) KX_FAIL(call, 563);
    }
    KX_SUCCEED(call, "Sign mechanism checking has been run successfully.");
  });
}

}  // extern "C"
