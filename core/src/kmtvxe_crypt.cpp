// Encryption exports: setCryptMech stores the settings, doCrypt runs one operation with them.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apiwrapper.h"
#include "apiwrapper_certs.h"
#include "apiwrapper_crypt.h"
#include "configlog.h"
#include "frame.h"
#include "kmtvxe/kmtvxe.h"
#include "pki/buf.h"
#include "pki/certificate.h"
#include "pki/subject.h"
#include "resultcodes.h"

using namespace kmtvxe;

namespace {

// Settings for one call: checks the arguments in order and stores what passed. 0 or a code.
int storeCryptMech(CryptMechSettings& s, int operation, int cryptType, int cryptFormat, int cryptMech,
                   int cipherAlg, const int* mechParams, const unsigned char* mechBytes) {
  // Every field goes back to its unset value before the first check, so a failing call leaves
  // nothing of an earlier mechanism behind. Each field is then filled as its own check passes:
  // cryptType 0 with cipherAlg 9 ends in 624 with cryptType stored as 0 and cipherAlg still -1.
  s.cryptMech = -1;
  s.mechParams[0] = s.mechParams[1] = s.mechParams[2] = 0;
  std::memset(s.mechBytes, 0, sizeof s.mechBytes);
  s.cipherAlg = -1;
  s.cryptType = -1;
  s.cryptFormat = -1;
  if (operation != 0 && operation != 1) return 521;
  // The cast turns a negative number into a very large one, so one comparison refuses both -1 and
  // 2.
  if (static_cast<unsigned>(cryptType) > 1) return 654;
  if (cryptType == 0) {
    s.cryptType = 0;
    if (static_cast<unsigned>(cipherAlg) > 8) return 624;
    s.cipherAlg = cipherAlg;
    // These three ciphers take no IV. mechParams[0] stays 0, and doCrypt then hands the token a
    // null parameter of length 0.
    if (cipherAlg == 0 || cipherAlg == 3 || cipherAlg == 6) return 0;
    // The least IV length in bytes: 16 for ciphers 7 and 8, 8 for ciphers 1, 2, 4 and 5. With
    // cipher 1, a length of 7 gives 656 and 8 goes on.
    const int need = cipherAlg >= 7 ? 16 : 8;
    if (!mechParams || mechParams[0] < need) return 656;
    // The IV has to come with its bytes and fit the fixed store.
    if (mechParams[0] > static_cast<int>(sizeof s.mechBytes) || !mechBytes) return 656;
    s.mechParams[0] = mechParams[0];
    std::memcpy(s.mechBytes, mechBytes, static_cast<size_t>(mechParams[0]));
    return 0;
  }
  // Format and mechanism are both range-checked before cryptType becomes 1. A failure in either
  // leaves cryptType at -1, which doCrypt answers with 654.
  if (static_cast<unsigned>(cryptFormat) > 2) return 655;
  if (cryptMech < 0 || cryptMech > 2) return 652;
  s.cryptType = 1;
  // This format has no use for cryptMech, which stays -1. The cipher number is kept as given for
  // doCrypt to pass to pkcs7Encrypt.
  if (cryptFormat == 2) {
    s.cryptFormat = 2;
    s.cipherAlg = cipherAlg;
    return 0;
  }
  // Format 0 goes with mechanism 0 alone, and format 1 below with mechanism 1 or 2; any other
  // pairing is 652.
  if (cryptFormat == 0) {
    s.cryptFormat = 0;
    if (cryptMech != 0) return 652;
    s.cryptMech = 0;
    return 0;
  }
  s.cryptFormat = 1;
  if (cryptMech == 0) return 652;
  s.cryptMech = cryptMech;
  // Mechanism 1 needs no parameters. Mechanism 2 reads three integers: two selectors from 2 to 5,
  // then the number of bytes to take from mechBytes, where 0 is allowed.
  if (cryptMech == 1) return 0;
  if (!mechParams) return 546;
  if (mechParams[0] < 2 || mechParams[0] > 5) return 546;
  s.mechParams[0] = mechParams[0];
  if (mechParams[1] < 2 || mechParams[1] > 5) return 554;
  s.mechParams[1] = mechParams[1];
  if (mechParams[2] < 0 || mechParams[2] > static_cast<int>(sizeof s.mechBytes)) return 657;
  s.mechParams[2] = mechParams[2];
  if (mechParams[2] > 0 && mechBytes) std::memcpy(s.mechBytes, mechBytes, static_cast<size_t>(mechParams[2]));
  return 0;
}

// The folder of the host program's executable, with its separator.
std::string hostProgramFolder() {
  char path[401] = {0};
  // readlink writes no terminator and returns the number of characters stored, so the string below
  // is built from that count.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  std::string p(path, static_cast<size_t>(n));
  size_t at = p.rfind('/');
  // The slash is kept: "/opt/app/run" gives "/opt/app/".
  return at == std::string::npos ? std::string() : p.substr(0, at + 1);
}

// Tries the host program's folder first and makes a second attempt if that fails; the code
// returned is then the second one's. The lock is open for the whole load, so shared state may
// change meanwhile and the caller must not rely on what it read from it before.
int loadEngineForDecryption(ApiLock& lock) {
  ApiUnlockScope unlocked(lock);
  int st = 0;
  std::string folder = hostProgramFolder();
  initENG(folder.c_str(), &st);
  if (st == 0) return 0;
  initENG("", &st);
  return st;
}

}  // namespace

