// RSA, symmetric and PKCS#7 envelope operations behind doCrypt.
#define OPENSSL_API_COMPAT 0x10100000L
#include "apiwrapper_crypt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apiwrapper.h"
#include "apiwrapper_certs.h"
#include "apiwrapper_sign.h"
#include "configlog.h"
#include "frame.h"
#include "pki/buf.h"
#include "pki/certificate.h"
#include "pki/rsa.h"
#include "pki/subject.h"
#include "resultcodes.h"

namespace kmtvxe {
namespace {

// Encrypts and decrypts along four paths: RSA on the token, RSA in software, symmetric decryption
// on the token, and PKCS#7 envelopes. Token paths take the current login session, build a
// mechanism from the caller's settings and share one decrypt routine; software RSA does its own
// OAEP encoding before calling OpenSSL. Ciphertext leaves as Base64 or PEM and comes back in as
// text. Each operation checks its state and inputs first, returns 0 or a numeric code, and sets
// the output length only once the result fits the caller's room.
template <typename T, void (*F)(T*)>
struct Deleter {
  // The free function is part of the type, so these pointers need no deleter argument when
  // constructed, unlike X509Ptr, which must be given X509_free.
  void operator()(T* p) const { F(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using RsaPtr = std::unique_ptr<RSA, Deleter<RSA, RSA_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
// Frees the certificates along with the stack, so a pushed certificate must no longer have another
// owner.
void freeX509Stack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeX509Stack>>;

// A success record of an inner operation under its own name.
void writeOperationLog(const char* name, const char* message) {
  LogEntry e;
  e.name = name;
  e.pid = currentPid();
  e.tid = currentTid();
  e.message = std::string(message) + " 0";
  e.code = "0";
  writeLogEntry(e);
}

int decodeBase64Text(const char* text, PKI_Buf& der) {
  PKI_Buf in;
  // Null text is handled as empty text, so the conversion step decides how to report it.
  int e = in.init(text ? text : "");
  if (e != 0) {
    logErrorCode("PKI_Buf.init", e);
    return 1021;
  }
  e = PKI_Convert::pem2Der(&in, &der);
  if (e != 0) {
    logErrorCode("PKI_Convert.pem2Der", e);
    return kPkiBase64;
  }
  return 0;
}

// A recipient certificate as an X509 object: 1021, 1120, 1006 or 1005.
int recipientCert(const char* text, X509Ptr& out) {
  PKI_Certificate cert;
  int rc = loadCertText(text, cert);
  if (rc != 0) return rc;
  X509* raw = nullptr;
  int e = cert.getCert(&raw);
  if (e != 0 || !raw) {
    logErrorCode("PKI_Certificate.getCert", e != 0 ? e : 1);
    return 1005;
  }
  out.reset(raw);
  return 0;
}

// This numbering is separate from that of symmetricMechanism: 3 is DES-OFB here but triple-DES ECB
// there, and 7 is AES-128-ECB here but AES-CBC there. A cipher number must not be passed from one
// to the other.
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
    // The last read shrinks to what the limit leaves: a limit of 10000 is read as 4096, 4096 and
    // 1808 bytes.
    int want = static_cast<int>(std::min(sizeof chunk, limit - data.size()));
    int got = BIO_read(bio, chunk, want);
    if (got <= 0) break;
    data.append(chunk, static_cast<size_t>(got));
  }
  if (data.empty()) return 649;
  // Data is collected in full before this check, so out stays untouched when the room is too
  // small.
  if (data.size() > room) return kBufferTooSmall;
  std::memcpy(out, data.data(), data.size());
  outLen = static_cast<int>(data.size());
  return 0;
}

// The text after the last ':' of OpenSSL's earliest queued error.
std::string opensslReason() {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  std::string s(buf);
  // An error text ending in "rsa routines::data too large for modulus" yields "data too large for
  // modulus"; text without a colon is returned whole.
  size_t at = s.rfind(':');
  return at == std::string::npos ? s : s.substr(at + 1);
}

// Decrypts on the token into the caller's room. The operation is always run to its end in a buffer
// of the size the token asks for: a short caller buffer must not leave it active on the session.
int decryptInto(CK_SESSION_HANDLE session, CK_MECHANISM& mech, CK_OBJECT_HANDLE key, const PKI_Buf& in,
                unsigned char* out, size_t room, int& outLen) {
  if (!fl()) return kNoFunctionList;
  CK_RV rv = fl()->C_DecryptInit(session, &mech, key);
  if (rv != CKR_OK) return static_cast<int>(rv);
  CK_ULONG n = 0;
  // With a null output pointer the token reports only the size and keeps the operation active.
  // That size may be larger than the plaintext, so the length from the second call is the one that
  // counts.
  rv = fl()->C_Decrypt(session, in.start, static_cast<CK_ULONG>(in.len), nullptr, &n);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // At least one byte is allocated because data() of an empty vector may be null, which would turn
  // the second call into another size query and leave the operation active.
  std::vector<unsigned char> plain(n ? n : 1);
  n = plain.size();
  rv = fl()->C_Decrypt(session, in.start, static_cast<CK_ULONG>(in.len), plain.data(), &n);
  if (rv != CKR_OK) return static_cast<int>(rv);
  if (n > room) return static_cast<int>(CKR_BUFFER_TOO_SMALL);
  if (n) std::memcpy(out, plain.data(), n);
  outLen = static_cast<int>(n);
  return 0;
}

}  // namespace

CryptMechSettings& cryptMechSettings() {
  static CryptMechSettings s;
  return s;
}

int putBase64(const unsigned char* bytes, size_t n, unsigned char* out, size_t room, int& outLen) {
  PKI_Buf bin, text;
  int e = bin.allocate(static_cast<int>(n));
  if (e != 0) {
    logErrorCode("PKI_Buf.allocate", e);
    return kNoMemory;
  }
  if (n) std::memcpy(bin.start, bytes, n);
  e = PKI_Convert::der2Pem(&bin, &text, false);
  if (e != 0) {
    logErrorCode("PKI_Convert.der2Pem", e);
    return kPkiBase64;
  }
  // The room is compared with the encoded length, not the binary one: 256 bytes become 344 Base64
  // characters. No terminator is added, so callers must rely on outLen.
  if (static_cast<size_t>(text.len) > room) return kBufferTooSmall;
  std::memcpy(out, text.start, static_cast<size_t>(text.len));
  outLen = text.len;
  return 0;
}

// Builds a zero byte, a masked seed of hLen bytes and a masked data block of dbLen bytes. The data
// block holds the label hash, zeros, a 01 byte and the message at its very end. With k = 256 and
// SHA-256, hLen is 32, emLen 255 and dbLen 223, so the longest message is 255 - 64 - 1 = 190
// bytes. The caller must supply a block of at least k bytes.
int addOaepPadding(const EVP_MD* mgfMd, int k, unsigned char* block, const unsigned char* msg, int msgLen,
                   const unsigned char* label, int labelLen, const EVP_MD* md) {
  if (!md) md = EVP_sha1();
  if (!mgfMd) mgfMd = md;
  const int hLen = EVP_MD_get_size(md);
  const int emLen = k - 1;
  // Must come before any write, since the lengths computed below go negative for a message that is
  // too long.
  if (msgLen > emLen - 2 * hLen - 1) return 683;
  if (emLen < 2 * hLen + 1) return 684;
  // The leading zero keeps the encoded number below the modulus, which RSA without padding
  // requires.
  block[0] = 0;
  unsigned char* seed = block + 1;
  unsigned char* db = block + 1 + hLen;
  const int dbLen = emLen - hLen;
  if (EVP_Digest(label, static_cast<size_t>(labelLen), db, nullptr, md, nullptr) != 1) return 685;
  // In the 223-byte example, a 20-byte message leaves 170 zeros, puts the 01 byte at db[202] and
  // the message at db[203] to db[222]. Decoding finds the start of the message by that 01 byte.
  std::memset(db + hLen, 0, static_cast<size_t>(dbLen - msgLen - 1 - hLen));
  db[dbLen - msgLen - 1] = 0x01;
  if (msgLen > 0) std::memcpy(db + dbLen - msgLen, msg, static_cast<size_t>(msgLen));
  // A fresh random seed makes equal messages encrypt to different ciphertexts.
  if (RAND_bytes(seed, hLen) != 1) return 685;
  std::vector<unsigned char> mask(static_cast<size_t>(dbLen));
  // The order matters: the data block is masked from the clear seed, then the seed from the masked
  // data block. A decoder undoes this in reverse, recovering the seed first.
  if (PKCS1_MGF1(mask.data(), dbLen, seed, hLen, mgfMd) != 0) return 687;
  for (int i = 0; i < dbLen; ++i) db[i] ^= mask[static_cast<size_t>(i)];
  // The mask buffer can be reused because the length checks guarantee that dbLen is greater than
  // hLen.
  if (PKCS1_MGF1(mask.data(), hLen, db, dbLen, mgfMd) != 0) return 687;
  for (int i = 0; i < hLen; ++i) seed[i] ^= mask[static_cast<size_t>(i)];
  return 0;
}

int pkcs1Crypt(const CryptMechSettings& s, int op, const char* keyId, const unsigned char* input,
               int inputLen, unsigned char* out, size_t room, int& outLen) {
  if (!libraryStarted()) return kNotStarted;
  if (!state().binding.moduleBound) return kNotBound;
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  // Encryption and decryption are enabled by separate flags, so settings made for one direction
  // are refused with 651 for the other.
  if (op == 0 ? !s.encryptSet : !s.decryptSet) return 651;
  PKI_Buf id;
  int e = id.initHex(keyId ? keyId : "");
  if (e != 0) {
    logErrorCode("PKI_Certificate.initHex", e);
    return 1022;
  }
  if (!out) return kNullOutput;
  CK_OBJECT_HANDLE key = 0;
  // Op 0 looks for the public key and every other value for the private key under the same ID.
  int rc = findObjectById(op == 0 ? kPublicKey : kPrivateKey, id, session, key);
  if (rc != 0) return rc;
  CK_MECHANISM mech{};
  CK_RSA_PKCS_OAEP_PARAMS oaep{};
  // Declared outside the switch because the mechanism keeps raw pointers to both this vector and
  // oaep, which must stay alive until the token call returns.
  std::vector<unsigned char> source;
  switch (s.cryptMech) {
    case 0:
      mech.mechanism = CKM_RSA_X_509;
      break;
    case 1:
      mech.mechanism = CKM_RSA_PKCS;
      break;
    case 2: {
      static const CK_MECHANISM_TYPE hashes[] = {CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512};
      static const CK_RSA_PKCS_MGF_TYPE mgfs[] = {CKG_MGF1_SHA1, CKG_MGF1_SHA256, CKG_MGF1_SHA384,
                                                  CKG_MGF1_SHA512};
      // Valid values 2 to 5 map to table indexes 0 to 3, so 3 selects SHA-256. The defaults that
      // software OAEP accepts for 0 and 1 are refused here.
      if (s.mechParams[0] < 2 || s.mechParams[0] > 5) return 546;
      if (s.mechParams[1] < 2 || s.mechParams[1] > 5) return 554;
      oaep.hashAlg = hashes[s.mechParams[0] - 2];
      oaep.mgf = mgfs[s.mechParams[1] - 2];
      oaep.source = CKZ_DATA_SPECIFIED;
      // Clamped to the size of mechBytes: -1 becomes 0 and 200 becomes 128. A zero length leaves
      // the source pointer null.
      size_t n = static_cast<size_t>(std::max(0, std::min(s.mechParams[2], 128)));
      if (n) {
        source.assign(s.mechBytes, s.mechBytes + n);
        oaep.pSourceData = source.data();
      }
      oaep.ulSourceDataLen = n;
      mech.mechanism = CKM_RSA_PKCS_OAEP;
      mech.pParameter = &oaep;
      mech.ulParameterLen = sizeof oaep;
      break;
    }
    default:
      return 652;
  }
  if (op == 0) {
    std::vector<unsigned char> cipher(4096);
    // Passes the buffer's capacity in and takes the ciphertext length back.
    CK_ULONG n = cipher.size();
    rc = tokenEncrypt(session, mech, key, input, static_cast<CK_ULONG>(std::max(inputLen, 0)), cipher.data(),
                      n);
    if (rc != 0) return rc;
    if (n > cipher.size()) return kBufferTooSmall;
    rc = putBase64(cipher.data(), n, out, room, outLen);
    if (rc != 0) return rc;
    writeOperationLog("pkcs1Crypt", s.cryptMech == 0 ? "RAW encryption has been run successfully."
                                                     : "PKCS #1 encryption has been run successfully.");
    return 0;
  }
  PKI_Buf der;
  // Decryption reads input as zero-terminated text and ignores inputLen.
  rc = decodeBase64Text(reinterpret_cast<const char*>(input), der);
  if (rc != 0) return rc;
  rc = decryptInto(session, mech, key, der, out, room, outLen);
  if (rc != 0) return rc;
  writeOperationLog("pkcs1Crypt", s.cryptMech == 0 ? "RAW decryption has been run successfully."
                                                   : "PKCS #1 decryption has been run successfully.");
  return 0;
}

bool symmetricMechanism(int cipherAlg, CK_MECHANISM_TYPE& type) {
  static const CK_MECHANISM_TYPE table[] = {CKM_DES_ECB,  CKM_DES_CBC,  CKM_DES_CBC_PAD,
                                            CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD,
                                            CKM_AES_ECB,  CKM_AES_CBC,  CKM_AES_CBC_PAD};
  // Guards the table index; on false, type keeps its earlier value.
  if (cipherAlg < 0 || cipherAlg > 8) return false;
  type = table[cipherAlg];
  return true;
}

// The key comes as a ready handle, so unlike pkcs1Crypt there is no lookup by ID. The handle must
// be usable in the current login session, which is the one the decryption runs on.
int symmetricDecrypt(const CryptMechSettings& s, CK_OBJECT_HANDLE key, const char* input, unsigned char* out,
                     size_t room, int& outLen) {
  if (!libraryStarted()) return kNotStarted;
  if (!state().binding.moduleBound) return kNotBound;
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  PKI_Buf der;
  int rc = decodeBase64Text(input, der);
  if (rc != 0) return rc;
  // The mechanism needs a writable pointer while the settings are const, so the IV is copied. Its
  // length is clamped to the 128 bytes of mechBytes.
  std::vector<unsigned char> iv(s.mechBytes, s.mechBytes + std::max(0, std::min(s.mechParams[0], 128)));
  CK_MECHANISM mech{};
  if (!symmetricMechanism(s.cipherAlg, mech.mechanism)) return 624;
  // A zero length passes no parameter at all, as the ECB mechanisms expect.
  mech.pParameter = iv.empty() ? nullptr : iv.data();
  mech.ulParameterLen = iv.size();
  rc = decryptInto(session, mech, key, der, out, room, outLen);
  if (rc != 0) return rc;
  writeOperationLog("symmetricDecrypt", "decrypt has been run successfully.");
  return 0;
}

// Encrypts the content once under a generated key, which is itself encrypted for each recipient,
// so any one of them can open the envelope. Everything is assembled in memory and copied to out
// last; a recipient that cannot be loaded fails the whole call.
int pkcs7Encrypt(int cipherAlg, const unsigned char* input, int inputLen, const char* recipients,
                 unsigned char* out, size_t room, int& outLen) {
  if (!libraryStarted()) return kNotStarted;
  Pkcs7Ptr p7(PKCS7_new());
  X509StackPtr certs(sk_X509_new_null());
  BioPtr pem(BIO_new(BIO_s_mem()));
  if (!p7 || !certs || !pem) return kNoMemory;
  if (!input || inputLen <= 0) return 518;
  const EVP_CIPHER* cipher = pkcs7Cipher(cipherAlg);
  if (!cipher) return 624;
  if (!recipients || !recipients[0]) return kPkiCertLoad;
  std::string list(recipients);
  std::vector<std::string> items =
      list.find(";;") != std::string::npos ? tokenize(list, ";;") : std::vector<std::string>{list};
  for (const std::string& item : items) {
    // An empty item ends the list, and items after it are not loaded.
    if (item.empty()) break;
    X509Ptr x(nullptr, X509_free);
    int rc = recipientCert(item.c_str(), x);
    if (rc != 0) return rc;
    if (!sk_X509_push(certs.get(), x.get())) return 660;
    // The stack owns the certificate only once the push has succeeded; until then x still frees it
    // on the error return.
    x.release();
  }
  // A list that names nobody (it starts with ";;") would give an envelope no one can open.
  if (sk_X509_num(certs.get()) == 0) return 660;
  // The type has to be set first, because the cipher and the recipients are stored in the
  // structure that it creates.
  if (PKCS7_set_type(p7.get(), NID_pkcs7_enveloped) != 1) return 575;
  if (PKCS7_set_cipher(p7.get(), cipher) != 1) return 661;
  for (int i = 0; i < sk_X509_num(certs.get()); ++i)
    if (!PKCS7_add_recipient(p7.get(), sk_X509_value(certs.get(), i))) return 569;
  // Generates the content key and encrypts it for the recipients, so the cipher and all recipients
  // must already be in place. The result is a chain of BIOs, which BioPtr frees as a whole.
  BioPtr data(PKCS7_dataInit(p7.get(), nullptr));
  if (!data) return 625;
  if (BIO_write(data.get(), input, inputLen) != inputLen) return 662;
  // The flush pushes the last padded block through the cipher. It must come before
  // PKCS7_dataFinal, which moves the collected ciphertext into the envelope.
  if (BIO_flush(data.get()) != 1) return 663;
  if (PKCS7_dataFinal(p7.get(), data.get()) != 1) return 626;
  if (PEM_write_bio_PKCS7(pem.get(), p7.get()) != 1) return 664;
  if (BIO_flush(pem.get()) != 1) return 663;
  // The whole text or nothing: a cut envelope cannot be opened.
  char* text = nullptr;
  long textLen = BIO_get_mem_data(pem.get(), &text);
  if (textLen <= 0 || !text) return 649;
  if (static_cast<unsigned long>(textLen) > room) return kBufferTooSmall;
  std::memcpy(out, text, static_cast<size_t>(textLen));
  outLen = static_cast<int>(textLen);
  writeOperationLog("pkcs7Encrypt", "pkcs7Encrypt has been run successfully.");
  return 0;
}

// Takes the certificate from the caller and the private key from the engine, then uses the pair to
// open the envelope. A login on the current slot is required as well, although its session handle
// is not used further.
int pkcs7Decrypt(int slot, const char* pin, const char* keyId, const char* certificate, const char* input,
                 unsigned char* out, size_t room, int& outLen) {
  if (!libraryStarted()) return kNotStarted;
  if (!state().engine.loaded) return 627;
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  if (!certificate) return 1021;
  X509Ptr x(nullptr, X509_free);
  int rc = recipientCert(certificate, x);
  if (rc != 0) return rc;
  if (!input || !input[0]) return 518;
  EVP_PKEY* rawKey = nullptr;
  int st = 0;
  getEVPPKey(slot, pin, keyId, &rawKey, &st);
  if (st != 0) return st;
  // From here on the key is freed on every return path.
  PkeyPtr key(rawKey);
  if (!key) return kNoMemory;
  BioPtr in(BIO_new(BIO_s_mem()));
  if (!in) return kNoMemory;
  if (BIO_puts(in.get(), input) <= 0) return 662;
  // Makes an exhausted memory BIO report end of file instead of asking for a retry, so the PEM
  // reader stops cleanly on incomplete text.
  BIO_set_mem_eof_return(in.get(), 0);
  Pkcs7Ptr p7(PEM_read_bio_PKCS7(in.get(), nullptr, nullptr, nullptr));
  if (!p7) return 665;
  // PKCS7_dataDecode also accepts other PKCS#7 types such as signed data, so the type is settled
  // before it is called.
  if (OBJ_obj2nid(p7->type) != NID_pkcs7_enveloped) return 667;
  // Catches a certificate and key that do not belong together and gives them their own code,
  // before any decryption is tried.
  if (X509_check_private_key(x.get(), key.get()) != 1) return 567;
  // The certificate picks the matching recipient entry by issuer and serial number. The content is
  // decrypted only as it is read from the returned chain.
  BioPtr content(PKCS7_dataDecode(p7.get(), key.get(), nullptr, x.get()));
  if (!content) return 626;
  // Base64 is longer than the bytes it encodes, so the input length plus the margin exceeds the
  // content while still bounding memory use.
  rc = drainBio(content.get(), std::strlen(input) + 500000, out, room, outLen);
  if (rc != 0) return rc;
  writeOperationLog("pkcs7Decrypt", "pkcs7Decrypt has been run successfully.");
  return 0;
}

int softwareRsaEncrypt(const CryptMechSettings& s, const char* keyText, const PKI_Certificate* cert,
                       const unsigned char* block, int inputLen, unsigned char* out, size_t room,
                       int& outLen) {
  std::unique_ptr<PKI_RSAAgent> agent;
  if (cert) {
    PKI_RSAAgent* raw = nullptr;
    int e = cert->getPubKey(&raw);
    agent.reset(raw);
    if (e != 0 || !raw) {
      logErrorCode("PKI_Certificate.getPubKey", e != 0 ? e : 1);
      return 1000;
    }
  } else {
    PKI_Buf text;
    int e = text.init(keyText ? keyText : "");
    if (e != 0) {
      logErrorCode("PKI_Buf.init", e);
      return 1021;
    }
    agent.reset(new PKI_RSAAgent);
    e = agent->load(&text, PKI_KEY_PUBLIC, nullptr);
    if (e != 0) {
      logErrorCode("PKI_RSAAgent.load", e);
      return kPkiKeyLoad;
    }
  }
  int k = 0;
  int e = agent->getKeyLen(&k);
  // The 4096 limit matches the buffers below, which must hold k bytes of encoded input and of
  // ciphertext.
  if (e != 0 || k <= 0 || k > 4096) {
    logErrorCode("PKI_RSAAgent.getKeyLen", e != 0 ? e : 1);
    return 1103;
  }
  RSA* rawRsa = nullptr;
  e = agent->getKey(&rawRsa);
  // Owned before the check, so the key is released on the error return too.
  RsaPtr rsa(rawRsa);
  if (e != 0 || !rsa) {
    logErrorCode("PKI_RSAAgent.getKey", e != 0 ? e : 1);
    return 1103;
  }
  std::vector<unsigned char> cipher(4096, 0);
  std::vector<unsigned char> encoded;
  const unsigned char* from = block;
  int fromLen = inputLen;
  int padding = RSA_PKCS1_PADDING;
  int failure = 680;
  if (s.cryptMech == 2) {
    const int dg = s.mechParams[0], mg = s.mechParams[1];
    if (dg < 0 || dg > 5 || mg < 0 || mg > 5) return 546;
    // Values below 2 leave the digest null and let addOaepPadding choose: digests 0 and 0 give
    // SHA-1 for both, while 3 and 0 give SHA-256 for both.
    const EVP_MD* md = dg >= 2 ? hashAlgDigest(dg) : nullptr;
    const EVP_MD* mgfMd = mg >= 2 ? hashAlgDigest(mg) : nullptr;
    encoded.assign(4096, 0);
    int rc = addOaepPadding(mgfMd, k, encoded.data(), block, inputLen, s.mechBytes,
                            std::max(0, std::min(s.mechParams[2], 128)), md);
    if (rc != 0) return rc;
    from = encoded.data();
    fromLen = k;
    // The block is already encoded, so OpenSSL must not pad it again.
    padding = RSA_NO_PADDING;
    failure = 681;
  } else if (s.cryptFormat == 0) {
    // Raw RSA takes exactly k bytes: the input buffer holds at least 4096, zero beyond the data.
    fromLen = k;
    padding = RSA_NO_PADDING;
    failure = 682;
  }
  // opensslReason takes the earliest queued error, so leftovers from previous calls would
  // otherwise be reported as the cause of this failure.
  ERR_clear_error();
  // With PKCS#1 v1.5 padding the input may be at most k - 11 bytes, 245 for a 256-byte modulus;
  // longer input fails here and returns 680.
  int n = RSA_public_encrypt(fromLen, from, cipher.data(), rsa.get(), padding);
  if (n < 0) {
    setCryptFailureDetail(opensslReason());
    return failure;
  }
  return putBase64(cipher.data(), static_cast<size_t>(n), out, room, outLen);
}

}  // namespace kmtvxe
