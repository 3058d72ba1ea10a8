// Encrypts one block with an RSA public key in software and gives the result out as Base64. The
// key comes from the certificate or is parsed from text, and the settings then choose the padding:
// OAEP blocks are encoded here by addOaepPadding and go to OpenSSL with no further padding, raw
// blocks go as they are, and PKCS#1 padding is left to OpenSSL. When the RSA operation fails,
// OpenSSL's reason is kept as the failure detail.
#define OPENSSL_API_COMPAT 0x10100000L
#include "ops/software_rsa.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/log.h"
#include "frame/result_codes.h"
#include "ops/crypt_output.h"
#include "ops/hash_alg.h"
#include "pki/rsa.h"

namespace kmtvxe {
namespace {

// The text after the last ':' of OpenSSL's earliest queued error.
std::string opensslReason() {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  std::string s(buf);
  size_t at = s.rfind(':');
  return at == std::string::npos ? s : s.substr(at + 1);
}

}  // namespace

// The block is a zero byte, the seed of hLen bytes and the data part db. With k = 256 and SHA-1
// (hLen 20), emLen is 255, dbLen 235 and the longest message 255 - 40 - 1 = 214 bytes.
int addOaepPadding(const EVP_MD* mgfMd, int k, unsigned char* block, const unsigned char* msg, int msgLen,
                   const unsigned char* label, int labelLen, const EVP_MD* md) {
  if (!md) md = EVP_sha1();
  if (!mgfMd) mgfMd = md;
  const int hLen = EVP_MD_get_size(md);
  const int emLen = k - 1;
  if (msgLen > emLen - 2 * hLen - 1) return kDataTooLargeForKey;
  if (emLen < 2 * hLen + 1) return kKeyTooSmall;
  block[0] = 0;
  unsigned char* seed = block + 1;
  unsigned char* db = block + 1 + hLen;
  const int dbLen = emLen - hLen;
  if (EVP_Digest(label, static_cast<size_t>(labelLen), db, nullptr, md, nullptr) != 1)
    return kEvpDigestFailed;
  // For a 10-byte message in that case, 204 zeros follow the label hash, 0x01 lands at db[224] and
  // the message fills db[225] to db[234].
  std::memset(db + hLen, 0, static_cast<size_t>(dbLen - msgLen - 1 - hLen));
  db[dbLen - msgLen - 1] = 0x01;
  if (msgLen > 0) std::memcpy(db + dbLen - msgLen, msg, static_cast<size_t>(msgLen));
  if (RAND_bytes(seed, hLen) != 1) return kEvpDigestFailed;
  std::vector<unsigned char> mask(static_cast<size_t>(dbLen));
  // The order is fixed: the plain seed masks db, then the masked db masks the seed, so decryption
  // can undo both in reverse.
  if (PKCS1_MGF1(mask.data(), dbLen, seed, hLen, mgfMd) != 0) return kMgfFailed;
  for (int i = 0; i < dbLen; ++i) db[i] ^= mask[static_cast<size_t>(i)];
  if (PKCS1_MGF1(mask.data(), hLen, db, dbLen, mgfMd) != 0) return kMgfFailed;
  for (int i = 0; i < hLen; ++i) seed[i] ^= mask[static_cast<size_t>(i)];
  return kOk;
}

int softwareRsaEncrypt(const CryptMechSettings& s, const char* keyText, const PKI_Certificate* cert,
                       const unsigned char* block, int inputLen, unsigned char* out, size_t room,
                       int& outLen) {
  std::unique_ptr<PKI_RSAAgent> agent;
  if (cert) {
    int e = cert->getPubKey(agent);
    if (e != 0 || !agent) {
      logErrorCode("PKI_Certificate.getPubKey", e != 0 ? e : 1);
      return kPkiCertPublicKey;
    }
  } else {
    PKI_Buf text;
    int e = text.init(keyText ? keyText : "");
    if (e != 0) {
      logErrorCode("PKI_Buf.init", e);
      return kPkiInvalidInput;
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
  // The upper bound keeps a modulus within the 4096-byte buffers below.
  if (e != 0 || k <= 0 || k > 4096) {
    logErrorCode("PKI_RSAAgent.getKeyLen", e != 0 ? e : 1);
    return kSoftwareKeyInvalid;
  }
  PKI_RsaPtr rsa;
  e = agent->getKey(rsa);
  if (e != 0 || !rsa) {
    logErrorCode("PKI_RSAAgent.getKey", e != 0 ? e : 1);
    return kSoftwareKeyInvalid;
  }
  std::vector<unsigned char> cipher(4096, 0);
  std::vector<unsigned char> encoded;
  const unsigned char* from = block;
  int fromLen = inputLen;
  int padding = RSA_PKCS1_PADDING;
  int failure = kSoftwareRsaPkcs1Failed;
  if (s.cryptMech == 2) {
    const int dg = s.mechParams[0], mg = s.mechParams[1];
    if (dg < 0 || dg > 5 || mg < 0 || mg > 5) return kBadHashAlg;
    // Values 0 and 1 become null digests, for which addOaepPadding takes SHA-1, or the main digest
    // in the case of the mask.
    const EVP_MD* md = dg >= 2 ? hashAlgDigest(dg) : nullptr;
    const EVP_MD* mgfMd = mg >= 2 ? hashAlgDigest(mg) : nullptr;
    encoded.assign(4096, 0);
    int rc = addOaepPadding(mgfMd, k, encoded.data(), block, inputLen, s.mechBytes,
                            std::max(0, std::min(s.mechParams[2], 128)), md);
    if (rc != 0) return rc;
    from = encoded.data();
    fromLen = k;
    padding = RSA_NO_PADDING;
    failure = kSoftwareRsaOaepFailed;
  } else if (s.cryptFormat == 0) {
    // Raw RSA takes exactly k bytes: the input buffer holds at least 4096, zero beyond the data.
    fromLen = k;
    padding = RSA_NO_PADDING;
    failure = kSoftwareRsaRawFailed;
  }
  // opensslReason takes the earliest queued error, so leftovers of former calls must go first.
  ERR_clear_error();
  int n = RSA_public_encrypt(fromLen, from, cipher.data(), rsa.get(), padding);
  if (n < 0) {
    setCryptFailureDetail(opensslReason());
    return failure;
  }
  return putBase64(cipher.data(), static_cast<size_t>(n), out, room, outLen);
}

}  // namespace kmtvxe
