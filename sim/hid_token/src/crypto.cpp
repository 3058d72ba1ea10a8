/*
 * Wraps OpenSSL for the card commands: random bytes, RSA keys and operations, and the block
 * ciphers of session keys. Private keys are kept as DER bytes and turned into a Pkey for each use,
 * while keys that arrive as plain numbers are assembled through fromParams. Decryption with
 * padding builds on the raw RSA operation and checks the padding itself. For symmetric work,
 * cipherSpec maps an algorithm number to the parameters from which a BlockCipher is set up, and
 * its run is then called on whole blocks. Unusable input mostly comes back as an empty result,
 * whereas failed random, key generation or cipher calls throw.
 */
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "apdu.h"

namespace hidsim {

namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Clears the number before freeing it, since private exponents and primes pass through this type.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The bytes are read as a big-endian number.
Bn bnOf(const uint8_t* p, size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

Bn rsaNumber(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which the caller then owns. If the key
  // lacks the parameter the result is null, so callers test it.
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  return Bn(b);
}

// The builder stays with the caller, who frees it. It refers to the pushed numbers until
// OSSL_PARAM_BLD_to_param has run, so they must still be alive here. A failure at any stage gives
// a null key.
Pkey fromParams(OSSL_PARAM_BLD* bld, int selection) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0)
    EVP_PKEY_fromdata(ctx.get(), &key, selection, params);
  OSSL_PARAM_free(params);
  return Pkey(key);
}

}  // namespace

Bytes randomBytes(size_t n) {
  Bytes out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes");
  return out;
}

Bytes generateRsaKey(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key) throw std::runtime_error("RSA key generation");
  // Ownership is taken at once so that the throw below does not leak the key.
  Pkey owned(key);
  // The first call just measures. The second writes and moves its pointer forward, which is why it
  // gets the copy p.
  int n = i2d_PrivateKey(key, nullptr);
  Bytes der(static_cast<size_t>(n > 0 ? n : 0));
  unsigned char* p = der.data();
  if (n <= 0 || i2d_PrivateKey(key, &p) != n) throw std::runtime_error("RSA key encoding");
  return der;
}

Pkey loadRsaKey(const Bytes& der) {
  const unsigned char* p = der.data();
  Pkey key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
  // The decoder accepts other key types as well; those are dropped, so callers see either an RSA
  // key or null.
  if (key && !EVP_PKEY_is_a(key.get(), "RSA")) key.reset();
  return key;
}

Pkey rsaPublicKey(const Bytes& modulus, const Bytes& exponent) {
  Bn n = bnOf(modulus.data(), modulus.size()), e = bnOf(exponent.data(), exponent.size());
  // Zero is refused for both numbers before a key is built from them.
  if (!n || !e || BN_is_zero(n.get()) || BN_is_zero(e.get())) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return nullptr;
  Pkey key;
  if (OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()))
    key = fromParams(bld, EVP_PKEY_PUBLIC_KEY);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

int rsaBits(EVP_PKEY* key) { return EVP_PKEY_get_bits(key); }

Bytes rsaModulus(EVP_PKEY* key) {
  Bn n = rsaNumber(key, OSSL_PKEY_PARAM_RSA_N);
  // The length follows from the bit length, 256 bytes for 2048 bits, and the number is written
  // big-endian into exactly that many.
  Bytes out((static_cast<size_t>(rsaBits(key)) + 7) / 8);
  if (!n || BN_bn2binpad(n.get(), out.data(), static_cast<int>(out.size())) < 0)
    throw std::runtime_error("modulus");
  return out;
}

std::optional<Bytes> rsaExponent4(EVP_PKEY* key) {
  Bn e = rsaNumber(key, OSSL_PKEY_PARAM_RSA_E);
  // Filled with zeros on the left: 65537 becomes 00 01 00 01. An exponent that needs more than 4
  // bytes gives no result.
  Bytes out(4);
  if (!e || BN_bn2binpad(e.get(), out.data(), 4) < 0) return std::nullopt;
  return out;
}

