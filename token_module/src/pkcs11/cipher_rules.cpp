/*
 * Applies the host's rules around ciphers: mechanism classes, lengths, padding, OAEP and chaining.
 * At the start of an operation, cipherParameters validates the parameter and startCipher then
 * records the operation and marks the session active. The OAEP hash, mask function, label and
 * modulus length travel in the CryptoState, so cipherParameters must succeed before
 * RSA_OAEP_Encode can use them; RSA_OAEP_Decode reads the same state but takes the block length as
 * an argument. Between chunks, advanceChainingValue updates the stored IV.
 */
#include "cipher_rules.h"

#include <openssl/crypto.h>

#include <cstring>

#include "key_checks.h"
#include "token_commands.h"

namespace tovelin11 {

// The 0 for other mechanisms doubles as a "not a block cipher" answer: isCipherMechanism and both
// length functions test for it, so a mechanism added here is accepted by them too.
size_t cipherBlockSize(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
      return 8;
    case CKM_AES_ECB:
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
      return 16;
    default:
      return 0;
  }
}

bool isPaddedMechanism(CK_MECHANISM_TYPE m) { return m == CKM_DES3_CBC_PAD || m == CKM_AES_CBC_PAD; }

bool isFeedbackMechanism(CK_MECHANISM_TYPE m) {
  return m == CKM_DES_OFB64 || m == CKM_DES_OFB8 || m == CKM_DES_CFB64 || m == CKM_DES_CFB8;
}

bool isRsaCipher(CK_MECHANISM_TYPE m) {
  return m == CKM_RSA_PKCS || m == CKM_RSA_X_509 || m == CKM_RSA_PKCS_OAEP;
}

bool isCipherMechanism(CK_MECHANISM_TYPE m) { return isRsaCipher(m) || cipherBlockSize(m) != 0; }

bool needsParameter(CK_MECHANISM_TYPE m) {
  return isCipherMechanism(m) && m != CKM_RSA_PKCS && m != CKM_RSA_X_509 && m != CKM_DES_ECB &&
         m != CKM_DES3_ECB && m != CKM_AES_ECB;
}

Rv blockAlignedLength(size_t* out, CK_MECHANISM_TYPE m, size_t length, bool roundDown) {
  const size_t bs = cipherBlockSize(m);
  if (bs == 0) return rv::MechanismInvalid;
  // With AES, 20 bytes round down to 16, leaving 4 for the caller to deal with; without rounding,
  // 20 is refused.
  if (roundDown) {
    *out = length - length % bs;
    return rv::Ok;
  }
  if (length % bs) return Rv{CKR_DATA_LEN_RANGE};
  *out = length;
  return rv::Ok;
}

// With AES, 20 bytes become 32 and 16 also become 32, so there is at least one padding byte to
// read back.
Rv paddedLength(size_t* out, CK_MECHANISM_TYPE m, size_t length) {
  const size_t bs = cipherBlockSize(m);
  if (bs == 0) return rv::MechanismInvalid;
  *out = length - length % bs + bs;
  return rv::Ok;
}

// The gap is both the count and the value of the padding bytes: 13 bytes padded to 16 end in 3, 3,
// 3. total must not be below length, or the subtraction wraps.
void padLastBlock(const uint8_t* data, size_t length, uint8_t* out, size_t total) {
  if (length) std::memcpy(out, data, length);
  std::memset(out + length, static_cast<int>(total - length), total - length);
}

size_t checkedPaddingLength(const uint8_t* block, size_t blockSize) {
  // A length byte of 0 makes n - 1 wrap to the largest size_t, so one comparison rejects both 0
  // and anything above blockSize.
  const size_t n = block[blockSize - 1];
  // bad stays 0 only for a length of 1 to blockSize whose bytes all equal it.
  unsigned bad = static_cast<unsigned>((n - 1) >= blockSize);
  for (size_t i = 0; i < blockSize; ++i) {
    const unsigned inPadding = static_cast<unsigned>(i >= blockSize - n);
    bad |= inPadding & static_cast<unsigned>(block[i] != n);
  }
  return bad ? 0 : n;
}

