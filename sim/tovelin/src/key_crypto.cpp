// Low-level RSA keeps the key components as the token stores them.
#define OPENSSL_API_COMPAT 0x10100000L

#include "key_crypto.h"

#include "link_cipher.h"
#include "object_store.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <memory>

namespace tovsim {

namespace {

// Does RSA, elliptic-curve and block-cipher work on token objects whose attributes hold numbers as
// big-endian bytes. The operations rebuild OpenSSL keys or curve groups from those attributes,
// run, and return a status code, so no key structure outlives a call. The check and completion
// functions reject bad values and fill in missing RSA ones, while generation writes fresh
// components to attributes. The cipher code takes single blocks from OpenSSL and builds the
// chaining and feedback modes itself; its library context is what calls share.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// Also frees the numbers handed over with the RSA_set0 calls, which is why those are released from
// their own holders.
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Rsa = std::unique_ptr<RSA, RsaFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;

constexpr int kMinRsaBits = 512;
constexpr int kMaxRsaBits = 4096;

// Leading zeros vanish and empty input gives the number zero. Null means that the conversion
// failed.
Bn bn(const Bytes& b) { return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
Bn bn() { return Bn(BN_new()); }

Bn bnAttribute(const TokenObject& o, uint32_t type) {
  const Bytes* v = attribute(o, type);
  return v ? bn(*v) : nullptr;
}

// Pads on the left up to width and does not cut: a 31-byte value at width 32 gets one leading
// zero, a 33-byte one stays at 33. At width 0 the number zero gives no bytes.
Bytes bytes(const BIGNUM* b, size_t width = 0) {
  size_t n = std::max<size_t>(width, static_cast<size_t>(BN_num_bytes(b)));
  Bytes out(n);
  BN_bn2binpad(b, out.data(), static_cast<int>(n));
  return out;
}

void wipe(Bytes& b) { tovelin::secureWipe(b.data(), b.size()); }

// --- RSA ---

// The key of an object; the private components only when asked for and present.
Rsa rsaKey(const TokenObject& o, bool withPrivate) {
  Bn n = bnAttribute(o, CKA_MODULUS), e = bnAttribute(o, CKA_PUBLIC_EXPONENT);
  if (!n || !e) return nullptr;
  Rsa r(RSA_new());
  // OpenSSL takes the numbers over only when the call succeeds. Releasing them after the check
  // means that a failure still frees them here and a success does not free them twice.
  if (!r || RSA_set0_key(r.get(), n.get(), e.get(), nullptr) != 1) return nullptr;
  n.release();
  e.release();
  if (!withPrivate) return r;
  Bn d = bnAttribute(o, CKA_PRIVATE_EXPONENT), p = bnAttribute(o, CKA_PRIME_1),
     q = bnAttribute(o, CKA_PRIME_2);
  Bn dp = bnAttribute(o, CKA_EXPONENT_1), dq = bnAttribute(o, CKA_EXPONENT_2),
     qi = bnAttribute(o, CKA_COEFFICIENT);
  // One missing component makes the whole key null; there is no falling back to the public half.
  if (!d || !p || !q || !dp || !dq || !qi) return nullptr;
  // Null for n and e keeps the ones already set.
  if (RSA_set0_key(r.get(), nullptr, nullptr, d.get()) != 1) return nullptr;
  d.release();
  if (RSA_set0_factors(r.get(), p.get(), q.get()) != 1) return nullptr;
  p.release();
  q.release();
  if (RSA_set0_crt_params(r.get(), dp.get(), dq.get(), qi.get()) != 1) return nullptr;
  dp.release();
  dq.release();
  qi.release();
  return r;
}

bool rsaSizeFits(int bits) { return bits >= kMinRsaBits && bits <= kMaxRsaBits; }

// The exponent must be odd and above 1, and fit a 64-bit word.
bool exponentFits(const BIGNUM* e) { return BN_is_odd(e) && !BN_is_one(e) && BN_num_bits(e) <= 64; }

// Replaces attributes that are already there and stores numbers at their shortest length. With
// withPrivate set, r must hold d, both primes and the three CRT values.
void putComponents(TokenObject& o, const RSA* r, bool withPrivate) {
  o.attributes[CKA_MODULUS] = bytes(RSA_get0_n(r));
  o.attributes[CKA_PUBLIC_EXPONENT] = bytes(RSA_get0_e(r));
  if (!withPrivate) return;
  o.attributes[CKA_PRIVATE_EXPONENT] = bytes(RSA_get0_d(r));
  o.attributes[CKA_PRIME_1] = bytes(RSA_get0_p(r));
  o.attributes[CKA_PRIME_2] = bytes(RSA_get0_q(r));
  o.attributes[CKA_EXPONENT_1] = bytes(RSA_get0_dmp1(r));
  o.attributes[CKA_EXPONENT_2] = bytes(RSA_get0_dmq1(r));
  o.attributes[CKA_COEFFICIENT] = bytes(RSA_get0_iqmp(r));
}

// The modulus decides: a template that states 1024 for a modulus of 1023 significant bits is
// inconsistent, and one that states nothing gets the real length filled in.
uint32_t checkModulusBits(TokenObject& o, const RSA* r) {
  int bits = RSA_bits(r);
  if (!rsaSizeFits(bits)) return kKeySizeRange;
  auto given = ulongAttribute(o, CKA_MODULUS_BITS);
  if (given && *given != static_cast<uint32_t>(bits)) return kTemplateInconsistent;
  setUlong(o, CKA_MODULUS_BITS, static_cast<uint32_t>(bits));
  return kOk;
}

// The primes and the public exponent give the rest of the key.
Rsa rsaFromPrimes(const TokenObject& o) {
  Bn p = bnAttribute(o, CKA_PRIME_1), q = bnAttribute(o, CKA_PRIME_2),
     e = bnAttribute(o, CKA_PUBLIC_EXPONENT);
  BnCtx ctx(BN_CTX_new());
  Bn n = bn(), p1 = bn(), q1 = bn(), phi = bn(), d = bn(), dp = bn(), dq = bn(), qi = bn();
  if (!p || !q || !e || !ctx || !n || !p1 || !q1 || !phi || !d || !dp || !dq || !qi) return nullptr;
  // In small numbers, p = 11, q = 3 and e = 3 give n = 33, phi = 20, d = 7, dp = 7, dq = 1 and qi
  // = 4. An exponent that shares a factor with phi has no inverse and ends in null. Primality is
  // not tested here; rsaCompletePrivate does that with RSA_check_key.
  if (!BN_mul(n.get(), p.get(), q.get(), ctx.get()) || !BN_sub(p1.get(), p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), q.get(), BN_value_one()) || !BN_mul(phi.get(), p1.get(), q1.get(), ctx.get()) ||
      !BN_mod_inverse(d.get(), e.get(), phi.get(), ctx.get()) ||
      !BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) || !BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) ||
      !BN_mod_inverse(qi.get(), q.get(), p.get(), ctx.get()))
    return nullptr;
  Rsa r(RSA_new());
  if (!r || RSA_set0_key(r.get(), n.get(), e.get(), d.get()) != 1) return nullptr;
  n.release(), e.release(), d.release();
  if (RSA_set0_factors(r.get(), p.get(), q.get()) != 1) return nullptr;
  p.release(), q.release();
  if (RSA_set0_crt_params(r.get(), dp.get(), dq.get(), qi.get()) != 1) return nullptr;
  dp.release(), dq.release(), qi.release();
  return r;
}

