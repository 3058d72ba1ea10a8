// PKCS#7 signed data built on the host around the engine's token key.
#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/bio.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "apiwrapper.h"
#include "apiwrapper_certs.h"
#include "apiwrapper_crypt.h"
#include "apiwrapper_sign.h"
#include "configlog.h"
#include "pki/certificate.h"
#include "pki/regularfile.h"
#include "resultcodes.h"
#include "state.h"

namespace kmtvxe {

namespace {

// Counted in bytes without the terminator: a path of 255 passes, one of 256 is refused with 550.
constexpr size_t kMaxPkcs7Path = 255;

// A non-empty detail replaces the standard text for the code; the number is appended in both
// cases.
void logFailure(const char* name, int code, int line, const std::string& detail = std::string()) {
  logOperation(name, (detail.empty() ? errorMessage(code) : detail) + " " + std::to_string(code),
               std::to_string(code), line);
}

// The code of OpenSSL's first queued failure; its text for the log.
int engineStepFailure(std::string& detail) {
  // Peeking takes the oldest queued error, normally the root cause, and leaves it in the queue.
  // Only its low 12 bits go into the mapping. With an empty queue detail stays empty, so
  // logFailure falls back to the standard text.
  unsigned long first = ERR_peek_error();
  int code = dsoReasonToCode(first & 0xFFF);
  if (first != 0) {
    char text[256];
    ERR_error_string_n(first, text, sizeof text);
    detail = text;
  }
  ERR_clear_error();
  return code;
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, decltype(&PKCS7_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

}  // namespace

// Points the loaded engine at the module, slot and PIN, then loads the private key. On success the
// caller owns *pkey and must free it. Each failure, even a bad slot, also releases the engine, so
// the next call ends with 627 until the engine is initialised again.
void getEVPPKey(int slot, const char* pin, const char* keyId, EVP_PKEY** pkey, int* status) {
  int dummy = 0;
  int& st = status ? *status : dummy;
  EngineState& eng = state().engine;
  // The ready flag goes with the handle: left set, initENG would do nothing and every later PKCS#7
  // call would fail until the process restarts.
  auto release = [&] {
    if (eng.engine) {
      // ENGINE_finish drops the functional reference and ENGINE_free the structural one. Clearing
      // the handle afterwards keeps a second release from touching it.
      ENGINE_finish(static_cast<ENGINE*>(eng.engine));
      ENGINE_free(static_cast<ENGINE*>(eng.engine));
      eng.engine = nullptr;
    }
    eng.loaded = false;
  };
  auto fail = [&](int code, int line, const std::string& detail = std::string()) {
    logFailure("getEVPPKey", code, line, detail);
    release();
    st = code;
  };
  logOperation("kmtvxe_ls getEVPPKey", "", "", __LINE__);
  if (!eng.loaded || !eng.engine) return fail(627, __LINE__);
  // An absolute module path names its file already; a bare name is looked for in the engine folder.
  const std::string& bound = state().binding.boundModulePath;
  // With directory "/usr/lib", inSystemDir set and the name "a.so" this gives "/usr/lib/a.so".
  // Without inSystemDir no slash is added, so directory must already end in one.
  std::string modulePath =
      (!bound.empty() && bound[0] == '/') ? bound : eng.directory + (eng.inSystemDir ? "/" : "") + bound;
  if (modulePath.size() > 259) return fail(kEngineAccess, __LINE__);
  CK_SLOT_ID slotId = 0;
  int rc = getTokenSlotId(slot, slotId);
  if (rc != 0) return fail(rc, __LINE__);
  if (!isFileReadable(modulePath)) return fail(kEngineAccess, __LINE__);
  ENGINE* e = static_cast<ENGINE*>(eng.engine);
  // engineStepFailure reports the oldest error, so leftovers from earlier calls must go before the
  // engine steps start.
  ERR_clear_error();
  std::string detail;
  // The chain stops at the first refused step, so the queue describes that step. All settings must
  // be in place before the key is loaded below.
  if (!ENGINE_ctrl_cmd_string(e, "MODULE_PATH", modulePath.c_str(), 0) ||
      !ENGINE_ctrl_cmd(e, "SLOT_ID", static_cast<long>(slotId), nullptr, nullptr, 0) ||
      !ENGINE_ctrl_cmd_string(e, "PIN", pin ? pin : "", 0) || !ENGINE_set_default(e, ENGINE_METHOD_ALL)) {
    int code = engineStepFailure(detail);
    return fail(code, __LINE__, detail);
  }
  EVP_PKEY* key = ENGINE_load_private_key(e, keyId ? keyId : "", nullptr, nullptr);
  if (!key) {
    ERR_clear_error();
    return fail(666, __LINE__);
  }
  // A caller that passes no pkey only learns whether the key can be loaded.
  if (pkey)
    *pkey = key;
  else
    EVP_PKEY_free(key);
  st = 0;
}

// Signs tbs, or the file it names when tbsType is 2, and returns PEM text. signature is assigned
// only after every step has succeeded; on an error code it keeps its old content.
int pkcs7_sign(int slot, const char* pin, const char* keyIdText, const char* certificate,
               const unsigned char* tbs, int tbsLen, int tbsType, std::string& signature) {
  BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
  if (!out) return kNoMemory;
  if (!tbs || tbsLen <= 0) return 518;
  const int format = signMechSettings().signatureFormat;

  BioPtr input(nullptr, BIO_free);
  PKI_RegularFile file;
  size_t n = 0;
  if (tbsType == 2) {
    // strnlen stays within tbsLen, so the path may come with or without a terminating zero.
    size_t plen = strnlen(reinterpret_cast<const char*>(tbs), static_cast<size_t>(tbsLen));
    if (plen == 0 || plen > kMaxPkcs7Path) return 550;
    std::string path(reinterpret_cast<const char*>(tbs), plen);
    if (file.open(path.c_str()) != 0) return 550;
    // BIO_NOCLOSE leaves the descriptor with file, which is declared outside this branch so that
    // it is still open when the content is copied below.
    input.reset(BIO_new_fd(file.fd(), BIO_NOCLOSE));
    if (!input) return kNoMemory;
    n = static_cast<size_t>(file.size());
  } else {
    input.reset(BIO_new(BIO_s_mem()));
    if (!input) return kNoMemory;
    if (BIO_write(input.get(), tbs, tbsLen) <= 0) return 548;
    n = static_cast<size_t>(tbsLen);
  }

  const EVP_MD* md = hashAlgDigest(signMechSettings().signHashAlg);
  if (!md) return 544;

  PKI_Certificate cert;
  int rc = loadCertText(certificate, cert);
  if (rc != 0) return rc;
  X509Ptr x509(nullptr, X509_free);
  rc = duplicateCert(cert, x509);
  if (rc != 0) return rc;

  EVP_PKEY* rawKey = nullptr;
  int status = 0;
  getEVPPKey(slot, pin, keyIdText, &rawKey, &status);
  if (status != 0) return status;
  PkeyPtr key(rawKey, EVP_PKEY_free);
  // Stops a certificate from being paired with another key, which would give a signature that its
  // own public key cannot verify.
  if (X509_check_private_key(x509.get(), key.get()) != 1) {
    ERR_clear_error();
    return 567;
  }

  // PKCS7_BINARY makes the copy below pass the bytes unchanged, so the digest covers exactly the
  // input, without line-end conversion.
  const int flags = PKCS7_BINARY | PKCS7_STREAM | (format == 3 ? PKCS7_DETACHED : 0);
  Pkcs7Ptr p7(PKCS7_new(), PKCS7_free);
  if (!p7) return kNoMemory;
  if (!PKCS7_set_type(p7.get(), NID_pkcs7_signed)) return 575;
  if (!PKCS7_content_new(p7.get(), NID_pkcs7_data)) return kNoMemory;
  // The signer must be added before PKCS7_dataInit, which builds its digest filters from the
  // algorithms registered here.
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.get(), x509.get(), key.get(), md);
  if (!si) return 568;
  if (!PKCS7_add_certificate(p7.get(), x509.get())) return 569;
  // Once a signed attribute exists, the signature covers the attributes instead of the content
  // itself; PKCS7_dataFinal adds the message digest among them.
  if (!PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data)))
    return 570;
  std::unique_ptr<BIO, decltype(&BIO_free_all)> chain(PKCS7_dataInit(p7.get(), nullptr), BIO_free_all);
  if (!chain) return 572;
  if (!SMIME_crlf_copy(input.get(), chain.get(), flags)) return 571;
  // Detached signatures carry no content; the flag must be set before the final step.
  if (format == 3 && !PKCS7_ctrl(p7.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr)) return 574;
  // The digests collected during the copy are read here and the private key does its work, so the
  // key and the chain must still be alive.
  if (!PKCS7_dataFinal(p7.get(), chain.get())) return 573;

  if (!PEM_write_bio_PKCS7(out.get(), p7.get())) return 548;
  char* mem = nullptr;
  // mem points into the buffer owned by out, so it is copied into signature before out is freed.
  long memLen = BIO_get_mem_data(out.get(), &mem);
  if (memLen <= 0 || !mem) return 548;
  // Base64 makes embedded content about a third larger, well within this bound: 1,000,000 input
  // bytes allow 23,000,000 bytes of output.
  size_t limit = 3 * n + 20000000;
  if (static_cast<size_t>(memLen) > limit) return kBufferTooSmall;
  signature.assign(mem, static_cast<size_t>(memLen));
  ERR_clear_error();
  logOperation("pkcs7_sign", "pkcs7_sign has been run successfully.", "0", __LINE__);
  return 0;
}

}  // namespace kmtvxe