// All checks come before the first write to state, so refused parameters leave the earlier values
// in place.
Rv checkOaepParams(const CK_MECHANISM& m, CryptoState& state) {
  if (!m.pParameter || m.ulParameterLen != sizeof(CK_RSA_PKCS_OAEP_PARAMS))
    return Rv{CKR_MECHANISM_PARAM_INVALID};
  CK_RSA_PKCS_OAEP_PARAMS p;
  std::memcpy(&p, m.pParameter, sizeof p);
  // No source with no label is the empty label that CKZ_DATA_SPECIFIED gives: hosts send both.
  const bool emptyLabel = p.source == 0 && p.ulSourceDataLen == 0;
  // The mask function must use the same hash as the label; mixed pairs are refused.
  if (mgfHash(p.mgf) != p.hashAlg || (p.source != CKZ_DATA_SPECIFIED && !emptyLabel))
    return Rv{CKR_MECHANISM_PARAM_INVALID};
  if (p.ulSourceDataLen > 0 && !p.pSourceData) return rv::ArgumentsBad;
  state.hashAlg = p.hashAlg;
  state.mgf = p.mgf;
  state.oaepSource = p.source;
  wipe(state.oaepSourceData);
  const auto* label = static_cast<const uint8_t*>(p.pSourceData);
  if (p.ulSourceDataLen) state.oaepSourceData.assign(label, label + p.ulSourceDataLen);
  return rv::Ok;
}

namespace {

bool labelHash(const CryptoState& s, std::vector<uint8_t>& out) {
  HostDigest d;
  return d.init(s.hashAlg) && d.update(s.oaepSourceData.data(), s.oaepSourceData.size()) && d.final(out);
}

}  // namespace

Rv RSA_OAEP_Encode(const OpSession& op, const uint8_t* message, size_t length, uint8_t* em) {
  const CryptoState& s = *op.state;
  const size_t hLen = hashLength(s.hashAlg), k = s.keyModulusBytes;
  if (hLen == 0 || mgfHash(s.mgf) == 0) return Rv{CKR_MECHANISM_PARAM_INVALID};
  if (k > kMaxModulusBytes) return Rv{CKR_KEY_SIZE_RANGE};
  // Room is needed for the leading zero, the seed, the label hash and the 0x01 separator: a
  // 256-byte modulus with a 32-byte hash takes at most 190 message bytes.
  if (k < length + 2 * hLen + 2) return Rv{CKR_DATA_LEN_RANGE};
  // These zeros also serve as the leading byte and as the filler between label hash and separator,
  // neither of which is written later.
  std::memset(em, 0, k);
  uint8_t* seed = em + 1;
  uint8_t* db = em + 1 + hLen;
  Rv rc = tovelin::s_GenerateRandom(op.slot(), seed, static_cast<uint32_t>(hLen), op.who.flag);
  if (rc.failed()) return rc;
  std::vector<uint8_t> lHash;
  if (!labelHash(s, lHash)) return rv::GeneralError;
  std::memcpy(db, lHash.data(), hLen);
  // The message sits at the very end of db. For k = 256, hLen = 32 and length = 10, db has 223
  // bytes, the separator is at 212 and the message at 213 to 222.
  db[k - length - hLen - 2] = 0x01;
  if (length) std::memcpy(db + k - length - hLen - 1, message, length);
  // The order matters: db is masked from the plain seed, then the seed from the masked db.
  // Decoding undoes the two steps in reverse.
  rc = MGF1_Mask(db, k - hLen - 1, seed, hLen, s.mgf);
  if (rc.ok()) rc = MGF1_Mask(seed, hLen, db, k - hLen - 1, s.mgf);
  return rc;
}

