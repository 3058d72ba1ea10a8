// Digest exports: in software over a buffer, a file or a certificate, and on the token.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "apiwrapper.h"
#include "apiwrapper_certs.h"
#include "apiwrapper_crypt.h"
#include "configlog.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/certificate.h"
#include "pki/regularfile.h"
#include "pki/subject.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

// A code has to be read together with its export: setCryptMech also returns 546, for its mechanism
// parameters, and the key lists return 548 for too many keys.
constexpr int kBadHashAlg = 546;
constexpr int kDigestFailed = 548;
constexpr int kBadDataType = 549;
constexpr int kBadFile = 550;
constexpr int kReadFailed = 551;
constexpr int kDataEmpty = 518;

// Clears a caller buffer up to its first zero byte, as far as the room it is known to have.
void clearToZero(void* buffer, size_t room) {
  if (!buffer) return;
  unsigned char* p = static_cast<unsigned char*>(buffer);
  // Stops at the first zero byte, so an earlier hex text is wiped over its whole length and a
  // buffer that starts with zero is left as it is.
  for (size_t i = 0; i < room && p[i] != 0; ++i) p[i] = 0;
}

// The hex text is copied without a terminator, so the byte after it is whatever the buffer already
// held. A 32-byte digest writes 32 bytes and 64 characters.
void writeDigest(const unsigned char* md, size_t n, unsigned char* digest, char* hexDigest) {
  std::string hex;
  toHexLower(hex, static_cast<int>(n), md);
  std::memcpy(digest, md, n);
  std::memcpy(hexDigest, hex.data(), hex.size());
}

// Lets unique_ptr free the context on every return path of digestFile.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Reads the file in blocks, so memory use does not grow with its size. The out buffer must have
// room for the longest digest, as genHash's EVP_MAX_MD_SIZE array does.
int digestFile(const char* path, const EVP_MD* md, unsigned char* out, unsigned int& n) {
  PKI_RegularFile f;
  if (f.open(path) != 0) return kBadFile;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return kNoMemory;
  std::unique_ptr<unsigned char[]> block(new unsigned char[8192]);
  for (;;) {
    // A negative count is a read failure and 0 is the end of the file. A short block is simply
    // hashed at its own length, so an empty file yields the digest of no data.
    long got = f.read(block.get(), 8192);
    if (got < 0) return kReadFailed;
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.get(), static_cast<size_t>(got)) != 1) return kDigestFailed;
  }
  if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) return kDigestFailed;
  return 0;
}

int digestCertificate(const char* text, int len, const EVP_MD* md, unsigned char* out, unsigned int& n) {
  // The text need not be zero-terminated: take exactly len characters.
  std::string copy(text, static_cast<size_t>(len));
  PKI_Certificate cert;
  int rc = loadCertText(copy.c_str(), cert);
  // 1021 from the certificate loader is reported as kNoMemory; its other codes pass through
  // unchanged.
  if (rc != 0) return rc == 1021 ? kNoMemory : rc;
  X509* raw = nullptr;
  int e = cert.getCert(&raw);
  if (e != 0 || !raw) {
    logErrorCode("PKI_Certificate.getCert", e != 0 ? e : 1);
    return 1005;
  }
  // Takes over the X509 that getCert handed out, so both returns below free it.
  std::unique_ptr<X509, decltype(&X509_free)> x(raw, X509_free);
  // X509_digest hashes the certificate's DER encoding, not the text passed in, so line breaks in
  // that text do not affect the result.
  if (X509_digest(x.get(), md, out, &n) != 1) return kDigestFailed;
  return 0;
}

}  // namespace