bool hasAll(const TokenObject& o, std::initializer_list<uint32_t> types) {
  for (uint32_t t : types)
    if (!attribute(o, t)) return false;
  return true;
}

// The block of a raw RSA operation: the data right-aligned in k bytes, below the modulus.
bool rawBlock(const RSA* r, const Bytes& data, Bytes& block) {
  size_t k = static_cast<size_t>(RSA_size(r));
  if (data.size() > k) return false;
  block.assign(k - data.size(), 0);
  block.insert(block.end(), data.begin(), data.end());
  // The right length is not enough: a block of k bytes can still be a number at or above the
  // modulus, which the raw operation does not take.
  Bn m = bn(block);
  return m && BN_cmp(m.get(), RSA_get0_n(r)) < 0;
}

// SHA-1 DigestInfo head.
const uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                   0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr size_t kSha1Length = 20;

// A 20-byte digest comes out as 35 bytes. Its length has to be checked beforehand, as pkcs1Payload
// does.
Bytes withSha1DigestInfo(const Bytes& digest) {
  Bytes out(kSha1DigestInfo, kSha1DigestInfo + sizeof(kSha1DigestInfo));
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// What a PKCS#1 v1.5 signature block carries. Firmware that takes no mechanism field treats a bare
// 20-byte block as a SHA-1 digest (the hash-then-sign path of those versions sends the digest alone);
// the SHA-1 mechanism always does.
bool pkcs1Payload(uint32_t mechanism, const Bytes& data, Bytes& payload) {
  // With mechanism 0 a 20-byte digest grows to 35 bytes, and data that arrives already wrapped
  // passes unchanged, so both give the same block. With CKM_RSA_PKCS, 20 bytes stay 20.
  if (mechanism == CKM_SHA1_RSA_PKCS || (mechanism == 0 && data.size() == kSha1Length)) {
    if (data.size() != kSha1Length) return false;
    payload = withSha1DigestInfo(data);
  } else {
    payload = data;
  }
  return true;
}

// --- elliptic curves ---

Group curveGroup(int nid) { return Group(EC_GROUP_new_by_curve_name(nid)); }

Group groupOf(const TokenObject& o) {
  const Bytes* params = attribute(o, CKA_EC_PARAMS);
  auto nid = params ? curveNid(*params) : std::nullopt;
  return nid ? curveGroup(*nid) : nullptr;
}

// Rounds up: an order of 521 bits takes 66 bytes.
size_t orderBytes(const EC_GROUP* g) { return (static_cast<size_t>(EC_GROUP_order_bits(g)) + 7) / 8; }

// DER OCTET STRING around an encoded point.
Bytes octetString(const Bytes& content) {
  // DER wants the shortest length form. A 65-byte point gets the head 04 41, a 133-byte one 04 81
  // 85.
  Bytes out{0x04};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The first call has no buffer and reports the size, 65 bytes on a 256-bit curve; the second
// writes. An empty result means failure.
Bytes encodePoint(const EC_GROUP* g, const EC_POINT* p) {
  size_t n = EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  Bytes out(n);
  if (n == 0 || EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), n, nullptr) != n)
    return {};
  return out;
}