Rv RSA_OAEP_Decode(const OpSession& op, const uint8_t* em, size_t k, uint8_t* out, CK_ULONG* length) {
  const CryptoState& s = *op.state;
  const size_t hLen = hashLength(s.hashAlg);
  if (hLen == 0 || mgfHash(s.mgf) == 0) return Rv{CKR_MECHANISM_PARAM_INVALID};
  // This minimum also keeps dbLen at hLen + 1 or more, so the hash comparison and the separator
  // scan stay inside the block.
  if (k < 2 * hLen + 2) return Rv{CKR_ENCRYPTED_DATA_INVALID};
  std::vector<uint8_t> lHash;
  if (!labelHash(s, lHash)) return rv::GeneralError;
  std::vector<uint8_t> block(em, em + k);
  uint8_t* seed = block.data() + 1;
  uint8_t* db = block.data() + 1 + hLen;
  const size_t dbLen = k - hLen - 1;
  Rv rc = MGF1_Mask(seed, hLen, db, dbLen, s.mgf);
  if (rc.ok()) rc = MGF1_Mask(db, dbLen, seed, hLen, s.mgf);
  if (rc.failed()) {
    wipe(block);
    return rc;
  }
  // Every check runs over the whole block; bad collects the faults.
  unsigned bad = block[0];
  bad |= static_cast<unsigned>(CRYPTO_memcmp(db, lHash.data(), hLen) != 0);
  unsigned found = 0;
  size_t separator = 0;
  // Looks for the first 0x01 after the label hash. Until it is found, a byte other than 0 or 1
  // sets bad; afterwards bytes are message data and are ignored. The loop does not stop at the
  // separator, so its number of passes does not depend on the contents.
  for (size_t i = hLen; i < dbLen; ++i) {
    const unsigned isOne = static_cast<unsigned>(db[i] == 0x01), isZero = static_cast<unsigned>(db[i] == 0);
    const unsigned first = isOne & (found ^ 1u);
    separator |= first ? i : 0;
    bad |= (found ^ 1u) & (isOne ^ 1u) & (isZero ^ 1u);
    found |= isOne;
  }
  bad |= found ^ 1u;
  if (bad) {
    wipe(block);
    return Rv{CKR_ENCRYPTED_DATA_INVALID};
  }
  const size_t messageLength = dbLen - separator - 1;
  // length carries the capacity in and the size out, so the capacity is saved before the
  // overwrite. A caller whose buffer is too small still learns the size it needs.
  const CK_ULONG capacity = *length;
  *length = messageLength;
  if (messageLength > capacity) {
    wipe(block);
    return rv::BufferTooSmall;
  }
  if (messageLength) std::memcpy(out, db + separator + 1, messageLength);
  wipe(block);
  return rv::Ok;
}

// Returns nullopt when the start may go on, otherwise the exit to take. The cipher state is
// cleared first, so a refused parameter also discards what c held. iv is assigned just for
// non-OAEP mechanisms that need a parameter.
std::optional<Exit> cipherParameters(const OpSession& op, const CK_MECHANISM& m, CipherState& c,
                                     uint32_t modulusLength, std::vector<uint8_t>& iv, ParameterExits exits) {
  c.clear();
  if (m.mechanism == CKM_RSA_PKCS_OAEP) {
    Rv rc = checkOaepParams(m, *op.state);
    if (rc.failed()) return fail(exits.oaep, rc);
    if (modulusLength > kMaxModulusBytes) return fail(exits.oaep, Rv{CKR_KEY_SIZE_RANGE});
    op.state->keyModulusBytes = modulusLength;
  } else if (needsParameter(m.mechanism)) {
    if (!m.pParameter) return fail(exits.missing, Rv{CKR_MECHANISM_PARAM_INVALID});
    const auto* p = static_cast<const uint8_t*>(m.pParameter);
    iv.assign(p, p + m.ulParameterLen);
  }
  return std::nullopt;
}

void startCipher(const OpSession& op, CipherState& c, uint32_t Session_Record::*active, CK_OBJECT_HANDLE key,
                 CK_MECHANISM_TYPE mechanism, std::vector<uint8_t> iv) {
  c.clear();
  c.key = key;
  c.mechanism = mechanism;
  c.iv = std::move(iv);
  c.blockSize = cipherBlockSize(mechanism);
  setActive(op.handle, active, true);
}

// Fewer bytes than one IV leave the chaining value unchanged. For output feedback, in XOR out
// gives the keystream in either direction, so in must still hold the original input: had it been
// overwritten by out, the result would be all zeros.
void advanceChainingValue(CipherState& c, const uint8_t* in, const uint8_t* out, const uint8_t* ciphertext,
                          size_t n) {
  const size_t ivLength = c.iv.size();
  if (ivLength == 0 || n < ivLength) return;
  if (c.mechanism == CKM_DES_OFB64 || c.mechanism == CKM_DES_OFB8) {
    for (size_t i = 0; i < ivLength; ++i) c.iv[i] = out[n - ivLength + i] ^ in[n - ivLength + i];
  } else {
    std::memcpy(c.iv.data(), ciphertext + n - ivLength, ivLength);
  }
}

// nullopt hands a padded mechanism back to the caller. Held bytes end the operation with an error;
// otherwise the final output is empty, and a null output, being a length query, leaves the
// operation active for the real call.
std::optional<Exit> finishUnpadded(const OpSession& op, const CipherState& c, const void* output,
                                   CK_ULONG_PTR length, void (*end)(const OpSession&)) {
  if (isPaddedMechanism(c.mechanism)) return std::nullopt;
  if (!c.buffer.empty()) {
    end(op);
    return fail(10, Rv{CKR_DATA_LEN_RANGE});
  }
  *length = 0;
  if (output) end(op);
  return done();
}

}  // namespace tovelin11
