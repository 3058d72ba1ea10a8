// Low-level RSA: a public key from the modulus and exponent the token gives.
#define OPENSSL_API_COMPAT 0x10101000L

#include "key_checks.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "command_frame.h"
#include "token_commands.h"

namespace tovelin11 {
namespace {

bool isPss(CK_MECHANISM_TYPE m) {
  return m == CKM_RSA_PKCS_PSS || m == CKM_SHA1_RSA_PKCS_PSS || m == CKM_SHA256_RSA_PKCS_PSS ||
         m == CKM_SHA384_RSA_PKCS_PSS || m == CKM_SHA512_RSA_PKCS_PSS;
}

enum class Family { Des3, Des, Aes, Rsa, Ec, None };

// Groups mechanisms by the kind of key they need. The PSS mechanisms are caught in the default
// branch through isPss, so a new one has to be added there and not as a case here.
Family familyOf(CK_MECHANISM_TYPE m) {
  switch (m) {
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
      return Family::Des3;
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
      return Family::Des;
    case CKM_AES_ECB:
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
      return Family::Aes;
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
    case CKM_SHA1_RSA_PKCS:
    case CKM_RSA_PKCS_OAEP:
      return Family::Rsa;
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
      return Family::Ec;
    default:
      return isPss(m) ? Family::Rsa : Family::None;
  }
}

// One row ties a hash to its hash-and-sign mechanism and to the MGF1 built on the same hash.
// checkPssParams takes hash and MGF from the same row, so a mixed pair such as SHA-256 with
// MGF1-SHA1 is refused.
struct PssRow {
  CK_MECHANISM_TYPE hash;
  CK_MECHANISM_TYPE own;  // the hash-and-sign mechanism of this hash
  CK_ULONG mgf;
};
constexpr PssRow kPssRows[] = {{CKM_SHA_1, CKM_SHA1_RSA_PKCS_PSS, CKG_MGF1_SHA1},
                               {CKM_SHA256, CKM_SHA256_RSA_PKCS_PSS, CKG_MGF1_SHA256},
                               {CKM_SHA384, CKM_SHA384_RSA_PKCS_PSS, CKG_MGF1_SHA384},
                               {CKM_SHA512, CKM_SHA512_RSA_PKCS_PSS, CKG_MGF1_SHA512}};

// emLen of a modulus: its length in bytes, one less when the encoding skips the top byte (a bit length
// of 1 mod 8, where emBits = bits - 1 is a multiple of 8).
size_t encodedLength(const CryptoState& s) {
  // A 2048-bit modulus has 256 bytes and keeps all of them; a 2041-bit modulus also has 256 bytes,
  // but 2041 % 8 is 1, so 255 remain.
  return s.keyModulusBits % 8 == 1 ? s.keyModulusBytes - 1 : s.keyModulusBytes;
}

}  // namespace

// Zero can mark an unknown MGF because no row has a hash mechanism of that value; MGF1_Mask turns
// it into a parameter error.
CK_MECHANISM_TYPE mgfHash(CK_ULONG mgf) {
  for (const PssRow& r : kPssRows)
    if (r.mgf == mgf) return r.hash;
  return 0;
}

// Fetches the needed attributes in one query, then judges them by the mechanism's family. The
// class and key type are tested before the usage attribute, so a key of the wrong kind gets
// CKR_KEY_TYPE_INCONSISTENT even when its usage is switched off too.
Rv Check_Key_Type(const OpSession& op, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mechanism,
                  CK_ATTRIBUTE_TYPE usage, uint32_t* modulusLength) {
  return tovelin::runCommand("Check_Key_Type", [&]() -> tovelin::Step {
    CK_ULONG cls = 0, type = 0;
    CK_BBOOL allowed[4] = {};
    CK_ATTRIBUTE t[4] = {{CKA_CLASS, &cls, sizeof cls},
                         {CKA_KEY_TYPE, &type, sizeof type},
                         {usage, allowed, sizeof allowed},
                         {CKA_MODULUS, nullptr, 0}};
    // The modulus entry has a null buffer, so it asks for the length alone. It stands last in the
    // array, and passing a count of 3 leaves it out of the query.
    const bool askModulus = (isPss(mechanism) || mechanism == CKM_RSA_PKCS_OAEP) && usage != CKA_VERIFY;
    Rv rc = readKeyAttributes(op.who, static_cast<uint32_t>(key), t, askModulus ? 4 : 3);
    // The caller passed this handle as a key, so the general object error is turned into the key
    // one.
    if (rc == CKR_OBJECT_HANDLE_INVALID) return tovelin::fail(1, Rv{CKR_KEY_HANDLE_INVALID});
    // An attribute the key lacks is no reason to refuse here: the checks below decide.
    if (rc.failed() && rc != CKR_ATTRIBUTE_TYPE_INVALID) return tovelin::fail(2, rc);
    // The caller's variable keeps its old value when the key has no modulus, so it should be set
    // before the call.
    if (askModulus && modulusLength && t[3].ulValueLen != CK_UNAVAILABLE_INFORMATION)
      *modulusLength = static_cast<uint32_t>(t[3].ulValueLen);
    // A usage attribute that the key lacks counts as not permitted, the same as one that is false.
    const bool usable = t[2].ulValueLen != CK_UNAVAILABLE_INFORMATION && allowed[0] == CK_TRUE;
    const bool isSecret = cls == CKO_SECRET_KEY;
    switch (familyOf(mechanism)) {
      case Family::Des3:
        if (!isSecret || (type != CKK_DES && type != CKK_DES3))
          return tovelin::fail(3, Rv{CKR_KEY_TYPE_INCONSISTENT});
        if (!usable) return tovelin::fail(4, Rv{CKR_KEY_FUNCTION_NOT_PERMITTED});
        break;
      case Family::Des:
        if (!isSecret || (type != CKK_DES && type != CKK_DES3))
          return tovelin::fail(5, Rv{CKR_KEY_TYPE_INCONSISTENT});
        if (!usable) return tovelin::fail(6, Rv{CKR_KEY_FUNCTION_NOT_PERMITTED});
        break;
      case Family::Aes:
        if (!isSecret || type != CKK_AES) return tovelin::fail(7, Rv{CKR_KEY_TYPE_INCONSISTENT});
        if (!usable) return tovelin::fail(8, Rv{CKR_KEY_FUNCTION_NOT_PERMITTED});
        break;
      case Family::Rsa:
        if (type != CKK_RSA) return tovelin::fail(9, Rv{CKR_KEY_TYPE_INCONSISTENT});
        // Private keys sign and decrypt, public keys verify and encrypt. Both halves of a pair
        // have the type CKK_RSA, so the class alone tells them apart.
        if ((usage == CKA_SIGN || usage == CKA_DECRYPT) && cls != CKO_PRIVATE_KEY)
          return tovelin::fail(10, Rv{CKR_KEY_TYPE_INCONSISTENT});
        if ((usage == CKA_VERIFY || usage == CKA_ENCRYPT) && cls != CKO_PUBLIC_KEY)
          return tovelin::fail(11, Rv{CKR_KEY_TYPE_INCONSISTENT});
        if (!usable) return tovelin::fail(12, Rv{CKR_KEY_FUNCTION_NOT_PERMITTED});
        break;
      case Family::Ec:
        if (type != CKK_EC) return tovelin::fail(13, Rv{CKR_KEY_TYPE_INCONSISTENT});
        if (usage == CKA_SIGN && cls != CKO_PRIVATE_KEY)
          return tovelin::fail(14, Rv{CKR_KEY_TYPE_INCONSISTENT});
        if (usage == CKA_VERIFY && cls != CKO_PUBLIC_KEY)
          return tovelin::fail(15, Rv{CKR_KEY_TYPE_INCONSISTENT});
        if (!usable) return tovelin::fail(16, Rv{CKR_KEY_FUNCTION_NOT_PERMITTED});
        break;
      case Family::None:
        return tovelin::fail(17, kNotAKeyCheckMechanism);
    }
    return tovelin::done();
  });
}

// Besides filling the vector, this sets the two modulus sizes in the shared state, which
// checkPssParams and RSA_PSS_Encode rely on. On failure the sizes in the state stay as they were.
Rv readModulus(const OpSession& op, CK_OBJECT_HANDLE key, std::vector<uint8_t>& modulus) {
  modulus.assign(kRsaBlockBytes, 0);
  CK_ATTRIBUTE t{CKA_MODULUS, modulus.data(), modulus.size()};
  Rv rc = readKeyAttributes(op.who, static_cast<uint32_t>(key), &t, 1);
  if (rc.failed()) return rc;
  if (t.ulValueLen == CK_UNAVAILABLE_INFORMATION || t.ulValueLen == 0) return Rv{CKR_KEY_SIZE_RANGE};
  modulus.resize(t.ulValueLen);
  // Leading zero bytes are dropped before counting: the bit count below needs a nonzero top byte,
  // and the byte length must be that of the number itself.
  size_t lead = 0;
  while (lead < modulus.size() && modulus[lead] == 0) ++lead;
  modulus.erase(modulus.begin(), modulus.begin() + static_cast<long>(lead));
  if (modulus.empty()) return Rv{CKR_KEY_SIZE_RANGE};
  // The bytes below the top one count in full, and the loop adds the significant bits of the top
  // one. With 256 bytes and a top byte of 0x80 that is 255 * 8 + 8 = 2048; with a top byte of 0x01
  // it is 2041.
  uint32_t bits = static_cast<uint32_t>(modulus.size() - 1) * 8;
  for (uint8_t top = modulus[0]; top; top >>= 1) ++bits;
  op.state->keyModulusBytes = static_cast<uint32_t>(modulus.size());
  op.state->keyModulusBits = bits;
  return rv::Ok;
}

Rv Get_Modulus_Length(const OpSession& op, CK_OBJECT_HANDLE key, CK_ULONG* length) {
  CK_ATTRIBUTE t{CKA_MODULUS, nullptr, 0};
  Rv rc = readKeyAttributes(op.who, static_cast<uint32_t>(key), &t, 1);
  // With no buffer given, a too-small result still serves, since the length is all that is wanted.
  // Unlike readModulus, this reports the attribute's length as it stands, leading zeros included.
  if (rc.failed() && rc != rv::BufferTooSmall) return rc;
  if (t.ulValueLen == CK_UNAVAILABLE_INFORMATION) return Rv{CKR_KEY_TYPE_INCONSISTENT};
  *length = t.ulValueLen;
  return rv::Ok;
}

Rv checkPssParams(const CK_MECHANISM& mechanism, CryptoState& state, CK_MECHANISM_TYPE type) {
  // Exactly the structure of this platform's ABI: a shorter parameter is not read past its end.
  if (!mechanism.pParameter || mechanism.ulParameterLen != sizeof(CK_RSA_PKCS_PSS_PARAMS))
    return Rv{CKR_MECHANISM_PARAM_INVALID};
  CK_RSA_PKCS_PSS_PARAMS p;
  // Copied out first, so the caller's pointer needs no particular alignment.
  std::memcpy(&p, mechanism.pParameter, sizeof p);
  for (const PssRow& r : kPssRows) {
    if (r.hash != p.hashAlg) continue;
    // Plain CKM_RSA_PKCS_PSS gets a finished hash and may name any hash in the table; a
    // hash-and-sign mechanism must name its own.
    if (type != CKM_RSA_PKCS_PSS && type != r.own) return Rv{CKR_MECHANISM_PARAM_INVALID};
    const size_t hLen = hashLength(r.hash);
    if (p.sLen + hLen + 2 > encodedLength(state)) return Rv{CKR_MECHANISM_PARAM_INVALID};
    if (p.mgf != r.mgf) return Rv{CKR_MECHANISM_PARAM_INVALID};
    // The state is written after the last check, so refused parameters leave the earlier ones in
    // place.
    state.pssSaltLength = p.sLen;
    state.hashAlg = p.hashAlg;
    state.mgf = p.mgf;
    return rv::Ok;
  }
  return Rv{CKR_MECHANISM_PARAM_INVALID};
}

// The mask is the sequence hash(seed, 0), hash(seed, 1) and so on, cut to length. Since it is
// XORed in place, a second run with the same seed undoes the first. For 223 bytes with SHA-256 it
// takes seven digests: six full blocks make 192 bytes, and the seventh gives the remaining 31.
Rv MGF1_Mask(uint8_t* target, size_t maskLength, const uint8_t* seed, size_t seedLength, CK_ULONG mgf) {
  const CK_MECHANISM_TYPE hash = mgfHash(mgf);
  if (!hash) return Rv{CKR_MECHANISM_PARAM_INVALID};
  std::vector<uint8_t> block;
  for (uint32_t counter = 0; maskLength > 0; ++counter) {
    HostDigest d;
    // The standard fixes the counter as four big-endian bytes.
    uint8_t c[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                    static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    if (!d.init(hash) || !d.update(seed, seedLength) || !d.update(c, 4) || !d.final(block))
      return rv::GeneralError;
    const size_t n = std::min(maskLength, block.size());
    for (size_t i = 0; i < n; ++i) target[i] ^= block[i];
    target += n;
    maskLength -= n;
  }
  wipe(block);
  return rv::Ok;
}

// Builds the block from the salt length, hash and MGF in the state, so checkPssParams must have
// stored them for this operation. It writes as many bytes of out as the modulus has and leaves the
// rest alone.
Rv RSA_PSS_Encode(const OpSession& op, const uint8_t* mHash, size_t mHashLength,
                  uint8_t out[kRsaBlockBytes]) {
  return tovelin::runCommand("RSA_PSS_Encode", [&]() -> tovelin::Step {
    CryptoState& s = *op.state;
    const size_t hLen = hashLength(s.hashAlg);
    // The data is the message hash: exactly hLen bytes.
    if (mHashLength != hLen) return tovelin::fail(2, Rv{CKR_DATA_LEN_RANGE});
    std::vector<uint8_t> modulus;
    Rv rc = readModulus(op, s.signKey, modulus);
    if (rc.failed()) return tovelin::fail(3, rc);
    // Keeps the writes below inside out, which holds kRsaBlockBytes.
    if (modulus.size() > kRsaBlockBytes) return tovelin::fail(4, Rv{CKR_KEY_SIZE_RANGE});
    const size_t k = modulus.size(), sLen = s.pssSaltLength;
    // The encoding is one bit shorter than the modulus, so that as a number it stays below it.
    // When that makes emBits a multiple of 8, the first byte of the block is unused and must stay
    // zero; skip steps over it.
    const uint32_t emBits = s.keyModulusBits - 1;
    const size_t skip = emBits % 8 == 0 ? 1 : 0;
    if (sLen + hLen + 2 + skip > k) return tovelin::fail(4, Rv{CKR_MECHANISM_PARAM_INVALID});
    std::vector<uint8_t> salt(sLen);
    if (sLen > 0) {
      rc = tovelin::s_GenerateRandom(op.slot(), salt.data(), static_cast<uint32_t>(sLen), op.who.flag);
      if (rc.failed()) return tovelin::fail(5, rc);
    }
    // The zeros are the padding in front of the 0x01 mark. With k = 256 and a hash and salt of 32
    // bytes, the mark goes to 190, the salt to 191 to 222, the hash to 223 to 254 and the trailer
    // to 255.
    std::memset(out, 0, k);
    out[k - sLen - hLen - 2] = 0x01;
    if (sLen) std::memcpy(out + k - sLen - hLen - 1, salt.data(), sLen);
    uint8_t* h = out + k - hLen - 1;
    HostDigest d;
    std::vector<uint8_t> digest;
    // The hash in the block covers eight zero bytes, the message hash and the salt, in that order;
    // the verifier rebuilds the same input.
    const uint8_t zeros[8] = {};
    if (!d.init(s.hashAlg) || !d.update(zeros, 8) || !d.update(mHash, mHashLength) ||
        (sLen && !d.update(salt.data(), sLen)) || !d.final(digest))
      return tovelin::fail(6, rv::GeneralError);
    std::memcpy(h, digest.data(), hLen);
    wipe(salt);
    // The finished hash is the seed, so masking has to wait for it. The mask covers the part
    // before the hash; the hash itself stays readable, since a verifier needs it to remove the
    // mask.
    rc = MGF1_Mask(out + skip, k - hLen - 1 - skip, h, hLen, s.mgf);
    if (rc.failed()) return tovelin::fail(7, rc);
    // Must follow the masking, which may set these bits again. For 2048 bits the shift is 2048 -
    // 2047 = 1 and the byte is ANDed with 0x7F; for 2041 bits it is 8 and the byte becomes zero.
    out[0] &= static_cast<uint8_t>(0xFF >> (8 * k - emBits));
    out[k - 1] = 0xBC;
    return tovelin::done();
  });
}

namespace {
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};

}  // namespace

// Does the public key operation without padding and leaves the check of the recovered block to
// OpenSSL. Hash, MGF, salt length and verification key come from the state, which must be filled
// beforehand.
Rv RSA_PSS_Verify(const OpSession& op, const uint8_t* mHash, size_t mHashLength, const uint8_t* signature,
                  size_t signatureLength) {
  return tovelin::runCommand("RSA_PSS_Verify", [&]() -> tovelin::Step {
    const CryptoState& s = *op.state;
    if (mHashLength != hashLength(s.hashAlg)) return tovelin::fail(1, Rv{CKR_DATA_LEN_RANGE});
    std::vector<uint8_t> modulus(540), exponent(256);
    CK_ATTRIBUTE t[2] = {{CKA_MODULUS, modulus.data(), modulus.size()},
                         {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}};
    Rv rc = readKeyAttributes(op.who, static_cast<uint32_t>(s.verifyKey), t, 2);
    if (rc.failed()) return tovelin::fail(2, rc);
    if (t[0].ulValueLen == CK_UNAVAILABLE_INFORMATION || t[1].ulValueLen == CK_UNAVAILABLE_INFORMATION)
      return tovelin::fail(3, rv::GeneralError);
    std::unique_ptr<RSA, RsaFree> rsa(RSA_new());
    BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(t[0].ulValueLen), nullptr);
    BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(t[1].ulValueLen), nullptr);
    // RSA_set0_key takes over n and e when it succeeds, and rsa then frees them. On failure they
    // still belong to this function; BN_free accepts null, so it does not matter which step
    // failed.
    if (!rsa || !n || !e || !RSA_set0_key(rsa.get(), n, e, nullptr)) {
      BN_free(n);
      BN_free(e);
      return tovelin::fail(4, rv::GeneralError);
    }
    // The PSS check below reads a block of RSA_size bytes from em, so the signature has to have
    // this length.
    const size_t k = static_cast<size_t>(RSA_size(rsa.get()));
    if (signatureLength != t[0].ulValueLen || signatureLength != k)
      return tovelin::fail(5, Rv{CKR_SIGNATURE_LEN_RANGE});
    std::vector<uint8_t> em(signatureLength + 20);
    if (RSA_public_decrypt(static_cast<int>(signatureLength), signature, em.data(), rsa.get(),
                           RSA_NO_PADDING) < 0) {
      TLOG_WARN("Public Decryption failed");
      return tovelin::fail(7, rv::GeneralError);
    }
    const EVP_MD* md = digestOf(s.hashAlg);
    const EVP_MD* mgf = digestOf(mgfHash(s.mgf));
    if (!md || !mgf) return tovelin::fail(7, Rv{CKR_SIGNATURE_INVALID});
    // OpenSSL takes a nonnegative salt length as exact, so a signature made with a salt of another
    // length is rejected.
    if (RSA_verify_PKCS1_PSS_mgf1(rsa.get(), mHash, md, mgf, em.data(), static_cast<int>(s.pssSaltLength)) !=
        1)
      return tovelin::fail(8, Rv{CKR_SIGNATURE_INVALID});
    return tovelin::done();
  });
}

}  // namespace tovelin11