// A scalar in [1, order).
bool scalarInRange(const EC_GROUP* g, const BIGNUM* d) {
  return !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, EC_GROUP_get0_order(g)) < 0;
}

// The range call draws from 0 to the order less 1, so a zero is drawn again. The result serves as
// a private key in ecGenerate and as the per-signature k in ecdsaSign.
Bn randomScalar(const EC_GROUP* g) {
  Bn k = bn();
  do {
    if (!k || !BN_priv_rand_range(k.get(), EC_GROUP_get0_order(g))) return nullptr;
  } while (BN_is_zero(k.get()));
  return k;
}

// --- ciphers ---

// Single DES lives in OpenSSL's legacy provider; the token keeps its own library context for it.
OSSL_LIB_CTX* cipherLibrary() {
  // Built on first use and kept for the life of the process; the static's initializer runs once
  // even with several threads.
  static OSSL_LIB_CTX* lib = [] {
    OSSL_LIB_CTX* l = OSSL_LIB_CTX_new();
    if (l) {
      // Loading a provider explicitly turns off the automatic fallback to the default one, so both
      // are loaded by name: AES and triple DES come from the default provider.
      OSSL_PROVIDER_load(l, "default");
      OSSL_PROVIDER_load(l, "legacy");
    }
    return l;
  }();
  return lib;
}

// Type and length have to fit together, or the result is null. The names are ECB ones because
// cipherRun does the chaining itself.
const char* blockCipherName(uint32_t keyType, size_t keyLength) {
  if (keyType == CKK_DES && keyLength == 8) return "DES-ECB";
  if (keyType == CKK_DES3 && keyLength == 24) return "DES-EDE3-ECB";
  if (keyType == CKK_AES && keyLength == 16) return "AES-128-ECB";
  if (keyType == CKK_AES && keyLength == 24) return "AES-192-ECB";
  if (keyType == CKK_AES && keyLength == 32) return "AES-256-ECB";
  return nullptr;
}

