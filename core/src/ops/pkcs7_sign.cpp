// PKCS#7 signed data built on the host around the engine's token key.
#define OPENSSL_API_COMPAT 0x10100000L
#include "ops/pkcs7_sign.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "frame/call.h"
#include "frame/result_codes.h"
#include "ops/certificates.h"
#include "ops/engine.h"
#include "ops/hash_alg.h"
#include "ops/sign_settings.h"
#include "pki/regularfile.h"

namespace kmtvxe {
namespace {

constexpr size_t kMaxPkcs7Path = 255;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;

}  // namespace

// The input, certificate and key are all checked before any PKCS#7 structure is built. The
// signature string is assigned only at the very end, so a failed call leaves the caller's text as
// it was.
int pkcs7_sign(int slot, const char* pin, const char* keyIdText, const char* certificate,
               const unsigned char* tbs, int tbsLen, int tbsType, std::string& signature) {
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out) return kNoMemory;
  if (!tbs || tbsLen <= 0) return kDataEmpty;
  const int format = signMechSettings().signatureFormat;

  BioPtr input(nullptr, BIO_free);
  PKI_RegularFile file;
  size_t n = 0;
  if (tbsType == 2) {
    // The path need not end in a null: the scan stops at tbsLen. A 255-byte path passes, while 256
    // bytes or a leading null gives kBadFilePath.
    size_t plen = strnlen(reinterpret_cast<const char*>(tbs), static_cast<size_t>(tbsLen));
    if (plen == 0 || plen > kMaxPkcs7Path) return kBadFilePath;
    std::string path(reinterpret_cast<const char*>(tbs), plen);
    if (file.open(path.c_str()) != 0) return kBadFilePath;
    // BIO_NOCLOSE leaves the descriptor with file, which must stay open until the copy below has
    // read it.
    input.reset(BIO_new_fd(file.fd(), BIO_NOCLOSE));
    if (!input) return kNoMemory;
    n = static_cast<size_t>(file.size());
  } else {
    input.reset(BIO_new(BIO_s_mem()));
    if (!input) return kNoMemory;
    if (BIO_write(input.get(), tbs, tbsLen) <= 0) return kOutOfMemory;
    n = static_cast<size_t>(tbsLen);
  }

  const EVP_MD* md = hashAlgDigest(signMechSettings().signHashAlg);
  if (!md) return kBadSignHash;

  PKI_Certificate cert;
  int rc = loadCertificateText(certificate, cert);
  if (rc != kOk) return rc;
  PKI_X509Ptr x509;
  rc = duplicateCert(cert, x509);
  if (rc != kOk) return rc;

  PKI_EvpKeyPtr key;
  rc = getEVPPKey(slot, pin, keyIdText, key);
  if (rc != kOk) return rc;
  // Compares the certificate's public key with the key's public half, so a wrong key ID stops
  // here, before anything is signed.
  if (X509_check_private_key(x509.get(), key.get()) != 1) {
    ERR_clear_error();
    return kCertificateKeyMismatch;
  }

  // PKCS7_BINARY keeps line endings as they are; without it the copy would turn them into CRLF and
  // the digest would no longer match the caller's bytes.
  const int flags = PKCS7_BINARY | PKCS7_STREAM | (format == 3 ? PKCS7_DETACHED : 0);
  Pkcs7Ptr p7(PKCS7_new(), PKCS7_free);
  if (!p7) return kNoMemory;
  if (!PKCS7_set_type(p7.get(), NID_pkcs7_signed)) return kPkcs7SetTypeFailed;
  if (!PKCS7_content_new(p7.get(), NID_pkcs7_data)) return kNoMemory;
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.get(), x509.get(), key.get(), md);
  if (!si) return kPkcs7AddSignatureFailed;
  if (!PKCS7_add_certificate(p7.get(), x509.get())) return kPkcs7AddCertificateFailed;
  // With signed attributes present, the signature covers them rather than the content directly;
  // the final step adds the content's digest as a further attribute.
  if (!PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)))
    return kPkcs7AddAttributeFailed;
  // Must follow PKCS7_add_signature, which registers the digest that this chain computes as data
  // is written through it.
  std::unique_ptr<BIO, decltype(&BIO_free_all)> chain(PKCS7_dataInit(p7.get(), nullptr), BIO_free_all);
  if (!chain) return kPkcs7SignInitFailed;
  if (!SMIME_crlf_copy(input.get(), chain.get(), flags)) return kPkcs7CopyFailed;
  // Detached signatures carry no content; the flag must be set before the final step.
  if (format == 3 && !PKCS7_ctrl(p7.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr))
    return kPkcs7DetachFailed;
  // Takes the finished digest from the chain and signs the attributes with the key.
  if (!PKCS7_dataFinal(p7.get(), chain.get())) return kPkcs7SignFinalFailed;

  if (!PEM_write_bio_PKCS7(out.get(), p7.get())) return kOutOfMemory;
  char* mem = nullptr;
  long memLen = BIO_get_mem_data(out.get(), &mem);
  if (memLen <= 0 || !mem) return kOutOfMemory;
  // Grows with the input: 1,000,000 bytes allow 23,000,000 characters of PEM.
  size_t limit = 3 * n + 20000000;
  if (static_cast<size_t>(memLen) > limit) return kBufferTooSmall;
  // The memory BIO's data has no terminating null, so its length is passed explicitly.
  signature.assign(mem, static_cast<size_t>(memLen));
  ERR_clear_error();
  logOperationSuccess("pkcs7_sign", "pkcs7_sign has been run successfully.", __LINE__);
  return kOk;
}

}  // namespace kmtvxe