std::optional<Bytes> rsaKeyFromBlob(const Bytes& blob) {
  // The size is tested first, so the reads at fixed offsets below stay inside the blob.
  if (blob.size() != 1164 || le32At(blob.data()) != 0x10000) return std::nullopt;
  const uint32_t bits = le32At(blob.data() + 4);
  // A multiple of 16 makes k and h whole bytes, and the limit of 2048 keeps each number within its
  // field: the widest modulus starts at 264 - 256 = 8, right behind the two header words.
  if (bits < 512 || bits > 2048 || bits % 16 != 0) return std::nullopt;
  const size_t k = bits / 8, h = k / 2;
  // Each number right-aligned in its field.
  struct Field {
    // end is the offset just past the field. For a 1024-bit key k is 128 and h is 64, so the
    // modulus is read from 136 to 263 and the first factor from 588 to 651.
    const char* name;
    size_t end, width;
  } fields[] = {
      {OSSL_PKEY_PARAM_RSA_N, 264, k},          {OSSL_PKEY_PARAM_RSA_E, 268, 4},
      {OSSL_PKEY_PARAM_RSA_D, 524, k},          {OSSL_PKEY_PARAM_RSA_FACTOR1, 652, h},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, 780, h},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, 908, h},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, 1036, h}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 1164, h},
  };
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (!bld) return std::nullopt;
  // Keeps the numbers alive until fromParams has used them, because the builder holds pointers to
  // them and not copies.
  std::vector<Bn> numbers;
  bool ok = true;
  for (const auto& f : fields) {
    numbers.push_back(bnOf(blob.data() + f.end - f.width, f.width));
    // One missing or zero number spoils the whole blob; after that no more are pushed.
    ok = ok && numbers.back() && !BN_is_zero(numbers.back().get()) &&
         OSSL_PARAM_BLD_push_BN(bld, f.name, numbers.back().get());
  }
  Pkey key = ok ? fromParams(bld, EVP_PKEY_KEYPAIR) : nullptr;
  OSSL_PARAM_BLD_free(bld);
  // The modulus must really have the length that the header states.
  if (!key || rsaBits(key.get()) != static_cast<int>(bits)) return std::nullopt;
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Checks that the parts fit together as a key pair, so numbers that are well-formed but
  // unrelated are refused before anything is stored.
  if (!check || EVP_PKEY_check(check.get()) != 1) return std::nullopt;
  int n = i2d_PrivateKey(key.get(), nullptr);
  if (n <= 0) return std::nullopt;
  Bytes der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_PrivateKey(key.get(), &p);
  return der;
}

// Without padding, the private operation is OpenSSL's decrypt and the public one its encrypt. The
// block must be as long as the modulus and its value below it; otherwise there is no result.
std::optional<Bytes> rsaRaw(EVP_PKEY* key, const Bytes& block, bool usePrivate) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return std::nullopt;
  int ok = usePrivate ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
  if (ok <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0) return std::nullopt;
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t len = out.size();
  ok = usePrivate ? EVP_PKEY_decrypt(ctx.get(), out.data(), &len, block.data(), block.size())
                  : EVP_PKEY_encrypt(ctx.get(), out.data(), &len, block.data(), block.size());
  if (ok <= 0) return std::nullopt;
  out.resize(len);
  return out;
}

std::optional<Bytes> rsaSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& data) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return std::nullopt;
  // With a digest set, data is taken as the finished hash and wrapped in a DigestInfo; without one
  // the bytes go into the padding unchanged.
  if (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) return std::nullopt;
  Bytes out(static_cast<size_t>(EVP_PKEY_get_size(key)));
  size_t len = out.size();
  if (EVP_PKEY_sign(ctx.get(), out.data(), &len, data.data(), data.size()) <= 0) return std::nullopt;
  out.resize(len);
  return out;
}

bool rsaVerify(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const Bytes& signature) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    return false;
  if (md && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) <= 0) return false;
  // OpenSSL answers 1 for a match and 0 or a negative value otherwise, so the comparison with 1
  // also turns errors into false.
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