// One block cipher in one direction, block by block.
class BlockCipher {
 public:
  // Padding is off so that a block put in comes out at once; with it on, decryption would hold the
  // last block back and run would see no output.
  BlockCipher(const char* name, const Bytes& key, bool encrypt) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(cipherLibrary(), name, nullptr);
    ctx_.reset(EVP_CIPHER_CTX_new());
    ok_ = cipher && ctx_ &&
          EVP_CipherInit_ex(ctx_.get(), cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
    if (ok_) block_ = static_cast<size_t>(EVP_CIPHER_get_block_size(cipher));
    // The context keeps its own reference after a successful init, and a null cipher is allowed
    // here.
    EVP_CIPHER_free(cipher);
  }
  bool ok() const { return ok_; }
  size_t block() const { return block_; }
  // Needs ok() to be true and block() bytes at both pointers. ECB carries nothing from one block
  // to the next, so one object can serve a whole message.
  bool run(const uint8_t* in, uint8_t* out) {
    int n = 0;
    return EVP_CipherUpdate(ctx_.get(), out, &n, in, static_cast<int>(block_)) == 1 &&
           static_cast<size_t>(n) == block_;
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx_;
  size_t block_ = 0;
  bool ok_ = false;
};

bool isAesMechanism(uint32_t m) { return m == CKM_AES_ECB || m == CKM_AES_CBC; }
bool isEcb(uint32_t m) { return m == CKM_DES_ECB || m == CKM_DES3_ECB || m == CKM_AES_ECB; }
bool isCbc(uint32_t m) { return m == CKM_DES_CBC || m == CKM_DES3_CBC || m == CKM_AES_CBC; }

}  // namespace

// Missing values are reported before bad ones. On success the object also carries
// CKA_MODULUS_BITS.
uint32_t rsaCheckPublic(TokenObject& o) {
  if (!hasAll(o, {CKA_MODULUS, CKA_PUBLIC_EXPONENT})) return kTemplateIncomplete;
  Rsa r = rsaKey(o, false);
  if (!r) return kDeviceError;
  // A product of two odd primes is odd, so an even modulus is refused before its size is looked
  // at.
  if (!BN_is_odd(RSA_get0_n(r.get())) || !exponentFits(RSA_get0_e(r.get()))) return kAttributeValueInvalid;
  return checkModulusBits(o, r.get());
}

// Takes either the eight components or the two primes with the public exponent; other subsets are
// incomplete. A template with the primes, e and d but no CRT values goes the second way.
uint32_t rsaCompletePrivate(TokenObject& o) {
  const bool all = hasAll(o, {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                              CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT});
  Rsa r;
  if (all)
    r = rsaKey(o, true);
  else if (hasAll(o, {CKA_PRIME_1, CKA_PRIME_2, CKA_PUBLIC_EXPONENT}))
    r = rsaFromPrimes(o);
  else
    return kTemplateIncomplete;
  if (!r) return kTemplateInconsistent;
  if (!rsaSizeFits(RSA_bits(r.get()))) return kKeySizeRange;
  // RSA_check_key tests the primes and how the components relate, for full templates and derived
  // keys alike. The size test comes before it, so oversized numbers do not reach the slow
  // primality tests.
  if (!exponentFits(RSA_get0_e(r.get())) || RSA_check_key(r.get()) != 1) return kTemplateInconsistent;
  if (!all) {
    // Only what the template lacked is added; given values stay as they came.
    TokenObject full;
    // putComponents assigns, so running it on o would replace given values. It fills a scratch
    // object instead, and emplace skips the types o already has.
    putComponents(full, r.get(), true);
    for (auto& [type, value] : full.attributes) o.attributes.emplace(type, std::move(value));
  }
  return kOk;
}

uint32_t rsaGenerate(uint32_t bits, const Bytes* exponent, bool x931, TokenObject& pub, TokenObject& priv) {
  // X9.31 sizes start at 1024 and go in steps of 256: 1280 passes, 1100 does not. A bit count too
  // large for an int turns negative and fails the range.
  if (!rsaSizeFits(static_cast<int>(bits)) || (x931 && (bits < 1024 || bits % 256 != 0)))
    return kKeySizeRange;
  Bn e = exponent ? bn(*exponent) : bn();
  if (!e || (!exponent && !BN_set_word(e.get(), RSA_F4))) return kDeviceError;
  if (!exponentFits(e.get())) return kAttributeValueInvalid;
  Rsa r(RSA_new());
  int ok = !r     ? 0
           : x931 ? RSA_X931_generate_key_ex(r.get(), static_cast<int>(bits), e.get(), nullptr)
                  : RSA_generate_key_ex(r.get(), static_cast<int>(bits), e.get(), nullptr);
  // Neither object is touched until the key exists. The private one gets n and e as well, which
  // rsaKey needs to rebuild it.
  if (ok != 1) return kDeviceError;
  putComponents(pub, r.get(), false);
  putComponents(priv, r.get(), true);
  setUlong(pub, CKA_MODULUS_BITS, bits);
  return kOk;
}

