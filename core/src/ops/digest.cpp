/*
 * Computes digests either in software through OpenSSL or on the token through PKCS#11, with the
 * algorithm number looked up in the shared HashAlg table. In software, digestBytes picks the
 * source by dataType, collects the result in a stack buffer and copies it out on success;
 * softwareDigest adds the hex text. The token path borrows a slot session, digests, hands the
 * value to a callback and releases the session.
 */
#include "ops/digest.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/certificates.h"
#include "ops/hash_alg.h"
#include "ops/objects.h"
#include "ops/slots.h"
#include "pki/regularfile.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

constexpr size_t kFileBlock = 8192;

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Hashes the file block by block, so memory use does not grow with its size. A 20000-byte file
// read in full blocks arrives as 8192, 8192 and 3616 bytes, then 0 ends the loop. An empty file
// ends it at once and yields the digest of no data, whereas digestBytes refuses an empty buffer.
int digestFile(const char* path, const EVP_MD* md, unsigned char* out, unsigned int& n) {
  PKI_RegularFile f;
  if (f.open(path) != 0) return kBadFilePath;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return kNoMemory;
  std::unique_ptr<unsigned char[]> block(new unsigned char[kFileBlock]);
  for (;;) {
    long got = f.read(block.get(), kFileBlock);
    if (got < 0) return kFileReadFailed;
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.get(), static_cast<size_t>(got)) != 1) return kOutOfMemory;
  }
  if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1) return kOutOfMemory;
  return kOk;
}

int digestCertificate(const char* text, int len, const EVP_MD* md, unsigned char* out, unsigned int& n) {
  // The text need not be zero-terminated: take exactly len characters.
  std::string copy(text, static_cast<size_t>(len));
  PKI_Certificate cert;
  int rc = loadCertificateText(copy.c_str(), cert);
  // Invalid input leaves here as kNoMemory; the other load errors pass through unchanged.
  if (rc != kOk) return rc == kPkiInvalidInput ? kNoMemory : rc;
  PKI_X509Ptr x;
  rc = duplicateCert(cert, x);
  if (rc != kOk) return rc;
  // X509_digest hashes the certificate's DER encoding, not the text that was passed in.
  if (X509_digest(x.get(), md, out, &n) != 1) return kOutOfMemory;
  return kOk;
}

DigestValue valueOf(const unsigned char* md, size_t n) {
  DigestValue v;
  v.bytes.assign(md, md + n);
  toHexLower(v.hex, static_cast<int>(n), md);
  return v;
}

}  // namespace

// For types 1 and 2 the data is checked before the algorithm, so an empty buffer with a bad
// hashAlg gives kDataEmpty. For type 0, data is a zero-terminated path and len is not used.
int digestBytes(int hashAlg, int dataType, const unsigned char* data, int len,
                std::vector<unsigned char>& digest) {
  const EVP_MD* md = hashAlgDigest(hashAlg);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  int rc = kOk;
  if (dataType == 2 || dataType == 1) {
    if (!data || len <= 0)
      rc = kDataEmpty;
    else if (!md)
      rc = kBadHashAlg;
    else if (dataType == 2)
      rc = digestCertificate(reinterpret_cast<const char*>(data), len, md, out, n);
    else if (EVP_Digest(data, static_cast<size_t>(len), out, &n, md, nullptr) != 1)
      rc = kOutOfMemory;
  } else if (dataType == 0) {
    // The algorithm is checked before the file is touched.
    rc = !md ? kBadHashAlg : digestFile(reinterpret_cast<const char*>(data), md, out, n);
  } else {
    rc = kBadDataType;
  }
  // On failure the caller's vector keeps what it held.
  if (rc == kOk) digest.assign(out, out + n);
  return rc;
}

int softwareDigest(int hashAlg, int dataType, const unsigned char* data, int len, DigestValue& digest) {
  std::vector<unsigned char> bytes;
  int rc = digestBytes(hashAlg, dataType, data, len, bytes);
  if (rc == kOk) digest = valueOf(bytes.data(), bytes.size());
  return rc;
}

int tokenDigestOf(int slotIndex, int hashAlg, const unsigned char* data, int len,
                  const std::function<void(const DigestValue&)>& deliver) {
  const HashAlgInfo* alg = hashAlgInfo(hashAlg);
  if (!alg) return kBadHashAlg;
  // The session table is shared with the other exports, so the token work stays under the lock.
  CK_SESSION_HANDLE session = 0;
  int rc = openSlotSession(slotIndex, session);
  if (rc != kOk) return rc;
  CK_MECHANISM mech{alg->digest, nullptr, 0};
  unsigned char out[64];
  CK_ULONG n = static_cast<CK_ULONG>(alg->size);
  rc = tokenDigest(session, mech, data, static_cast<CK_ULONG>(len), out, n);
  // This check must come before valueOf, which reads n bytes from out.
  if (rc == kOk && n > sizeof out) rc = kBufferTooSmall;
  if (rc == kOk) deliver(valueOf(out, n));
  // The session is released after a failed digest too. Because a release error takes precedence,
  // the call can return failure although deliver has already run.
  int released = releaseSession(session);
  return released != kOk ? released : rc;
}

}  // namespace kmtvxe
