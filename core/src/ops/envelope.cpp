// Builds and opens PKCS#7 enveloped data. Encryption parses the recipient certificates, sets up
// the envelope, pushes the input through OpenSSL's cipher BIO and copies the PEM text out.
// Decryption needs the engine loaded and a login session; it obtains the token's private key
// through getEVPPKey, checks it against the certificate and drains the decoded content. OpenSSL
// objects sit in owning pointers, so early returns free them, and outLen is written only once the
// complete result fits.
#define OPENSSL_API_COMPAT 0x10100000L
#include "ops/envelope.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/call.h"
#include "frame/lock.h"
#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/certificates.h"
#include "ops/engine.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

// Turns a C free function into a unique_ptr deleter type at compile time.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
// Frees the certificates along with the stack, so the stack must be the sole owner of what is
// pushed.
void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeX509Stack>>;

// A recipient certificate as an X509 object: 1021, 1120, 1006 or 1005.
int recipientCert(const char* text, PKI_X509Ptr& out) {
  PKI_Certificate cert;
  int rc = loadCertificateText(text, cert);
  if (rc != kOk) return rc;
  // The caller uses this duplicate after the local cert has been destroyed.
  return duplicateCert(cert, out);
}

// From 7 on, the numbers run in fours per AES key size, in the order ECB, CBC, CFB, OFB. For 16,
// 16 - 7 = 9 is group 2 (256 bits), position 1 (CBC). Null means an unknown number, which
// pkcs7Encrypt reports as kBadCipher.
const EVP_CIPHER* pkcs7Cipher(int cipherAlg) {
  switch (cipherAlg) {
    case 0:
      return EVP_des_ecb();
    case 1:
      return EVP_des_cbc();
    case 2:
      return EVP_des_cfb64();
    case 3:
      return EVP_des_ofb();
    // Both numbers select two-key triple DES in ECB mode.
    case 4:
    case 5:
      return EVP_des_ede_ecb();
    case 6:
      return EVP_des_ede3_cbc();
    case 7:
      return EVP_aes_128_ecb();
    case 8:
      return EVP_aes_128_cbc();
    case 9:
      return EVP_aes_128_cfb128();
    case 10:
      return EVP_aes_128_ofb();
    case 11:
      return EVP_aes_192_ecb();
    case 12:
      return EVP_aes_192_cbc();
    case 13:
      return EVP_aes_192_cfb128();
    case 14:
      return EVP_aes_192_ofb();
    case 15:
      return EVP_aes_256_ecb();
    case 16:
      return EVP_aes_256_cbc();
    case 17:
      return EVP_aes_256_cfb128();
    case 18:
      return EVP_aes_256_ofb();
    default:
      return nullptr;
  }
}

// Reads a whole BIO, at most `limit` bytes. 649 when nothing comes, 531 when it does not fit `room`.
int drainBio(BIO* bio, size_t limit, unsigned char* out, size_t room, int& outLen) {
  std::string data;
  char chunk[4096];
  while (data.size() < limit) {
    // The last request is cut to what the limit leaves: with a limit of 10000 and full reads, the
    // requests are 4096, 4096 and 1808.
    int want = static_cast<int>(std::min(sizeof chunk, limit - data.size()));
    int got = BIO_read(bio, chunk, want);
    if (got <= 0) break;
    data.append(chunk, static_cast<size_t>(got));
  }
  if (data.empty()) return kNothingRead;
  // Checked before copying, so a result that is too large leaves out and outLen untouched.
  if (data.size() > room) return kBufferTooSmall;
  std::memcpy(out, data.data(), data.size());
  outLen = static_cast<int>(data.size());
  return kOk;
}

}  // namespace