std::optional<Bytes> rsaDecryptPkcs1(EVP_PKEY* key, const Bytes& block) {
  // The padding is checked here rather than by OpenSSL, whose answer to a bad block differs between
  // versions (newer ones return random bytes instead of an error).
  auto plain = rsaRaw(key, block, true);
  if (!plain) return std::nullopt;
  // Puts back any leading zeros missing from the result, so that the fixed positions tested below
  // hold.
  Bytes em(static_cast<size_t>(EVP_PKEY_get_size(key)) - plain->size(), 0);
  em.insert(em.end(), plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  size_t zero = 2;
  while (zero < em.size() && em[zero] != 0) ++zero;
  // The expected form is 00 02, at least 8 non-zero bytes, 00, then the message, so the separator
  // can stand at index 10 at the earliest. In a 128-byte block with the separator at 100, the
  // message is the last 27 bytes.
  if (em.size() < 11 || em[0] != 0 || em[1] != 2 || zero == em.size() || zero < 10) {
    OPENSSL_cleanse(em.data(), em.size());
    return std::nullopt;
  }
  Bytes out(em.begin() + static_cast<long>(zero + 1), em.end());
  OPENSSL_cleanse(em.data(), em.size());
  return out;
}

// Each entry gives the cipher, the block size, the key length taken from the command and whether
// it chains. The three DES key lengths share one triple-DES cipher, and the constructor of
// BlockCipher brings the key to 24 bytes.
std::optional<CipherSpec> cipherSpec(uint32_t algorithm) {
  switch (algorithm) {
    case 0x401:
      return CipherSpec{&EVP_sm4_ecb, 16, 16, false};
    case 0x402:
      return CipherSpec{&EVP_sm4_cbc, 16, 16, true};
    case 0x80000211:
      return CipherSpec{&EVP_des_ede3_ecb, 8, 8, false};
    case 0x80000212:
      return CipherSpec{&EVP_des_ede3_cbc, 8, 8, true};
    case 0x80000221:
      return CipherSpec{&EVP_des_ede3_ecb, 8, 16, false};
    case 0x80000222:
      return CipherSpec{&EVP_des_ede3_cbc, 8, 16, true};
    case 0x80000241:
      return CipherSpec{&EVP_des_ede3_ecb, 8, 24, false};
    case 0x80000242:
      return CipherSpec{&EVP_des_ede3_cbc, 8, 24, true};
    case 0x80000111:
      return CipherSpec{&EVP_aes_128_ecb, 16, 16, false};
    case 0x80000112:
      return CipherSpec{&EVP_aes_128_cbc, 16, 16, true};
    case 0x80000121:
      return CipherSpec{&EVP_aes_192_ecb, 16, 24, false};
    case 0x80000122:
      return CipherSpec{&EVP_aes_192_cbc, 16, 24, true};
    case 0x80000141:
      return CipherSpec{&EVP_aes_256_ecb, 16, 32, false};
    case 0x80000142:
      return CipherSpec{&EVP_aes_256_cbc, 16, 32, true};
    default:
      return std::nullopt;
  }
}

BlockCipher::BlockCipher(const CipherSpec& spec, const Bytes& key, const Bytes& iv, bool encrypt)
    : ctx_(EVP_CIPHER_CTX_new()) {
  // Single DES is three equal keys and two-key triple DES is K1 K2 K1, so one triple-DES cipher of
  // the default provider serves all three.
  Bytes k = key;
  if (spec.block == 8 && key.size() == 8) {
    k.insert(k.end(), key.begin(), key.end());
    k.insert(k.end(), key.begin(), key.end());
  } else if (spec.block == 8 && key.size() == 16) {
    // K1 is repeated as the third key, which turns 16 bytes into 24.
    k.insert(k.end(), key.begin(), key.begin() + 8);
  }
  const bool ok = ctx_ && EVP_CipherInit_ex(ctx_, spec.cipher(), nullptr, k.data(),
                                            spec.cbc ? iv.data() : nullptr, encrypt ? 1 : 0) == 1;
  OPENSSL_cleanse(k.data(), k.size());
  if (!ok) {
    // A constructor that throws gets no destructor call, so the context has to be freed by hand.
    EVP_CIPHER_CTX_free(ctx_);
    throw std::runtime_error("cipher set-up");
  }
  // With OpenSSL's padding off, decryption does not hold back the last block, and each run returns
  // as many bytes as it was given. Card::cipherStep adds and removes the padding.
  EVP_CIPHER_CTX_set_padding(ctx_, 0);
}

BlockCipher::~BlockCipher() { EVP_CIPHER_CTX_free(ctx_); }

// The context carries the chaining value from one call to the next, so successive calls continue a
// single CBC stream. The data must be whole blocks: no final call follows that would deliver a
// rest.
Bytes BlockCipher::run(const Bytes& data) {
  // The extra 32 bytes exceed the one block that an update may write beyond its input length; the
  // real length is set afterwards.
  Bytes out(data.size() + 32);
  int len = 0;
  if (EVP_CipherUpdate(ctx_, out.data(), &len, data.data(), static_cast<int>(data.size())) != 1)
    throw std::runtime_error("cipher");
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace hidsim