uint32_t rsaSign(const TokenObject& key, uint32_t mechanism, const Bytes& data, Bytes& out) {
  Rsa r = rsaKey(key, true);
  if (!r) return kDeviceError;
  Bytes block;
  int padding = RSA_PKCS1_PADDING;
  // Raw data has to form a number below the modulus. In the other branch the padding takes at
  // least 11 bytes, so a 1024-bit key signs a payload of at most 117 bytes.
  if (mechanism == CKM_RSA_X_509) {
    if (!rawBlock(r.get(), data, block)) return kDataLenRange;
    padding = RSA_NO_PADDING;
  } else if (!pkcs1Payload(mechanism, data, block) ||
             block.size() + RSA_PKCS1_PADDING_SIZE > static_cast<size_t>(RSA_size(r.get()))) {
    return kDataLenRange;
  }
  out.assign(static_cast<size_t>(RSA_size(r.get())), 0);
  // Success gives the modulus length, leading zeros included; an error gives -1, which the
  // comparison below catches too.
  int n = RSA_private_encrypt(static_cast<int>(block.size()), block.data(), out.data(), r.get(), padding);
  wipe(block);
  if (n != RSA_size(r.get())) return kDeviceError;
  return kOk;
}

// Builds the block rsaSign would have signed and compares it with the one the public key recovers.
// Data that cannot form a block counts as a bad signature here, where rsaSign reports a length
// error.
uint32_t rsaVerify(const TokenObject& key, uint32_t mechanism, const Bytes& data, const Bytes& signature) {
  Rsa r = rsaKey(key, false);
  if (!r) return kDeviceError;
  const size_t k = static_cast<size_t>(RSA_size(r.get()));
  if (signature.size() != k) return kSignatureLenRange;
  Bytes expected;
  int padding = RSA_PKCS1_PADDING;
  if (mechanism == CKM_RSA_X_509) {
    if (!rawBlock(r.get(), data, expected)) return kSignatureInvalid;
    padding = RSA_NO_PADDING;
  } else if (!pkcs1Payload(mechanism, data, expected)) {
    return kSignatureInvalid;
  }
  Bytes recovered(k);
  int n = RSA_public_decrypt(static_cast<int>(k), signature.data(), recovered.data(), r.get(), padding);
  if (n < 0) return kSignatureInvalid;
  // A raw recovery stays at k bytes, leading zeros included, to match rawBlock; a padded one
  // shrinks to its payload.
  recovered.resize(static_cast<size_t>(n));
  return recovered == expected ? kOk : kSignatureInvalid;
}

uint32_t rsaEncrypt(const TokenObject& key, uint32_t mechanism, const Bytes& in, Bytes& out) {
  Rsa r = rsaKey(key, false);
  if (!r) return kDeviceError;
  const size_t k = static_cast<size_t>(RSA_size(r.get()));
  // A copy, so that the wipe after the operation leaves the caller's data alone.
  Bytes block = in;
  int padding = RSA_PKCS1_PADDING;
  if (mechanism == CKM_RSA_X_509) {
    if (!rawBlock(r.get(), in, block)) return kDataLenRange;
    padding = RSA_NO_PADDING;
  } else if (in.size() + RSA_PKCS1_PADDING_SIZE > k) {
    return kDataLenRange;
  }
  out.assign(k, 0);
  // PKCS#1 encryption pads with random bytes, so equal inputs give different outputs; the raw mode
  // gives the same output each time.
  int n = RSA_public_encrypt(static_cast<int>(block.size()), block.data(), out.data(), r.get(), padding);
  wipe(block);
  return n == static_cast<int>(k) ? kOk : kDeviceError;
}