namespace kmtvxe {

// Returns null for a number outside 1 to 5, which callers must check. The numbering has to match
// the switch in genHashByToken, which takes its digest length from here.
const EVP_MD* hashAlgDigest(int hashAlg) {
  switch (hashAlg) {
    case 1:
      return EVP_md5();
    case 2:
      return EVP_sha1();
    case 3:
      return EVP_sha256();
    case 4:
      return EVP_sha384();
    case 5:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

}  // namespace kmtvxe

extern "C" {

KMTVXE_API int genHash(int hashAlg, int dataType, const unsigned char* data, int len, unsigned char* digest,
                       char* hexDigest, int* status) {
  ExportCall call("genHash", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    // Only negative numbers are refused before the outputs are cleared. A number such as 9 gets a
    // null md and fails below, after the clearing.
    if (hashAlg < 0) KX_FAIL(call, kBadHashAlg);
    if (!digest || !hexDigest) KX_FAIL(call, kNullOutput);
    // The callers' buffers hold at least the longest digest and its hex text with a terminator.
    clearToZero(digest, 64);
    clearToZero(hexDigest, 129);
    const EVP_MD* md = hashAlgDigest(hashAlg);
    // The digest is built in a local array, so the caller's buffers receive it only after success
    // and with the lock held again.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    int rc = 0;
    {
      // Digesting a large file must not hold up the other exports.
      ApiUnlockScope unlocked(call.lock());
      if (dataType == 2 || dataType == 1) {
        // Data is checked before the algorithm: an empty buffer with an unknown hashAlg gives 518,
        // not 546. For dataType 0, data is a path and len is not looked at.
        if (!data || len <= 0) {
          rc = kDataEmpty;
        } else if (!md) {
          rc = kBadHashAlg;
        } else if (dataType == 2) {
          rc = digestCertificate(reinterpret_cast<const char*>(data), len, md, out, n);
        } else if (EVP_Digest(data, static_cast<size_t>(len), out, &n, md, nullptr) != 1) {
          rc = kDigestFailed;
        }
      } else if (dataType == 0) {
        // The algorithm is checked before the file is touched.
        rc = !md ? kBadHashAlg : digestFile(reinterpret_cast<const char*>(data), md, out, n);
      } else {
        rc = kBadDataType;
      }
    }
    if (rc != 0) KX_FAIL(call, rc);
    writeDigest(out, n, digest, hexDigest);
    KX_SUCCEED(call, "genHash has been run successfully.");
  });
}

KMTVXE_API int genHashByToken(int slot, int hashAlg, const unsigned char* data, int len,
                              unsigned char* digest, char* hexDigest, int* status) {
  ExportCall call("genHashByToken", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    if (!data || len <= 0) KX_FAIL(call, kDataEmpty);
    if (!digest || !hexDigest) KX_FAIL(call, kNullOutput);
    clearToZero(digest, 64);
    clearToZero(hexDigest, 129);
    CK_MECHANISM_TYPE type;
    // Chosen before a session is taken, so an unknown algorithm can leave at once with nothing to
    // release.
    switch (hashAlg) {
      case 1:
        type = CKM_MD5;
        break;
      case 2:
        type = CKM_SHA_1;
        break;
      case 3:
        type = CKM_SHA256;
        break;
      case 4:
        type = CKM_SHA384;
        break;
      case 5:
        type = CKM_SHA512;
        break;
      default:
        KX_FAIL(call, kBadHashAlg);
    }
    // The session table is shared with the other exports, so the token work stays under the lock.
    CK_SLOT_ID slotId = 0;
    int rc = getTokenSlotId(slot, slotId);
    if (rc != 0) KX_FAIL(call, rc);
    CK_SESSION_HANDLE session = 0;
    rc = getSlotSession(slotId, session);
    if (rc != 0) KX_FAIL(call, rc);
    CK_MECHANISM mech{type, nullptr, 0};
    unsigned char out[64];
    // On entry n is the room offered, the exact digest length, such as 32 for hashAlg 3;
    // afterwards it is the length the token reported. The 64 bytes of out fit the longest choice,
    // SHA-512.
    CK_ULONG n = static_cast<CK_ULONG>(EVP_MD_get_size(hashAlgDigest(hashAlg)));
    rc = tokenDigest(session, mech, data, static_cast<CK_ULONG>(len), out, n);
    // Checked before writeDigest reads n bytes from out.
    if (rc == 0 && n > sizeof out) rc = kBufferTooSmall;
    if (rc == 0) writeDigest(out, n, digest, hexDigest);
    // Nothing returns between getSlotSession's success and this line, so the session is given back
    // on success and failure alike. A failed release replaces the earlier result, even when the
    // digest has already been written.
    int rel = releaseSession(session);
    if (rel != 0) rc = rel;
    if (rc != 0) KX_FAIL(call, rc);
    KX_SUCCEED(call, "genhashByToken function has been run successfully.");
  });
}

}  // extern "C"