extern "C" {

// Both operations share one set of values and differ only in their ready flags, so settings given
// for decryption replace those given for encryption. The flag is raised last, after everything has
// been stored.
KMTVXE_API int setCryptMech(int operation, int cryptType, int cryptFormat, int cryptMech, int cipherAlg,
                            const int* mechParams, const unsigned char* mechBytes, int* status) {
  ExportCall call("setCryptMech", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    CryptMechSettings& s = cryptMechSettings();
    int rc =
        storeCryptMech(s, operation, cryptType, cryptFormat, cryptMech, cipherAlg, mechParams, mechBytes);
    if (rc != 0) KX_FAIL(call, rc);
    (operation == 0 ? s.encryptSet : s.decryptSet) = true;
    KX_SUCCEED(call, "setCryptMech function has been run successfully.");
  });
}

// Uses up the settings of one setCryptMech call: once the checks at the top have passed, the
// operation's flag is cleared whether the work succeeds or fails. Encryption first turns the input
// into raw bytes, decryption reads it as text, and cryptType and cryptFormat then choose between
// the token cipher, RSA and the envelope.
KMTVXE_API int doCrypt(int operation, unsigned long keyHandle, int slot, const char* pin, const char* keyId,
                       const char* certificates, int inputType, const unsigned char* input, int inputLen,
                       unsigned char* out, int* outLen, unsigned char* outBase64, int* outBase64Len,
                       int* status) {
  ExportCall call("doCrypt", status, __LINE__);
  return guardedExport(call, __LINE__, [&] {
    if (!libraryStarted()) KX_FAIL(call, kNotStarted);
    if (!state().binding.moduleBound) KX_FAIL(call, kNotBound);
    if (operation != 0 && operation != 1) KX_FAIL(call, 521);
    CryptMechSettings& live = cryptMechSettings();
    if (live.cryptType != 0 && live.cryptType != 1) KX_FAIL(call, 654);
    // Each operation has its own flag, so settings stored for encryption alone do not allow a
    // decryption.
    if (operation == 0 ? !live.encryptSet : !live.decryptSet) KX_FAIL(call, 651);
    // Work on a copy: another thread's setCryptMech must not change this operation midway.
    const CryptMechSettings s = live;
    struct ClearMark {
      CryptMechSettings& live;
      int op;
      ~ClearMark() {
        // Runs before the call releases the lock.
        (op == 0 ? live.encryptSet : live.decryptSet) = false;
      }
    };
    int rc = 0;
    {
      // From here on every return path clears the flag. The refusals above happen earlier and
      // leave it set, so a call with a wrong operation number does not cost the caller the
      // settings.
      ClearMark mark{live, operation};
      rc = [&]() -> int {
        if (!input || !input[0]) return 518;
        if (!out) return kNullOutput;
        if (!outLen || *outLen < 0) return kNullOutput;
        // Decryption gives the plaintext twice, as bytes and as Base64, and so needs both outputs.
        // Encryption never touches the Base64 pair.
        if (operation == 1 && (!outBase64 || !outBase64Len)) return kNullOutput;
        // The caller's room: outLen on entry; the Base64 form of a plaintext gets twice that.
        const size_t room = static_cast<size_t>(*outLen);
        const size_t roomBase64 = 2 * room;
        const bool rsaFormat = s.cryptType == 1 && (s.cryptFormat == 0 || s.cryptFormat == 1);

        // Filled for encryption only; the decryption branches work on the caller's text directly.
        std::vector<unsigned char> data;
        if (operation == 0) {
          if (inputType == 0) {
            if (inputLen <= 0) return 518;
            data.assign(input, input + inputLen);
          } else if (inputType == 3) {
            // isBase64 returns the decoded bytes, not a yes or no; an empty result is taken as
            // text that cannot be decoded.
            data = isBase64(reinterpret_cast<const char*>(input));
            if (data.empty()) return 630;
          } else if (inputType == 4) {
            PKI_Buf hex;
            int e = hex.initHex(reinterpret_cast<const char*>(input));
            if (e != 0 || hex.len <= 0) {
              logErrorCode("PKI_Certificate.initHex", e != 0 ? e : 1);
              return 1021;
            }
            data.assign(hex.start, hex.start + hex.len);
          } else {
            return 1021;
          }
          // From here inputLen counts decoded bytes, taken before the padding below: Base64 text
          // for 3 bytes gives 3 even when the vector then grows to 4096.
          inputLen = static_cast<int>(data.size());
          // Raw RSA reads a whole modulus-sized block from here, zero beyond the data.
          if (rsaFormat && data.size() < 4096) data.resize(4096, 0);
        }
        const char* text = reinterpret_cast<const char*>(input);

        if (s.cryptType == 0) {
          CK_SESSION_HANDLE session = 0;
          if (!currentLoginSession(session)) return kNotLoggedIn;
          CK_MECHANISM mech{};
          if (!symmetricMechanism(s.cipherAlg, mech.mechanism)) return 624;
          if (keyHandle == 0) return static_cast<int>(CKR_KEY_HANDLE_INVALID);
          if (operation == 1) {
            int n = 0;
            // The length goes to a local first, so the caller's *outLen keeps its value when
            // decryption fails.
            int r = symmetricDecrypt(s, keyHandle, text, out, room, n);
            if (r != 0) return r;
            *outLen = n;
            return putBase64(out, static_cast<size_t>(n), outBase64, roomBase64, *outBase64Len);
          }
          // The mechanism only points at these bytes, so the vector has to live until tokenEncrypt
          // returns. The clamp keeps the length within 0 to 128 whatever the settings hold.
          std::vector<unsigned char> iv(s.mechBytes,
                                        s.mechBytes + std::max(0, std::min(s.mechParams[0], 128)));
          mech.pParameter = iv.empty() ? nullptr : iv.data();
          mech.ulParameterLen = iv.size();
          // Leaves 256 bytes beyond the input for padding: 16 bytes of input get room for 272.
          std::vector<unsigned char> cipher(static_cast<size_t>(inputLen) + 256, 0);
          CK_ULONG n = cipher.size();
          int r = tokenEncrypt(session, mech, keyHandle, data.data(), static_cast<CK_ULONG>(inputLen),
                               cipher.data(), n);
          if (r != 0) return r;
          // The length comes back from the token layer, so it is checked before that many bytes
          // are read from the vector.
          if (n > cipher.size()) return kBufferTooSmall;
          return putBase64(cipher.data(), n, out, room, *outLen);
        }

        if (rsaFormat) {
          const bool haveText = certificates && certificates[0];
          PKI_Certificate cert;
          bool isCert = false;
          if (haveText) {
            // Two codes end the call. Any other failure means only that the text is not a
            // certificate, and softwareRsaEncrypt then gets the text with a null certificate.
            int r = loadCertText(certificates, cert);
            if (r == 1021 || r == kPkiBase64) return r;
            isCert = r == 0;
          }
          // Encrypting for a given certificate or key text is done in software and needs no keyId.
          // Without such text the work goes to pkcs1Crypt, which is given the key ID.
          if (operation == 0 && haveText)
            return softwareRsaEncrypt(s, certificates, isCert ? &cert : nullptr, data.data(), inputLen, out,
                                      room, *outLen);
          if (!keyId) return 641;
          if (operation == 0) return pkcs1Crypt(s, 0, keyId, data.data(), inputLen, out, room, *outLen);
          int n = 0;
          int r = pkcs1Crypt(s, 1, keyId, input, 0, out, room, n);
          if (r != 0) return r;
          *outLen = n;
          return putBase64(out, static_cast<size_t>(n), outBase64, roomBase64, *outBase64Len);
        }

        if (s.cryptType == 1 && s.cryptFormat == 2) {
          if (operation == 0) {
            int n = 0;
            int r;
            {
              // Building the envelope touches nothing shared; other exports may run meanwhile.
              ApiUnlockScope unlocked(call.lock());
              r = pkcs7Encrypt(s.cipherAlg, data.data(), inputLen, certificates, out, room, n);
            }
            if (r == 0) *outLen = n;
            return r;
          }
          if (!keyId) return 628;
          PKI_Buf id;
          int e = id.initHex(keyId);
          if (e != 0 || id.len <= 0) {
            logErrorCode("PKI_Buf.initHex", e != 0 ? e : 1);
            return 628;
          }
          CK_SESSION_HANDLE session = 0;
          if (!currentLoginSession(session)) return kNotLoggedIn;
          CK_OBJECT_HANDLE key = 0;
          // The handle itself is not used further on. The lookup makes a missing key or login show
          // up before the engine is loaded.
          int r = findObjectById(kPrivateKey, id, session, key);
          if (r != 0) return r;
          r = loadEngineForDecryption(call.lock());
          if (r != 0) return r;
          int n = 0;
          r = pkcs7Decrypt(slot, pin, keyId, certificates, text, out, room, n);
          if (r != 0) return r;
          // The Base64 form covers all n bytes, while *outLen below stops at the first zero byte:
          // 10 bytes with a zero at index 6 report 6, but the Base64 text still encodes 10.
          r = putBase64(out, static_cast<size_t>(n), outBase64, roomBase64, *outBase64Len);
          if (r != 0) return r;
          const void* zero = std::memchr(out, 0, static_cast<size_t>(n));
          *outLen = zero ? static_cast<int>(static_cast<const unsigned char*>(zero) - out) : n;
          return 0;
        }
        return 655;
      }();
    }
    if (rc != 0) KX_FAIL(call, rc);
    KX_SUCCEED(call, "doCrypt function has been run successfully.");
  });
}

}  // extern "C"