uint32_t rsaDecrypt(const TokenObject& key, uint32_t mechanism, const Bytes& in, Bytes& out) {
  Rsa r = rsaKey(key, true);
  if (!r) return kDeviceError;
  const size_t k = static_cast<size_t>(RSA_size(r.get()));
  // A ciphertext whose leading zeros were stripped is refused, not padded out.
  if (in.size() != k) return kEncryptedDataLenRange;
  out.assign(k, 0);
  int n = RSA_private_decrypt(static_cast<int>(k), in.data(), out.data(), r.get(),
                              mechanism == CKM_RSA_X_509 ? RSA_NO_PADDING : RSA_PKCS1_PADDING);
  if (n < 0) {
    // Wiped before it is cleared, as clear leaves the bytes in memory.
    wipe(out);
    out.clear();
    return kEncryptedDataInvalid;
  }
  // Raw decryption keeps k bytes, leading zeros included; with padding the result is the message
  // alone, which may be empty.
  out.resize(static_cast<size_t>(n));
  return kOk;
}

// Takes a DER object identifier that names a prime-field curve. Explicit curve parameters are a
// SEQUENCE and fail to decode.
std::optional<int> curveNid(const Bytes& params) {
  const unsigned char* p = params.data();
  ASN1_OBJECT* oid = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(params.size()));
  if (!oid) return std::nullopt;
  // Decoding moves p past the object, so trailing bytes show up as p short of the end.
  const bool whole = p == params.data() + params.size();
  int nid = OBJ_obj2nid(oid);
  ASN1_OBJECT_free(oid);
  if (!whole || nid == NID_undef) return std::nullopt;
  // A known identifier need not name a curve; building the group settles that and gives the field
  // type.
  Group g = curveGroup(nid);
  if (!g || EC_GROUP_get_field_type(g.get()) != NID_X9_62_prime_field) return std::nullopt;
  return nid;
}

// Tests a stated component against the named curve: code 16 and 17 stand against a and b, 18
// against the field prime, 19 against the order, 20 and 21 against the generator's x and y. Other
// codes give false.
bool curveComponentMatches(int nid, uint8_t code, bool negative, const Bytes& magnitude) {
  Group g = curveGroup(nid);
  BnCtx ctx(BN_CTX_new());
  Bn p = bn(), a = bn(), b = bn(), value = bn(magnitude), reduced = bn();
  if (!g || !ctx || !p || !a || !b || !value || !reduced ||
      !EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), ctx.get()))
    return false;
  BN_set_negative(value.get(), negative ? 1 : 0);
  const BIGNUM* expected = nullptr;
  Bn gx = bn(), gy = bn();
  switch (code) {
    case 16:
    case 17:
      // a and b may come as negative numbers. Modulo 23, for instance, -3 and 20 are the same, so
      // the value is brought into 0 to p - 1, the form the group gives.
      if (!BN_nnmod(reduced.get(), value.get(), p.get(), ctx.get())) return false;
      return BN_cmp(reduced.get(), code == 16 ? a.get() : b.get()) == 0;
    case 18:
      expected = p.get();
      break;
    case 19:
      expected = EC_GROUP_get0_order(g.get());
      break;
    case 20:
    case 21:
      if (!gx || !gy ||
          !EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), gx.get(), gy.get(),
                                           ctx.get()))
        return false;
      expected = code == 20 ? gx.get() : gy.get();
      break;
    default:
      return false;
  }
  // These are compared unreduced, since the prime modulo itself would be zero, and a minus sign
  // rules them out.
  return !negative && BN_cmp(value.get(), expected) == 0;
}

// Leaves the object as it is. The point has to be a DER OCTET STRING around an uncompressed point,
// the form ecGenerate stores.
uint32_t ecCheckPublic(TokenObject& o) {
  const Bytes* params = attribute(o, CKA_EC_PARAMS);
  const Bytes* point = attribute(o, CKA_EC_POINT);
  if (!params || !point) return kTemplateIncomplete;
  Group g = groupOf(o);
  if (!g) return kDomainParamsInvalid;
  const unsigned char* p = point->data();
  ASN1_OCTET_STRING* os = d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(point->size()));
  if (!os) return kAttributeValueInvalid;
  Bytes content(os->data, os->data + os->length);
  const bool whole = p == point->data() + point->size();
  ASN1_OCTET_STRING_free(os);
  Point q(EC_POINT_new(g.get()));
  // The first byte rules out compressed points and the lone zero byte of infinity;
  // EC_POINT_oct2point then checks the length and that the point lies on the curve.
  if (!whole || content.empty() || content[0] != POINT_CONVERSION_UNCOMPRESSED || !q ||
      EC_POINT_oct2point(g.get(), q.get(), content.data(), content.size(), nullptr) != 1)
    return kAttributeValueInvalid;
  return kOk;
}