int pkcs7Encrypt(int cipherAlg, const unsigned char* input, int inputLen, const char* recipients,
                 unsigned char* out, size_t room, int& outLen) {
  if (!libraryStarted()) return kNotStarted;
  Pkcs7Ptr p7(PKCS7_new());
  X509StackPtr certs(sk_X509_new_null());
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!p7 || !certs || !pem) return kNoMemory;
  if (!input || inputLen <= 0) return kDataEmpty;
  const EVP_CIPHER* cipher = pkcs7Cipher(cipherAlg);
  if (!cipher) return kBadCipher;
  if (!recipients || !recipients[0]) return kPkiCertLoad;
  std::string list(recipients);
  // Without ";;" the whole text is taken as one certificate.
  std::vector<std::string> items =
      list.find(";;") != std::string::npos ? tokenize(list, ";;") : std::vector<std::string>{list};
  for (const std::string& item : items) {
    // An empty item ends the list: a trailing ";;" is harmless, but certificates after an empty
    // item are not read.
    if (item.empty()) break;
    PKI_X509Ptr x;
    int rc = recipientCert(item.c_str(), x);
    if (rc != kOk) return rc;
    // The push stores the pointer without taking a reference. Ownership is therefore given up only
    // after it succeeds; on failure x still frees the certificate.
    if (!sk_X509_push(certs.get(), x.get())) return kBadRecipients;
    x.release();
  }
  // A list that names nobody (it starts with ";;") would give an envelope no one can open.
  if (sk_X509_num(certs.get()) == 0) return kBadRecipients;
  // The type comes first because setting the cipher and adding recipients both depend on it.
  if (PKCS7_set_type(p7.get(), NID_pkcs7_enveloped) != 1) return kPkcs7SetTypeFailed;
  if (PKCS7_set_cipher(p7.get(), cipher) != 1) return kPkcs7SetCipherFailed;
  for (int i = 0; i < sk_X509_num(certs.get()); ++i)
    if (!PKCS7_add_recipient(p7.get(), sk_X509_value(certs.get(), i))) return kPkcs7AddCertificateFailed;
  // This creates the content key and encrypts it for the recipients present, so they must all have
  // been added by now.
  BioPtr data(PKCS7_dataInit(p7.get(), nullptr));
  if (!data) return kPkcs7CryptInitFailed;
  if (BIO_write(data.get(), input, inputLen) != inputLen) return kBioWriteFailed;
  // The flush makes the cipher BIO emit its final block; dataFinal then moves the finished
  // ciphertext into p7. Swapping the two would lose the end of the data.
  if (BIO_flush(data.get()) != 1) return kBioFlushFailed;
  if (PKCS7_dataFinal(p7.get(), data.get()) != 1) return kPkcs7CryptFinalFailed;
  if (PEM_write_bio_PKCS7(pem.get(), p7.get()) != 1) return kPkcs7PemWriteFailed;
  if (BIO_flush(pem.get()) != 1) return kBioFlushFailed;
  // The whole text or nothing: a cut envelope cannot be opened.
  char* text = nullptr;
  // The pointer refers to memory owned by pem and has no terminating zero. None is added to out
  // either, so the caller must go by outLen.
  long textLen = BIO_get_mem_data(pem.get(), &text);
  if (textLen <= 0 || !text) return kNothingRead;
  if (static_cast<unsigned long>(textLen) > room) return kBufferTooSmall;
  std::memcpy(out, text, static_cast<size_t>(textLen));
  outLen = static_cast<int>(textLen);
  logOperationSuccess("pkcs7Encrypt", "pkcs7Encrypt has been run successfully.", __LINE__);
  return kOk;
}

int pkcs7Decrypt(int slot, const char* pin, const char* keyId, const char* certificate, const char* input,
                 unsigned char* out, size_t room, int& outLen) {
  if (!libraryStarted()) return kNotStarted;
  if (!state().engine.loaded) return kEngineNotLoaded;
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  if (!certificate) return kPkiInvalidInput;
  PKI_X509Ptr x;
  int rc = recipientCert(certificate, x);
  if (rc != kOk) return rc;
  if (!input || !input[0]) return kDataEmpty;
  PKI_EvpKeyPtr key;
  // A failure in here releases the engine, and later calls get kEngineNotLoaded until it is loaded
  // again. The argument checks above come first, so bad arguments do not cost the engine.
  rc = getEVPPKey(slot, pin, keyId, key);
  if (rc != kOk) return rc;
  BioPtr in(BIO_new(BIO_s_mem()));
  if (!in) return kNoMemory;
  if (BIO_puts(in.get(), input) <= 0) return kBioWriteFailed;
  // Makes an exhausted memory BIO report end of file instead of asking for a retry.
  BIO_set_mem_eof_return(in.get(), 0);
  Pkcs7Ptr p7(PEM_read_bio_PKCS7(in.get(), nullptr, nullptr, nullptr));
  if (!p7) return kPkcs7PemReadFailed;
  if (OBJ_obj2nid(p7->type) != NID_pkcs7_enveloped) return kNotEnvelopedData;
  if (X509_check_private_key(x.get(), key.get()) != 1) return kCertificateKeyMismatch;
  // The certificate selects the matching recipient entry. Content is decrypted as the BIO is read,
  // from data held in p7, so p7 must outlive it; declaring it earlier ensures that.
  BioPtr content(PKCS7_dataDecode(p7.get(), key.get(), nullptr, x.get()));
  if (!content) return kPkcs7CryptFinalFailed;
  // Content is shorter than its base64 PEM text, so this limit does not cut it: 4000 characters of
  // input allow 504000 bytes. The effective bound is room.
  rc = drainBio(content.get(), std::strlen(input) + 500000, out, room, outLen);
  if (rc != kOk) return rc;
  logOperationSuccess("pkcs7Decrypt", "pkcs7Decrypt has been run successfully.", __LINE__);
  return kOk;
}

}  // namespace kmtvxe
