/*
 * Runs one encryption or decryption as the stored settings direct. cryptPreconditions is the
 * opening check; runCrypt then copies the settings and cryptWith prepares the input and picks a
 * path: symmetric on the token, RSA by certificate text in software or by key id on the token, or
 * a PKCS#7 envelope. Token decryptions meet in decryptInto, and ciphertext from the token leaves
 * as Base64 through putBase64. The live settings and the login session are shared state under the
 * caller's lock, which the PKCS#7 path lets go for its long steps.
 */
#include "ops/crypt.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "frame/call.h"
#include "frame/log.h"
#include "frame/result_codes.h"
#include "kmtvxe/kmtvxe.h"
#include "ops/certificates.h"
#include "ops/codec.h"
#include "ops/crypt_output.h"
#include "ops/envelope.h"
#include "ops/hash_alg.h"
#include "ops/objects.h"
#include "ops/slots.h"
#include "ops/software_rsa.h"
#include "ops/state.h"
#include "pki/buf.h"
#include "pki/subject.h"

namespace kmtvxe {
namespace {

// Decrypts on the token into the caller's room. The operation is always run to its end in a buffer
// of the size the token asks for: a short caller buffer must not leave it active on the session.
int decryptInto(CK_SESSION_HANDLE session, CK_MECHANISM& mech, CK_OBJECT_HANDLE key, const PKI_Buf& in,
                unsigned char* out, size_t room, int& outLen) {
  if (!fl()) return kNoFunctionList;
  CK_RV rv = fl()->C_DecryptInit(session, &mech, key);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // With a null output C_Decrypt only reports the length needed, and the operation stays active
  // for the second call.
  CK_ULONG n = 0;
  rv = fl()->C_Decrypt(session, in.start, static_cast<CK_ULONG>(in.len), nullptr, &n);
  if (rv != CKR_OK) return static_cast<int>(rv);
  // At least one byte is allocated so that plain.data() is not null. A null pointer would turn the
  // second call into another length query and leave the operation active.
  std::vector<unsigned char> plain(n ? n : 1);
  // On entry n is the room in plain, on return the true length. That can be less than the first
  // answer, for instance once padding has been removed, so the caller's room is compared with the
  // second value.
  n = plain.size();
  rv = fl()->C_Decrypt(session, in.start, static_cast<CK_ULONG>(in.len), plain.data(), &n);
  if (rv != CKR_OK) return static_cast<int>(rv);
  if (n > room) return static_cast<int>(CKR_BUFFER_TOO_SMALL);
  if (n) std::memcpy(out, plain.data(), n);
  outLen = static_cast<int>(n);
  return kOk;
}

// The folder of the host program's executable, with its separator.
std::string hostProgramFolder() {
  char path[401] = {0};
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  // readlink writes no terminator, so the length comes from its return value.
  std::string p(path, static_cast<size_t>(n));
  size_t at = p.rfind('/');
  // The separator is kept: "/opt/app/host" gives "/opt/app/".
  return at == std::string::npos ? std::string() : p.substr(0, at + 1);
}

// The engine for a PKCS#7 decryption: from the host program's folder, else from the system folder.
// initENG takes the lock itself; the caller's hold is let go around it.
int loadEngineForDecryption(ApiLock& lock) {
  ApiUnlockScope unlocked(lock);
  int st = 0;
  std::string folder = hostProgramFolder();
  initENG(folder.c_str(), &st);
  if (st == kOk) return kOk;
  // st is overwritten here, so when both attempts fail the caller gets the code of the second.
  initENG("", &st);
  return st;
}

// The bytes to encrypt: type 0 the bytes, 3 Base64, 4 hex. Raw RSA reads a whole modulus-sized block
// from them, zero beyond the data.
int prepareEncryptionInput(const CryptMechSettings& s, const CryptRequest& r,
                           std::vector<unsigned char>& data, int& inputLen) {
  // Only type 0 uses the caller's inputLen. For Base64 and hex the length comes from the decoded
  // bytes.
  if (r.inputType == 0) {
    if (r.inputLen <= 0) return kDataEmpty;
    data.assign(r.input, r.input + r.inputLen);
  } else if (r.inputType == 3) {
    data = isBase64(reinterpret_cast<const char*>(r.input));
    if (data.empty()) return kNotBase64;
  } else if (r.inputType == 4) {
    PKI_Buf hex;
    int e = hex.initHex(reinterpret_cast<const char*>(r.input));
    if (e != 0 || hex.len <= 0) {
      logErrorCode("PKI_Certificate.initHex", e != 0 ? e : 1);
      return kPkiInvalidInput;
    }
    data.assign(hex.start, hex.start + hex.len);
  } else {
    return kPkiInvalidInput;
  }
  // Taken before the zero fill below, so it stays the count of real bytes: 20 bytes of input give
  // inputLen 20 while data grows to 4096. Code that needs the true length must use inputLen, not
  // data.size().
  inputLen = static_cast<int>(data.size());
  const bool rsaFormat = s.cryptType == 1 && (s.cryptFormat == 0 || s.cryptFormat == 1);
  if (rsaFormat && data.size() < 4096) data.resize(4096, 0);
  return kOk;
}

// A decryption's plaintext (n bytes in out) also as Base64 in outBase64.
int alsoAsBase64(const CryptRequest& r, int n, size_t roomBase64) {
  return putBase64(r.out, static_cast<size_t>(n), r.outBase64, roomBase64, *r.outBase64Len);
}

// Session, cipher and key handle are checked here for both directions. Decryption then goes to
// symmetricDecrypt, which reads the Base64 input itself; encryption is done here from the prepared
// data.
int symmetricPath(const CryptMechSettings& s, const CryptRequest& r, const std::vector<unsigned char>& data,
                  int inputLen, size_t room) {
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  CK_MECHANISM mech{};
  if (!symmetricMechanism(s.cipherAlg, mech.mechanism)) return kBadCipher;
  if (r.keyHandle == 0) return kKeyHandleInvalid;
  if (r.operation == 1) {
    // A local length keeps *r.outLen at the caller's value if the decryption fails.
    int n = 0;
    int rc = symmetricDecrypt(s, r.keyHandle, reinterpret_cast<const char*>(r.input), r.out, room, n);
    if (rc != kOk) return rc;
    *r.outLen = n;
    // Base64 takes four characters for every three bytes begun, so 16 plaintext bytes need 24
    // characters, within the 32 allowed for a room of 16.
    return alsoAsBase64(r, n, 2 * room);
  }
  // The stored length is held to 0 to 128 before it is used as a pointer offset. ECB ciphers are
  // stored with length 0, which leaves iv empty and the mechanism without a parameter.
  std::vector<unsigned char> iv(s.mechBytes, s.mechBytes + std::max(0, std::min(s.mechParams[0], 128)));
  mech.pParameter = iv.empty() ? nullptr : iv.data();
  mech.ulParameterLen = iv.size();
  // The extra 256 bytes leave room for padding: with AES CBC_PAD, 16 bytes of input become 32.
  std::vector<unsigned char> cipher(static_cast<size_t>(inputLen) + 256, 0);
  CK_ULONG n = cipher.size();
  int rc = tokenEncrypt(session, mech, r.keyHandle, data.data(), static_cast<CK_ULONG>(inputLen),
                        cipher.data(), n);
  if (rc != kOk) return rc;
  // putBase64 reads n bytes from cipher, so a length beyond the buffer has to stop here.
  if (n > cipher.size()) return kBufferTooSmall;
  return putBase64(cipher.data(), n, r.out, room, *r.outLen);
}

// Certificate text sends an encryption to software RSA, and keyId is then not needed. Without that
// text, and for every decryption, the key is looked up on the token by keyId.
int rsaPath(const CryptMechSettings& s, const CryptRequest& r, const std::vector<unsigned char>& data,
            int inputLen, size_t room) {
  const bool haveText = r.certificates && r.certificates[0];
  PKI_Certificate cert;
  bool isCert = false;
  if (haveText) {
    int rc = loadCertificateText(r.certificates, cert);
    // Only these two codes end the call. After any other load failure isCert stays false, and
    // softwareRsaEncrypt gets the text with a null certificate.
    if (rc == kPkiInvalidInput || rc == kPkiBase64) return rc;
    isCert = rc == kOk;
  }
  if (r.operation == 0 && haveText)
    return softwareRsaEncrypt(s, r.certificates, isCert ? &cert : nullptr, data.data(), inputLen, r.out, room,
                              *r.outLen);
  if (!r.keyId) return kBadKeyId;
  if (r.operation == 0) return pkcs1Crypt(s, 0, r.keyId, data.data(), inputLen, r.out, room, *r.outLen);
  int n = 0;
  // The input length is passed as 0 because pkcs1Crypt does not read it when decrypting; it
  // decodes r.input as text.
  int rc = pkcs1Crypt(s, 1, r.keyId, r.input, 0, r.out, room, n);
  if (rc != kOk) return rc;
  *r.outLen = n;
  return alsoAsBase64(r, n, 2 * room);
}

// Encryption needs the certificates but no token key. Decryption first makes sure that the private
// key can be found in the current session, and only then loads the engine.
int pkcs7Path(const CryptMechSettings& s, const CryptRequest& r, const std::vector<unsigned char>& data,
              int inputLen, size_t room, ApiLock& lock) {
  if (r.operation == 0) {
    int n = 0;
    int rc;
    {
      // Building the envelope touches nothing shared; other exports may run meanwhile.
      ApiUnlockScope unlocked(lock);
      rc = pkcs7Encrypt(s.cipherAlg, data.data(), inputLen, r.certificates, r.out, room, n);
    }
    if (rc == kOk) *r.outLen = n;
    return rc;
  }
  if (!r.keyId) return kKeyIdNotHex;
  PKI_Buf id;
  int e = id.initHex(r.keyId);
  if (e != 0 || id.len <= 0) {
    logErrorCode("PKI_Buf.initHex", e != 0 ? e : 1);
    return kKeyIdNotHex;
  }
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  CK_OBJECT_HANDLE key = 0;
  // The handle only proves that the key is there. pkcs7Decrypt is given the slot, PIN and key id
  // instead.
  int rc = findObjectById(kPrivateKey, id, session, key);
  if (rc != kOk) return rc;
  // The lock is let go inside this call, so another thread may change the login state meanwhile.
  // Neither session nor key is used after it, and code added below should not rely on them.
  rc = loadEngineForDecryption(lock);
  if (rc != kOk) return rc;
  int n = 0;
  rc = pkcs7Decrypt(r.slot, r.pin, r.keyId, r.certificates, reinterpret_cast<const char*>(r.input), r.out,
                    room, n);
  if (rc != kOk) return rc;
  // The Base64 form covers all n bytes, even where the reported length is cut afterwards.
  // Plaintext 41 42 00 43 gives "QUIAQw==" for four bytes, while outLen becomes 2.
  rc = alsoAsBase64(r, n, 2 * room);
  if (rc != kOk) return rc;
  // The length reported stops at the plaintext's first zero byte.
  const void* zero = std::memchr(r.out, 0, static_cast<size_t>(n));
  *r.outLen = zero ? static_cast<int>(static_cast<const unsigned char*>(zero) - r.out) : n;
  return kOk;
}

// The operation on a settled copy of the settings.
int cryptWith(const CryptMechSettings& s, const CryptRequest& r, ApiLock& lock) {
  if (!r.input || !r.input[0]) return kDataEmpty;
  if (!r.out) return kNullOutput;
  if (!r.outLen || *r.outLen < 0) return kNullOutput;
  // alsoAsBase64 uses both pointers without a check of its own, so a decryption must not start
  // without them.
  if (r.operation == 1 && (!r.outBase64 || !r.outBase64Len)) return kNullOutput;
  // The caller's room: outLen on entry; the Base64 form of a plaintext gets twice that.
  const size_t room = static_cast<size_t>(*r.outLen);
  std::vector<unsigned char> data;
  int inputLen = r.inputLen;
  // For a decryption data stays empty, and the paths read r.input directly.
  if (r.operation == 0) {
    int rc = prepareEncryptionInput(s, r, data, inputLen);
    if (rc != kOk) return rc;
  }
  if (s.cryptType == 0) return symmetricPath(s, r, data, inputLen, room);
  if (s.cryptType == 1 && (s.cryptFormat == 0 || s.cryptFormat == 1))
    return rsaPath(s, r, data, inputLen, room);
  if (s.cryptType == 1 && s.cryptFormat == 2) return pkcs7Path(s, r, data, inputLen, room, lock);
  return kBadCryptFormat;
}

}  // namespace

int cryptPreconditions(int operation) {
  if (!libraryStarted()) return kNotStarted;
  if (!state().binding.moduleBound) return kNotBound;
  if (operation != 0 && operation != 1) return kBadOperation;
  const CryptMechSettings& live = cryptMechSettings();
  if (live.cryptType != 0 && live.cryptType != 1) return kBadCryptType;
  // Each direction has its own mark, so settings stored for encryption do not open the way for a
  // decryption.
  if (operation == 0 ? !live.encryptSet : !live.decryptSet) return kCryptMechNotSet;
  return kOk;
}

int runCrypt(const CryptRequest& request, ApiLock& lock) {
  // Work on a copy: another thread's setCryptMech must not change this operation midway.
  const CryptMechSettings settings = cryptMechSettings();
  // The mark is spent under the lock whatever the outcome, an exception included.
  struct SpendMark {
    ApiLock& lock;
    int operation;
    ~SpendMark() {
      lock.acquire();
      // Only the live mark of this direction is cleared. The copy in settings keeps its mark,
      // which pkcs1Crypt checks during the run; the next call in this direction needs its settings
      // stored again.
      CryptMechSettings& live = cryptMechSettings();
      (operation == 0 ? live.encryptSet : live.decryptSet) = false;
    }
  } spend{lock, request.operation};
  return cryptWith(settings, request, lock);
}

int pkcs1Crypt(const CryptMechSettings& s, int op, const char* keyId, const unsigned char* input,
               int inputLen, unsigned char* out, size_t room, int& outLen) {
  if (!libraryStarted()) return kNotStarted;
  if (!state().binding.moduleBound) return kNotBound;
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  if (op == 0 ? !s.encryptSet : !s.decryptSet) return kCryptMechNotSet;
  PKI_Buf id;
  int e = id.initHex(keyId ? keyId : "");
  if (e != 0) {
    logErrorCode("PKI_Certificate.initHex", e);
    return kPkiNotHex;
  }
  if (!out) return kNullOutput;
  CK_OBJECT_HANDLE key = 0;
  // Encryption looks for the public half of the pair, decryption for the private half, both under
  // the same id.
  int rc = findObjectById(op == 0 ? kPublicKey : kPrivateKey, id, session, key);
  if (rc != 0) return rc;
  CK_MECHANISM mech{};
  // oaep and source are declared outside the switch because mech keeps pointers to them until the
  // token call further down.
  CK_RSA_PKCS_OAEP_PARAMS oaep{};
  std::vector<unsigned char> source;
  switch (s.cryptMech) {
    case 0:
      mech.mechanism = CKM_RSA_X_509;
      break;
    case 1:
      mech.mechanism = CKM_RSA_PKCS;
      break;
    case 2: {
      // Both ranges are checked before hashAlgInfo, whose result is dereferenced without a null
      // test.
      if (s.mechParams[0] < 2 || s.mechParams[0] > 5) return kBadHashAlg;
      if (s.mechParams[1] < 2 || s.mechParams[1] > 5) return kBadMgfHash;
      oaep.hashAlg = hashAlgInfo(s.mechParams[0])->digest;
      oaep.mgf = hashAlgInfo(s.mechParams[1])->mgf1;
      oaep.source = CKZ_DATA_SPECIFIED;
      size_t n = static_cast<size_t>(std::max(0, std::min(s.mechParams[2], 128)));
      // With no source bytes pSourceData stays null from the initialisation, and the length is 0.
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
      return kBadCryptMechanism;
  }
  if (op == 0) {
    std::vector<unsigned char> cipher(4096);
    CK_ULONG n = cipher.size();
    // A negative length is raised to 0 before the cast; as an unsigned value, -1 would be
    // enormous.
    rc = tokenEncrypt(session, mech, key, input, static_cast<CK_ULONG>(std::max(inputLen, 0)), cipher.data(),
                      n);
    if (rc != 0) return rc;
    if (n > cipher.size()) return kBufferTooSmall;
    rc = putBase64(cipher.data(), n, out, room, outLen);
    if (rc != 0) return rc;
    logOperationSuccess("pkcs1Crypt",
                        s.cryptMech == 0 ? "RAW encryption has been run successfully."
                                         : "PKCS #1 encryption has been run successfully.",
                        __LINE__);
    return kOk;
  }
  PKI_Buf der;
  rc = base64ToDer(reinterpret_cast<const char*>(input), der);
  if (rc != 0) return rc;
  rc = decryptInto(session, mech, key, der, out, room, outLen);
  if (rc != 0) return rc;
  logOperationSuccess("pkcs1Crypt",
                      s.cryptMech == 0 ? "RAW decryption has been run successfully."
                                       : "PKCS #1 decryption has been run successfully.",
                      __LINE__);
  return kOk;
}

bool symmetricMechanism(int cipherAlg, CK_MECHANISM_TYPE& type) {
  // Three entries for each cipher, in the order ECB, CBC, CBC_PAD: 7 is AES (7 / 3 = 2) in CBC (7
  // % 3 = 1). storeChecked relies on this order when it treats 0, 3 and 6 as needing no IV.
  static const CK_MECHANISM_TYPE table[] = {CKM_DES_ECB,  CKM_DES_CBC,  CKM_DES_CBC_PAD,
                                            CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD,
                                            CKM_AES_ECB,  CKM_AES_CBC,  CKM_AES_CBC_PAD};
  if (cipherAlg < 0 || cipherAlg > 8) return false;
  type = table[cipherAlg];
  return true;
}

int symmetricDecrypt(const CryptMechSettings& s, CK_OBJECT_HANDLE key, const char* input, unsigned char* out,
                     size_t room, int& outLen) {
  if (!libraryStarted()) return kNotStarted;
  if (!state().binding.moduleBound) return kNotBound;
  CK_SESSION_HANDLE session = 0;
  if (!currentLoginSession(session)) return kNotLoggedIn;
  PKI_Buf der;
  int rc = base64ToDer(input, der);
  if (rc != 0) return rc;
  // mech points into iv, so iv must live until decryptInto returns.
  std::vector<unsigned char> iv(s.mechBytes, s.mechBytes + std::max(0, std::min(s.mechParams[0], 128)));
  CK_MECHANISM mech{};
  if (!symmetricMechanism(s.cipherAlg, mech.mechanism)) return kBadCipher;
  mech.pParameter = iv.empty() ? nullptr : iv.data();
  mech.ulParameterLen = iv.size();
  rc = decryptInto(session, mech, key, der, out, room, outLen);
  if (rc != 0) return rc;
  logOperationSuccess("symmetricDecrypt", "decrypt has been run successfully.", __LINE__);
  return kOk;
}

}  // namespace kmtvxe