// Leading zeros in the value make no difference, as the range test looks at the number.
uint32_t ecCheckPrivate(TokenObject& o) {
  const Bytes* value = attribute(o, CKA_VALUE);
  if (!attribute(o, CKA_EC_PARAMS) || !value) return kTemplateIncomplete;
  Group g = groupOf(o);
  if (!g) return kDomainParamsInvalid;
  Bn d = bn(*value);
  return d && scalarInRange(g.get(), d.get()) ? kOk : kAttributeValueInvalid;
}

uint32_t ecGenerate(const Bytes& params, TokenObject& pub, TokenObject& priv) {
  auto nid = curveNid(params);
  if (!nid) return kDomainParamsInvalid;
  Group g = curveGroup(*nid);
  Bn d = g ? randomScalar(g.get()) : nullptr;
  Point q(g ? EC_POINT_new(g.get()) : nullptr);
  // With the other point and factor null this is d times the generator.
  if (!d || !q || EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, nullptr) != 1)
    return kDeviceError;
  Bytes point = encodePoint(g.get(), q.get());
  if (point.empty()) return kDeviceError;
  pub.attributes[CKA_EC_PARAMS] = params;
  pub.attributes[CKA_EC_POINT] = octetString(point);
  priv.attributes[CKA_EC_PARAMS] = params;
  // Kept at the order's full width: 66 bytes for a 521-bit order, even when the scalar would fit
  // in fewer.
  priv.attributes[CKA_VALUE] = bytes(d.get(), orderBytes(g.get()));
  return kOk;
}

uint32_t ecdsaSign(const TokenObject& key, const Bytes& hash, Bytes& out) {
  Group g = groupOf(key);
  Bn d = bnAttribute(key, CKA_VALUE);
  if (!g || !d) return kDeviceError;
  const BIGNUM* n = EC_GROUP_get0_order(g.get());
  const size_t width = orderBytes(g.get());
  // The token cuts the hash to the order's length in whole bytes and shifts nothing: for orders whose
  // bit length is no multiple of 8 the value keeps up to 7 bits more than ECDSA's leftmost-bits rule.
  // The host verifies with the same rule, so the simulator keeps it.
  Bytes kept(hash.begin(), hash.begin() + static_cast<long>(std::min(hash.size(), width)));
  Bn e = bn(kept);
  BnCtx ctx(BN_CTX_new());
  Point R(EC_POINT_new(g.get()));
  Bn x = bn(), r = bn(), s = bn(), kinv = bn(), t = bn();
  if (!e || !ctx || !R || !x || !r || !s || !kinv || !t) return kDeviceError;
  // A zero r or s makes no valid signature, so the round is repeated with a new k. On real curves
  // that hardly happens, and 64 tries bound the loop.
  for (int attempt = 0; attempt < 64; ++attempt) {
    // k has to be fresh and secret: one k used for two different hashes gives d away.
    Bn k = randomScalar(g.get());
    if (!k || EC_POINT_mul(g.get(), R.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(g.get(), R.get(), x.get(), nullptr, ctx.get()) != 1 ||
        !BN_nnmod(r.get(), x.get(), n, ctx.get()))
      return kDeviceError;
    if (BN_is_zero(r.get())) continue;
    // s = k^-1 (e + r d) mod n
    if (!BN_mod_inverse(kinv.get(), k.get(), n, ctx.get()) ||
        !BN_mod_mul(t.get(), r.get(), d.get(), n, ctx.get()) ||
        !BN_mod_add(t.get(), t.get(), e.get(), n, ctx.get()) ||
        !BN_mod_mul(s.get(), kinv.get(), t.get(), n, ctx.get()))
      return kDeviceError;
    // With n = 23, k = 5, e = 3, r = 4 and d = 2, the inverse of k is 14, e + r d is 11, and s is
    // 154 mod 23 = 16. The modular sum also reduces an e above the order.
    if (BN_is_zero(s.get())) continue;
    // r and s follow each other at the order's width, not in DER: 64 bytes for a 256-bit order,
    // 132 for 521 bits. Dropped leading zeros would lose the split between them.
    out = bytes(r.get(), width);
    Bytes sb = bytes(s.get(), width);
    out.insert(out.end(), sb.begin(), sb.end());
    return kOk;
  }
  return kDeviceError;
}

// The set cipherRun is written for. Its last branch takes what the earlier ones do not name, so a
// mechanism has to pass here first.
bool isCipherMechanism(uint32_t m) {
  switch (m) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
    case CKM_AES_ECB:
    case CKM_AES_CBC:
      return true;
    default:
      return false;
  }
}

