// The context carries a raw chaining state, which only OpenSSL's low-level digest contexts take back.
#define OPENSSL_API_COMPAT 0x10100000L

#include "hmac_context.h"

#include "link_cipher.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <p11-kit/pkcs11.h>

#include <cstring>

namespace tovsim {

namespace {

// Runs the token's half of an HMAC: hmacKeyBlock turns the key into a block, hmacStart absorbs the
// inner pad and lays the digest state out as bytes, and hmacFinish reads those bytes back, closes
// the inner hash and runs the outer one. kindOf gives the digest's sizes for a mechanism, and the
// offset helpers derive the layout from them. Between the bytes and OpenSSL's structures the state
// travels as a Progress. Nothing is kept between calls, so start and finish have to be given the
// same mechanism and key block.
enum class Family { Md5, Sha1, Sha256, Sha512 };

// The sizes fix the field offsets, and shape.contextSize has to agree with them. For SHA-256 that
// is 8 count bytes, 32 state bytes, three 64-byte blocks and a 4-byte flag: 236.
struct Kind {
  Family family;
  bool truncated;  // SHA-224 or SHA-384
  size_t block;
  size_t stateWords;
  size_t wordBytes;  // of the byte count and the state
  HmacShape shape;
};

// A general mechanism maps to the same entry as its plain form. SHA-224 and SHA-384 keep eight
// state words, because truncation happens when the digest closes and not before.
std::optional<Kind> kindOf(uint32_t mechanism) {
  switch (mechanism) {
    case CKM_MD5_HMAC:
    case CKM_MD5_HMAC_GENERAL:
      return Kind{Family::Md5, false, 64, 4, 4, {216, 16, 16}};
    case CKM_SHA_1_HMAC:
    case CKM_SHA_1_HMAC_GENERAL:
      return Kind{Family::Sha1, false, 64, 5, 4, {220, 20, 20}};
    case CKM_SHA224_HMAC:
    case CKM_SHA224_HMAC_GENERAL:
      return Kind{Family::Sha256, true, 64, 8, 4, {236, 28, 32}};
    case CKM_SHA256_HMAC:
    case CKM_SHA256_HMAC_GENERAL:
      return Kind{Family::Sha256, false, 64, 8, 4, {236, 32, 32}};
    case CKM_SHA384_HMAC:
    case CKM_SHA384_HMAC_GENERAL:
      return Kind{Family::Sha512, true, 128, 8, 8, {472, 48, 64}};
    case CKM_SHA512_HMAC:
    case CKM_SHA512_HMAC_GENERAL:
      return Kind{Family::Sha512, false, 128, 8, 8, {472, 64, 64}};
    default:
      return std::nullopt;
  }
}

const EVP_MD* evpDigest(const Kind& k) {
  switch (k.family) {
    case Family::Md5:
      return EVP_md5();
    case Family::Sha1:
      return EVP_sha1();
    case Family::Sha256:
      return k.truncated ? EVP_sha224() : EVP_sha256();
    case Family::Sha512:
      return k.truncated ? EVP_sha384() : EVP_sha512();
  }
  return nullptr;
}

// A digest in flight: chaining state and byte count, as the context holds them.
struct Progress {
  uint64_t state[8] = {};
  uint64_t countLow = 0, countHigh = 0;  // bytes absorbed
  Bytes partial;                         // countLow modulo the block
};

// Lowest byte first, whatever the machine's byte order. The caller must have sized out to at least
// at + width.
void putWord(Bytes& out, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getWord(const Bytes& in, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(in[at + i]) << (8 * i);
  return v;
}

// The bit count of a byte count given as two words of the given width.
void bitCount(uint64_t low, uint64_t high, size_t width, uint64_t& bitsLow, uint64_t& bitsHigh) {
  // The three bits shifted out of the low word are carried into the high one. With 4-byte words
  // top is 29, so a low count of 0x20000000 bytes gives bitsLow 0 and bitsHigh 1.
  const int top = static_cast<int>(width * 8) - 3;
  const uint64_t mask = width == 8 ? ~0ull : 0xFFFFFFFFull;
  bitsLow = (low << 3) & mask;
  bitsHigh = ((high << 3) | (low >> top)) & mask;
}

// Absorbs one block from the digest's start and returns the state.
Progress absorbBlock(const Kind& k, const uint8_t* block) {
  Progress p;
  // The input is exactly one block, so OpenSSL compresses it at once and its words are the
  // finished chaining state; partial stays empty.
  p.countLow = k.block;
  switch (k.family) {
    case Family::Md5: {
      MD5_CTX c;
      MD5_Init(&c);
      MD5_Update(&c, block, k.block);
      const MD5_LONG s[4] = {c.A, c.B, c.C, c.D};
      std::copy(s, s + 4, p.state);
      OPENSSL_cleanse(&c, sizeof(c));
      break;
    }
    case Family::Sha1: {
      SHA_CTX c;
      SHA1_Init(&c);
      SHA1_Update(&c, block, k.block);
      const SHA_LONG s[5] = {c.h0, c.h1, c.h2, c.h3, c.h4};
      std::copy(s, s + 5, p.state);
      OPENSSL_cleanse(&c, sizeof(c));
      break;
    }
    case Family::Sha256: {
      SHA256_CTX c;
      k.truncated ? SHA224_Init(&c) : SHA256_Init(&c);
      SHA256_Update(&c, block, k.block);
      std::copy(c.h, c.h + 8, p.state);
      OPENSSL_cleanse(&c, sizeof(c));
      break;
    }
    case Family::Sha512: {
      SHA512_CTX c;
      k.truncated ? SHA384_Init(&c) : SHA512_Init(&c);
      SHA512_Update(&c, block, k.block);
      std::copy(c.h, c.h + 8, p.state);
      OPENSSL_cleanse(&c, sizeof(c));
      break;
    }
  }
  return p;
}

// An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
void copyPartial(void* to, const Bytes& partial) {
  if (!partial.empty()) std::memcpy(to, partial.data(), partial.size());
}

// Pads and closes a digest in flight; outLength bytes of the final state (a truncated digest's full
// width when asked).
void finishProgress(const Kind& k, const Progress& p, size_t outLength, uint8_t* out) {
  uint64_t bitsLow = 0, bitsHigh = 0;
  bitCount(p.countLow, p.countHigh, k.wordBytes, bitsLow, bitsHigh);
  switch (k.family) {
    case Family::Md5: {
      MD5_CTX c{};
      c.A = static_cast<MD5_LONG>(p.state[0]), c.B = static_cast<MD5_LONG>(p.state[1]);
      c.C = static_cast<MD5_LONG>(p.state[2]), c.D = static_cast<MD5_LONG>(p.state[3]);
      c.Nl = static_cast<MD5_LONG>(bitsLow), c.Nh = static_cast<MD5_LONG>(bitsHigh);
      copyPartial(c.data, p.partial);
      // num tells the final call where in data the padding starts. It has to be below the block
      // size, which holds for the remainder and the MAC length that hmacFinish uses.
      c.num = static_cast<unsigned>(p.partial.size());
      MD5_Final(out, &c);
      OPENSSL_cleanse(&c, sizeof(c));
      break;
    }
    case Family::Sha1: {
      SHA_CTX c{};
      c.h0 = static_cast<SHA_LONG>(p.state[0]), c.h1 = static_cast<SHA_LONG>(p.state[1]);
      c.h2 = static_cast<SHA_LONG>(p.state[2]), c.h3 = static_cast<SHA_LONG>(p.state[3]);
      c.h4 = static_cast<SHA_LONG>(p.state[4]);
      c.Nl = static_cast<SHA_LONG>(bitsLow), c.Nh = static_cast<SHA_LONG>(bitsHigh);
      copyPartial(c.data, p.partial);
      c.num = static_cast<unsigned>(p.partial.size());
      SHA1_Final(out, &c);
      OPENSSL_cleanse(&c, sizeof(c));
      break;
    }
    case Family::Sha256: {
      SHA256_CTX c{};
      for (int i = 0; i < 8; ++i) c.h[i] = static_cast<SHA_LONG>(p.state[i]);
      c.Nl = static_cast<SHA_LONG>(bitsLow), c.Nh = static_cast<SHA_LONG>(bitsHigh);
      copyPartial(c.data, p.partial);
      c.num = static_cast<unsigned>(p.partial.size());
      // The final call writes as many bytes as md_len says, and the zeroed structure has none set.
      // For SHA-224, 28 gives the usual digest and 32 the full state.
      c.md_len = static_cast<unsigned>(outLength);
      SHA256_Final(out, &c);
      OPENSSL_cleanse(&c, sizeof(c));
      break;
    }
    case Family::Sha512: {
      SHA512_CTX c{};
      for (int i = 0; i < 8; ++i) c.h[i] = p.state[i];
      c.Nl = bitsLow, c.Nh = bitsHigh;
      copyPartial(c.u.p, p.partial);
      c.num = static_cast<unsigned>(p.partial.size());
      c.md_len = static_cast<unsigned>(outLength);
      SHA512_Final(out, &c);
      OPENSSL_cleanse(&c, sizeof(c));
      break;
    }
  }
}

Bytes pad(const Bytes& keyBlock, uint8_t with) {
  Bytes out(keyBlock);
  for (uint8_t& b : out) b ^= with;
  return out;
}

// Field offsets: count, state, partial block, inner pad, outer pad, flag.
size_t stateAt(const Kind& k) { return 2 * k.wordBytes; }
// For SHA-256 the offsets run 8, 40, 104, 168 and 232; for SHA-512 they run 16, 80, 208, 336 and
// 464.
size_t bufferAt(const Kind& k) { return stateAt(k) + k.stateWords * k.wordBytes; }
size_t ipadAt(const Kind& k) { return bufferAt(k) + k.block; }
size_t opadAt(const Kind& k) { return ipadAt(k) + k.block; }
size_t flagAt(const Kind& k) { return opadAt(k) + k.block; }

}  // namespace

std::optional<HmacShape> hmacShape(uint32_t mechanism) {
  auto k = kindOf(mechanism);
  return k ? std::optional<HmacShape>(k->shape) : std::nullopt;
}

bool isGeneralHmac(uint32_t m) {
  return m == CKM_MD5_HMAC_GENERAL || m == CKM_SHA_1_HMAC_GENERAL || m == CKM_SHA224_HMAC_GENERAL ||
         m == CKM_SHA256_HMAC_GENERAL || m == CKM_SHA384_HMAC_GENERAL || m == CKM_SHA512_HMAC_GENERAL;
}

Bytes hmacKeyBlock(uint32_t mechanism, const Bytes& key) {
  auto k = kindOf(mechanism);
  if (!k) return {};
  Bytes block(k->block, 0);
  // A key of exactly one block is copied as it is. For SHA-256, 64 bytes stay unchanged, while 65
  // become a 32-byte digest followed by 32 zeros.
  if (key.size() > k->block) {
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), block.data(), &n, evpDigest(*k), nullptr);
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  return block;
}

Bytes hmacStart(uint32_t mechanism, const Bytes& keyBlock) {
  auto k = kindOf(mechanism);
  // An empty result stands for failure.
  if (!k || keyBlock.size() != k->block) return {};
  Bytes ipad = pad(keyBlock, 0x36), opad = pad(keyBlock, 0x5C);
  Progress p = absorbBlock(*k, ipad.data());
  Bytes ctx(k->shape.contextSize, 0);
  putWord(ctx, 0, p.countLow, k->wordBytes);
  for (size_t i = 0; i < k->stateWords; ++i)
    putWord(ctx, stateAt(*k) + i * k->wordBytes, p.state[i], k->wordBytes);
  // The partial block keeps the inner pad it has just absorbed, as a block-wise digest leaves it.
  std::copy(ipad.begin(), ipad.end(), ctx.begin() + bufferAt(*k));
  std::copy(ipad.begin(), ipad.end(), ctx.begin() + ipadAt(*k));
  std::copy(opad.begin(), opad.end(), ctx.begin() + opadAt(*k));
  // MD5 and SHA-1 contexts end at flagAt, so a flag written there would run past the vector. For
  // SHA-512 it takes 4 of the last 8 bytes and the rest stay zero.
  if (k->family == Family::Sha256 || k->family == Family::Sha512)
    putWord(ctx, flagAt(*k), k->truncated ? 1 : 0, 4);
  tovelin::secureWipe(ipad.data(), ipad.size());
  tovelin::secureWipe(opad.data(), opad.size());
  tovelin::secureWipe(p.state, sizeof(p.state));
  return ctx;
}

bool hmacFinish(uint32_t mechanism, const Bytes& keyBlock, const Bytes& context, bool wide, Bytes& mac) {
  auto k = kindOf(mechanism);
  if (!k || context.size() != k->shape.contextSize || keyBlock.size() != k->block) return false;
  Progress inner;
  inner.countLow = getWord(context, 0, k->wordBytes);
  inner.countHigh = getWord(context, k->wordBytes, k->wordBytes);
  for (size_t i = 0; i < k->stateWords; ++i)
    inner.state[i] = getWord(context, stateAt(*k) + i * k->wordBytes, k->wordBytes);
  // The count says how much of the buffer is live: 64 gives 0, so the inner pad left there by
  // hmacStart is ignored, and 74 gives 10 bytes. The high word cannot change the remainder, as the
  // low word's range is a multiple of the block.
  size_t partial = static_cast<size_t>(inner.countLow % k->block);
  inner.partial.assign(context.begin() + bufferAt(*k), context.begin() + bufferAt(*k) + partial);
  uint8_t innerDigest[SHA512_DIGEST_LENGTH];
  // The inner digest is taken at the MAC's width even when wide is set; widening it too would
  // change the outer hash's input.
  finishProgress(*k, inner, k->shape.macLength, innerDigest);

  // The outer hash: the outer pad's block, then the inner digest.
  Bytes opad = pad(keyBlock, 0x5C);
  // The outer pad is rebuilt from keyBlock; the pads and the flag inside the context are not read.
  Progress outer = absorbBlock(*k, opad.data());
  outer.partial.assign(innerDigest, innerDigest + k->shape.macLength);
  // The count has to cover the partial bytes too, as it goes into the padding: for SHA-256, 64 +
  // 32 = 96 bytes, or 768 bits.
  outer.countLow += k->shape.macLength;
  const size_t length = wide ? k->shape.wideLength : k->shape.macLength;
  mac.assign(length, 0);
  finishProgress(*k, outer, length, mac.data());
  tovelin::secureWipe(opad.data(), opad.size());
  tovelin::secureWipe(innerDigest, sizeof(innerDigest));
  tovelin::secureWipe(inner.state, sizeof(inner.state));
  tovelin::secureWipe(outer.state, sizeof(outer.state));
  return true;
}

}  // namespace tovsim