uint32_t cipherRun(const TokenObject& key, uint32_t m, const Bytes& iv, bool encrypt, const Bytes& in,
                   Bytes& out) {
  const uint32_t type = keyType(key);
  const bool aesKey = type == CKK_AES;
  // Between single and triple DES the key decides, not the mechanism: CKM_DES_CBC with a 24-byte
  // CKK_DES3 key runs triple DES.
  if (isAesMechanism(m) != aesKey || (!aesKey && type != CKK_DES && type != CKK_DES3))
    return kKeyTypeInconsistent;
  const Bytes* value = attribute(key, CKA_VALUE);
  const char* name = value ? blockCipherName(type, value->size()) : nullptr;
  if (!name) return kKeyTypeInconsistent;
  // The feedback modes and encryption only ever run the cipher forwards.
  const bool forwards = encrypt || !(isEcb(m) || isCbc(m));
  BlockCipher cipher(name, *value, forwards);
  if (!cipher.ok()) return kDeviceError;
  const size_t bs = cipher.block();
  // ECB must come without an IV; the other modes need exactly one block, 16 bytes for AES and 8
  // for DES.
  if (isEcb(m) ? !iv.empty() : iv.size() != bs) return kMechanismParamInvalid;
  if ((isEcb(m) || isCbc(m)) && in.size() % bs != 0) return encrypt ? kDataLenRange : kEncryptedDataLenRange;

  out.assign(in.size(), 0);
  // The register starts as the IV and then holds what the mode feeds back. In ECB it is empty and
  // unused.
  Bytes reg = iv, block(bs);
  for (size_t at = 0; at < in.size();) {
    const uint8_t* src = in.data() + at;
    uint8_t* dst = out.data() + at;
    if (isEcb(m)) {
      if (!cipher.run(src, dst)) return kDeviceError;
      at += bs;
    } else if (isCbc(m)) {
      if (encrypt) {
        for (size_t i = 0; i < bs; ++i) block[i] = src[i] ^ reg[i];
        if (!cipher.run(block.data(), dst)) return kDeviceError;
        reg.assign(dst, dst + bs);
      } else {
        if (!cipher.run(src, block.data())) return kDeviceError;
        for (size_t i = 0; i < bs; ++i) dst[i] = block[i] ^ reg[i];
        // Chaining runs on ciphertext, which is the input in this direction; storing dst would
        // garble the next block.
        reg.assign(src, src + bs);
      }
      at += bs;
    } else if (m == CKM_DES_OFB64 || m == CKM_DES_CFB64) {
      if (!cipher.run(reg.data(), block.data())) return kDeviceError;
      // The last piece may be short: 20 bytes go as 8, 8 and 4, and the spare keystream is
      // dropped.
      size_t n = std::min(bs, in.size() - at);
      for (size_t i = 0; i < n; ++i) dst[i] = src[i] ^ block[i];
      // OFB feeds back the cipher's own output, so the data has no effect on the keystream.
      if (m == CKM_DES_OFB64)
        reg = block;
      else  // the register takes the ciphertext block
        std::copy(encrypt ? dst : src, (encrypt ? dst : src) + n, reg.begin());
      at += n;
    } else {  // 8-bit feedback: one cipher run per byte, the register shifts by a byte
      if (!cipher.run(reg.data(), block.data())) return kDeviceError;
      dst[0] = src[0] ^ block[0];
      // CFB8 feeds back the ciphertext byte, which is the output when encrypting and the input
      // when decrypting.
      uint8_t feed = m == CKM_DES_OFB8 ? block[0] : (encrypt ? dst[0] : src[0]);
      // The oldest byte leaves in front and the new one joins at the end, so the register keeps
      // the block length the next run needs.
      reg.erase(reg.begin());
      reg.push_back(feed);
      at += 1;
    }
  }
  // After the last round these can still hold keystream or decrypted data.
  tovelin::secureWipe(block.data(), block.size());
  tovelin::secureWipe(reg.data(), reg.size());
  return kOk;
}

}  // namespace tovsim
