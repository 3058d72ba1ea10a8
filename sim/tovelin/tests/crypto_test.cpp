// Cryptographic commands, checked with OpenSSL on the host side: RSA signatures and verification,
// ECDSA with the curve dialogue, HMAC contexts, encryption and decryption.
#include "host.h"

#include <gtest/gtest.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <cstring>

using namespace wire;

namespace {

// The buffer takes its size from the hash itself, so one helper serves digests of any length.
Bytes sha(const EVP_MD* md, const Bytes& data) {
  Bytes out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  return out;
}

// Appends and does not replace: an attribute type present in both lists ends up in the result
// twice. The base is a copy, so the caller's list is unchanged.
Attrs with(Attrs base, const Attrs& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Base of the tests below. Keys are put on the token or generated there, commands go through host,
// and OpenSSL repeats or checks the operation with the same key material, so that an error made
// alike in both directions on the token still shows.
class Crypto : public TokenTest {
 protected:
  // An RSA key pair OpenSSL made, stored on the token: (public handle, private handle).
  std::pair<uint32_t, uint32_t> importRsa(int bits, Pkey& key) {
    // Fills key with the OpenSSL pair and returns the attribute lists for both halves. The braces
    // below evaluate from left to right, so the public object is created first.
    auto [pub, priv] = rsaKeyAttributes(bits, key);
    return {host.createOk(pub), host.createOk(priv)};
  }
  // Stores a secret key that may encrypt, decrypt and sign. Tests that need a forbidden use turn
  // the flag off afterwards with host.set().
  uint32_t secretKey(uint32_t type, const Bytes& value, const Attrs& more = {}) {
    return host.createOk(with({{CKA_CLASS, u32Value(CKO_SECRET_KEY)},
                               {CKA_KEY_TYPE, u32Value(type)},
                               {CKA_VALUE, value},
                               {CKA_ENCRYPT, boolValue(true)},
                               {CKA_DECRYPT, boolValue(true)},
                               {CKA_SIGN, boolValue(true)}},
                              more));
  }
};

// Signing with each form of command 12; OpenSSL verifies with the public key the token gives back.
TEST_F(Crypto, RsaSignaturesVerifyWithOpenSsl) {
  Reply pair = host.generateKeyPair(14, {{CKA_MODULUS_BITS, u32Value(2048)}, {CKA_VERIFY, boolValue(true)}},
                                    {{CKA_SIGN, boolValue(true)}});
  ASSERT_EQ(pair.status, 0u);
  // word() takes a byte offset: the public handle is at 0, the private one at 4.
  const uint32_t pub = pair.word(0), priv = pair.word(4);
  // OpenSSL gets just the modulus and exponent read from the public object, so a signature that
  // verifies also proves that the two handles belong to one pair.
  Pkey key(rsaPublicKey(host.value(pub, CKA_MODULUS), host.value(pub, CKA_PUBLIC_EXPONENT)));
  ASSERT_TRUE(key);

  const Bytes message = text("signed by the token");
  const Bytes digest = sha(EVP_sha256(), message), sha1 = sha(EVP_sha1(), message);
  Bytes digestInfo{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                   0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
  // The 19 bytes above and the 32-byte digest make a 51-byte block, which the token pads without
  // hashing it.
  digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());
  Bytes raw(256, 0x11);
  // The leading zero keeps the block's value below the modulus: a 2048-bit modulus is at least
  // 2^2047, the block is below 2^2040.
  raw[0] = 0x00;

  struct Case {
    const char* name;
    std::optional<uint32_t> mechanism;
    Bytes data;
    const EVP_MD* md;  // verify as this hash with PKCS#1 v1.5; none: raw RSA
    Bytes hashed;      // what OpenSSL checks the signature against
  };
  // The data sent and the value checked differ for the DigestInfo cases: the token receives the
  // finished structure, while OpenSSL takes the digest and builds the structure itself. For the
  // SHA-1 cases the bare digest is sent and the token adds the structure.
  for (const Case& k : {Case{"no field, DigestInfo", std::nullopt, digestInfo, EVP_sha256(), digest},
                        Case{"PKCS#1", CKM_RSA_PKCS, digestInfo, EVP_sha256(), digest},
                        Case{"SHA-1 digest bare", CKM_SHA1_RSA_PKCS, sha1, EVP_sha1(), sha1},
                        Case{"no field, 20-byte block is SHA-1", std::nullopt, sha1, EVP_sha1(), sha1},
                        Case{"raw", CKM_RSA_X_509, raw, nullptr, raw}}) {
    SCOPED_TRACE(k.name);
    Reply r = host.sign(12, priv, k.data, 256, k.mechanism);
    ASSERT_EQ(r.status, 0u);
    // Two words stand before the signature, the first of them its length; output() takes the bytes
    // behind them.
    ASSERT_EQ(r.data.size(), 8u + 256);
    EXPECT_EQ(r.word(0), 256u);
    Bytes signature = output(r);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    if (k.md) {
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
      EVP_PKEY_CTX_set_signature_md(ctx, k.md);
      EXPECT_EQ(EVP_PKEY_verify(ctx, signature.data(), signature.size(), k.hashed.data(), k.hashed.size()),
                1);
    } else {
      Bytes recovered(256);
      size_t n = recovered.size();
      // Starts a second kind of operation on the same context. Without padding, the public key
      // operation gives back the whole 256-byte block, which must be the one that was signed.
      ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
      ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &n, signature.data(), signature.size()), 1);
      EXPECT_EQ(recovered, raw);
    }
    EVP_PKEY_CTX_free(ctx);

    // The token's own verification (command 13) agrees, and sees a changed signature.
    EXPECT_EQ(host.verify(pub, k.data, signature, k.mechanism).status, 0u);
    // One flipped bit keeps the length and gives 0xC0. With a byte removed as well, the status
    // becomes 0xC1, so the length is reported and not the bad value.
    signature[100] ^= 0x40;
    EXPECT_EQ(host.verify(pub, k.data, signature, k.mechanism).status, 0xC0u);
    signature.pop_back();
    EXPECT_EQ(host.verify(pub, k.data, signature, k.mechanism).status, 0xC1u);
  }
}

TEST_F(Crypto, SigningRequestsAndKeysTheTokenRefuses) {
  Pkey key;
  auto [pub, priv] = importRsa(1024, key);
  Pkey other;
  // Only the private half of this second pair is stored. It is created with its usual attributes
  // and loses CKA_SIGN in the next step.
  const uint32_t noSign = host.createOk(rsaKeyAttributes(1024, other).second);
  host.set(noSign, {{CKA_SIGN, boolValue(false)}});
  const Bytes data(35, 0x42);

  // Short capacity: 0x150 with the length and no bytes.
  Reply r = host.sign(12, priv, data, 100);
  EXPECT_EQ(r.status, 0x150u);
  // The first word is the length needed, 1024 / 8 = 128, so a caller can repeat the request with
  // enough room.
  EXPECT_EQ(r.data, le({128, 0}));

  struct Case {
    const char* name;
    uint32_t key;
    std::optional<uint32_t> mechanism;
    Bytes data;
    uint32_t status;
  };
  // The limits follow from a 128-byte modulus: PKCS#1 v1.5 padding takes 11 bytes, so 117 fit and
  // 118 do not. A raw block of 128 bytes 0xFF is 2^1024 - 1, which no 1024-bit modulus exceeds.
  for (const Case& k : {Case{"public key", pub, CKM_RSA_PKCS, data, 0x63},
                        Case{"no such key", 0x4444, CKM_RSA_PKCS, data, 0x60},
                        Case{"CKA_SIGN false", noSign, CKM_RSA_PKCS, data, 0x68},
                        Case{"ECDSA in command 12", priv, CKM_ECDSA, data, 0x70},
                        Case{"PKCS#1 block too long", priv, CKM_RSA_PKCS, Bytes(118, 1), 0x21},
                        Case{"SHA-1 digest of 21 bytes", priv, CKM_SHA1_RSA_PKCS, Bytes(21, 1), 0x21},
                        Case{"raw block above the modulus", priv, CKM_RSA_X_509, Bytes(128, 0xFF), 0x21}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(host.sign(12, k.key, k.data, 128, k.mechanism).status, k.status);
  }
  EXPECT_EQ(host.sign(12, priv, Bytes(117, 1), 128, CKM_RSA_PKCS).status, 0u) << "k - 11 bytes fit";

  // Firmware up to 3.80 knows no mechanism field: a 22-byte head is malformed there.
  setFirmware(3, 80);
  EXPECT_EQ(host.sign(12, priv, data, 128, CKM_RSA_PKCS).status, 7u);
  // The same key and data without the mechanism field still work, so the refusal above is about
  // the form of the request.
  EXPECT_EQ(host.sign(12, priv, data, 128).status, 0u);
  EXPECT_EQ(host.verify(pub, data, Bytes(128, 1), CKM_RSA_PKCS).status, 7u);
  // The old form's length query: capacity 0.
  setFirmware(2, 54);
  r = host.sign(12, priv, data, 0);
  EXPECT_EQ(r.status, 0x150u);
  EXPECT_EQ(r.word(0), 128u);
}

// ECDSA after the curve dialogue, on NIST and brainpool curves; OpenSSL verifies.
TEST_F(Crypto, EcdsaVerifiesWithOpenSsl) {
  // All curves run on one token. Each has to be taught by itself, as the 0x130 before every
  // dialogue shows.
  for (int nid : {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1, NID_brainpoolP256r1}) {
    SCOPED_TRACE(OBJ_nid2sn(nid));
    const Bytes params = curveOid(nid);
    Reply pair = host.generateKeyPair(144, {{CKA_EC_PARAMS, params}}, {{CKA_SIGN, boolValue(true)}});
    EXPECT_EQ(pair.status, 0x130u) << "not yet taught";
    // The byte 22 ends the dialogue: the curve is known and keys can be generated on it.
    ASSERT_EQ(host.teachCurve(params).data, Bytes{22});
    pair = host.generateKeyPair(144, {{CKA_EC_PARAMS, params}}, {{CKA_SIGN, boolValue(true)}});
    ASSERT_EQ(pair.status, 0u);
    const Bytes point = host.value(pair.word(0), CKA_EC_POINT);
    Pkey key(ecPublicKey(nid, point));
    ASSERT_TRUE(key);
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    // Order length rounded up to bytes: 256 bits give 32 and 521 bits give (521 + 7) / 8 = 66.
    // Each half of the signature has this width.
    const size_t width = (static_cast<size_t>(EC_GROUP_order_bits(g)) + 7) / 8;
    EC_GROUP_free(g);
    // The attribute is a DER octet string. A P-521 point takes 1 + 2 * 66 = 133 bytes, 0x85, and a
    // length above 127 needs the extra byte 0x81; the shorter points do not reach this form.
    if (nid == NID_secp521r1) {
      EXPECT_EQ(Bytes(point.begin(), point.begin() + 3), (Bytes{0x04, 0x81, 0x85}));
    }

    const Bytes hash = sha(EVP_sha256(), text("curve message"));
    Reply r = host.sign(112, pair.word(4), hash, static_cast<uint32_t>(2 * width), CKM_ECDSA);
    ASSERT_EQ(r.status, 0u);
    Bytes sig = output(r);
    ASSERT_EQ(sig.size(), 2 * width);
    ECDSA_SIG* es = ECDSA_SIG_new();
    // The token returns r and s side by side at fixed width, while OpenSSL verifies a DER
    // structure. ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them
    // too.
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), static_cast<int>(width), nullptr),
                   BN_bin2bn(sig.data() + width, static_cast<int>(width), nullptr));
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer, which is why OPENSSL_free follows.
    int derLen = i2d_ECDSA_SIG(es, &der);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    EVP_PKEY_verify_init(ctx);
    EXPECT_EQ(EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), hash.data(), hash.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
}

// On secp224k1 (225-bit order) the token keeps 29 whole bytes of a 32-byte hash: its signature is one
// for the value of those bytes, not for the leftmost 225 bits.
TEST_F(Crypto, EcdsaCutsTheHashToWholeBytes) {
  const int nid = NID_secp224k1;
  const Bytes params = curveOid(nid);
  ASSERT_EQ(host.teachCurve(params).data, Bytes{22});
  Reply pair = host.generateKeyPair(144, {{CKA_EC_PARAMS, params}}, {{CKA_SIGN, boolValue(true)}});
  ASSERT_EQ(pair.status, 0u);
  Pkey key(ecPublicKey(nid, host.value(pair.word(0), CKA_EC_POINT)));
  const Bytes hash = sha(EVP_sha256(), text("whole bytes"));
  // 58 is twice the 29 bytes that a 225-bit order needs.
  Reply r = host.sign(112, pair.word(4), hash, 58, CKM_ECDSA);
  ASSERT_EQ(r.status, 0u);
  Bytes sig = output(r);
  ASSERT_EQ(sig.size(), 58u);

  // Checks the one signature in sig against a digest of the caller's choice, so two readings of
  // the same hash can be compared.
  auto verifies = [&](const Bytes& digest) {
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(sig.data(), 29, nullptr), BN_bin2bn(sig.data() + 29, 29, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(es, &der);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
    EVP_PKEY_verify_init(ctx);
    int ok = EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLen), digest.data(), digest.size());
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
    return ok == 1;
  };
  // OpenSSL also starts from 29 bytes, or 232 bits, but shifts them right by 7 to keep 225. The
  // token leaves out the shift and so signs another number.
  EXPECT_FALSE(verifies(hash)) << "the leftmost-bits rule gives another value";
  // e = the first 29 bytes, reduced modulo the order; below 2^224 it reaches OpenSSL unshifted in 28 bytes.
  EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
  BN_CTX* bctx = BN_CTX_new();
  BIGNUM* e = BN_bin2bn(hash.data(), 29, nullptr);
  // Reducing does not change what the signature is valid for, because ECDSA calculates modulo the
  // order.
  BN_nnmod(e, e, EC_GROUP_get0_order(g), bctx);
  // A 225-bit remainder would need 29 bytes, and OpenSSL would shift it again. The order lies just
  // above 2^224, so the remainder practically always fits in 28 bytes.
  ASSERT_LE(BN_num_bits(e), 224);
  Bytes reduced(28);
  // The padded form writes exactly 28 bytes, with zeros in front if the number is shorter.
  BN_bn2binpad(e, reduced.data(), 28);
  EXPECT_TRUE(verifies(reduced));
  BN_free(e);
  BN_CTX_free(bctx);
  EC_GROUP_free(g);
}

TEST_F(Crypto, CurveDialogueAsksComponentByComponent) {
  const Bytes p256 = curveOid(NID_X9_62_prime256v1);
  // Length and bytes of the curve identifier. Each message of the dialogue repeats them after its
  // first byte, so every answer names its curve.
  const Bytes head = [&] {
    Bytes h = le({static_cast<uint32_t>(p256.size())});
    h.insert(h.end(), p256.begin(), p256.end());
    return h;
  }();
  // Sends one component: the sub-command, the identifier, then the value with its own length.
  // Sub-command 35 carries P and 33 carries A.
  auto answer = [&](uint8_t sub, const Bytes& value) {
    Bytes p{sub};
    p.insert(p.end(), head.begin(), head.end());
    putLe32(p, static_cast<uint32_t>(value.size()));
    p.insert(p.end(), value.begin(), value.end());
    return host.call(104, p);
  };
  // Sub-command 32 opens the dialogue with the identifier alone. The reply's single data byte says
  // what the token wants next: 18 for P, 16 for A, 22 when nothing is missing.
  Bytes start{32};
  start.insert(start.end(), head.begin(), head.end());
  Reply r = host.call(104, start);
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(r.data, Bytes{18}) << "P first";

  // A is sent as signed hexadecimal text with a closing zero. The zero is added to a std::string
  // because a plain literal would be taken to end before it.
  EXPECT_EQ(answer(33, text(std::string("-03") + '\0')).status, 7u) << "A was not asked for";
  // A well-formed but wrong prime gets 0xD1, so the token compares the value; a malformed one gets
  // 7.
  EXPECT_EQ(answer(35, Bytes(32, 0xFF)).status, 0xD1u) << "not P-256's prime";
  EXPECT_EQ(answer(35, Bytes{0x00, 0xFF}).status, 7u) << "leading zero byte";
  // Builds P-256's prime, 2^256 - 2^224 + 2^192 + 2^96 - 1: these 8 bytes, 12 zero bytes up to
  // length 20, then 12 bytes 0xFF up to length 32.
  Bytes prime{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01};
  prime.resize(20, 0);
  prime.resize(32, 0xFF);
  // The refused answers before this one did not end the dialogue: the right prime is accepted and
  // the question moves on to A.
  EXPECT_EQ(answer(35, prime).data, Bytes{16});
  EXPECT_EQ(answer(33, text(std::string("-3") + '\0')).status, 7u) << "two digits per byte";
  EXPECT_EQ(answer(33, text("-03")).status, 7u) << "no terminating zero";
  // A is still accepted after two malformed attempts, and the question changes from 16 to 17.
  r = answer(33, text(std::string("-03") + '\0'));
  EXPECT_EQ(r.data, Bytes{17}) << "A = -3, four bytes with the zero";
  // The question stays 17 and does not go back to 16, so the answer for A is kept when P arrives
  // again.
  EXPECT_EQ(answer(35, prime).data, Bytes{17}) << "a repeated component is taken again";

  // Sent without the host helper because the size of the whole reply matters here. The identifier
  // is one the token does not know; its 5 bytes are announced by the little-endian length after
  // the 32.
  Bytes refused = exchangeEnciphered(sim, id, *sim.state(id).sessionKey,
                                     request(104, {32, 5, 0, 0, 0, 0x06, 0x03, 0x2A, 0x03, 0x04}));
  EXPECT_EQ(status(refused), 0x130u);
  EXPECT_EQ(refused.size(), 6u) << "every reply of the dialogue has its question byte";
  // Every curve of the host's table that OpenSSL knows can be taught.
  for (int nid : {NID_X9_62_prime192v1,
                  NID_secp224r1,
                  NID_secp384r1,
                  NID_secp521r1,
                  NID_brainpoolP160r1,
                  NID_brainpoolP192r1,
                  NID_brainpoolP224r1,
                  NID_brainpoolP320r1,
                  NID_brainpoolP384r1,
                  NID_brainpoolP512r1,
                  NID_secp112r1,
                  NID_secp112r2,
                  NID_secp128r1,
                  NID_secp128r2,
                  NID_secp160r1,
                  NID_secp160r2,
                  NID_secp160k1,
                  NID_secp192k1,
                  NID_secp224k1,
                  NID_secp256k1,
                  NID_X9_62_prime192v2,
                  NID_X9_62_prime192v3,
                  NID_X9_62_prime239v1,
                  NID_X9_62_prime239v2,
                  NID_X9_62_prime239v3,
                  NID_wap_wsg_idm_ecid_wtls8,
                  NID_wap_wsg_idm_ecid_wtls9,
                  NID_wap_wsg_idm_ecid_wtls12}) {
    SCOPED_TRACE(OBJ_nid2sn(nid));
    // Runs the whole dialogue for one curve. Reaching 22 means that the token accepted each
    // component it asked for.
    r = host.teachCurve(curveOid(nid));
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.data, Bytes{22});
  }
  EXPECT_EQ(host.call(104, Bytes{32, 7, 0, 0, 0, 0x06, 0x05, 0x2B, 0x81, 0x04, 0x00, 0x01}).status, 0x130u)
      << "a binary curve";

  // Firmware that asks for the identifier alone; firmware before 5 has no curves.
  sim.withToken(id, [](tovsim::TokenState& s) { s.curveDialogue = tovsim::CurveDialogue::Named; });
  const Bytes p384 = curveOid(NID_secp384r1);
  Bytes named{32};
  putLe32(named, static_cast<uint32_t>(p384.size()));
  named.insert(named.end(), p384.begin(), p384.end());
  // The identical message gets 23 the first time and 22 the second, so in this mode the curve is
  // taught without sending any component.
  EXPECT_EQ(host.call(104, named).data, Bytes{23});
  EXPECT_EQ(host.call(104, named).data, Bytes{22});
  setFirmware(4, 200);
  EXPECT_EQ(host.call(104, named).status, 0x54u);
}

// The host side of an HMAC context, from another library than the token's: mbed TLS contexts have the
// context's fields in the same order.
template <typename Ctx>
void absorb(Bytes& context, size_t stateWords, size_t wordBytes, size_t block, const Bytes& data,
            void (*update)(Ctx*, const unsigned char*, size_t)) {
  // Zeroing matters because the copy fills just the leading fields; whatever the structure holds
  // behind the block buffer keeps a defined value.
  Ctx c{};
  // Counter of two words, hash state and block buffer: for SHA-256 that is 8 + 32 + 64 = 104
  // bytes, for SHA-512 16 + 64 + 128 = 208. The context must be at least this long.
  std::memcpy(&c, context.data(), 2 * wordBytes + stateWords * wordBytes + block);
  update(&c, data.data(), data.size());
  // Only the same leading bytes go back. The remainder of the token's context returns to it
  // unchanged.
  std::memcpy(context.data(), &c, 2 * wordBytes + stateWords * wordBytes + block);
}

// These wrappers drop the library's int result, so that the functions fit the void pointer type
// absorb() expects.
void md5Update(mbedtls_md5_context* c, const unsigned char* d, size_t n) { mbedtls_md5_update_ret(c, d, n); }
void sha1Update(mbedtls_sha1_context* c, const unsigned char* d, size_t n) {
  mbedtls_sha1_update_ret(c, d, n);
}
void sha256Update(mbedtls_sha256_context* c, const unsigned char* d, size_t n) {
  mbedtls_sha256_update_ret(c, d, n);
}
void sha512Update(mbedtls_sha512_context* c, const unsigned char* d, size_t n) {
  mbedtls_sha512_update_ret(c, d, n);
}

// The work is shared: the token begins the MAC with its key and hands out the hash context, the
// host runs the data through it, and the token finishes. The result must equal OpenSSL's one-shot
// HMAC.
TEST_F(Crypto, HmacContextsGiveOpenSslsMac) {
  const Bytes key = text("hmac key of the token, 40 bytes long....");
  const uint32_t handle = secretKey(CKK_GENERIC_SECRET, key);
  const Bytes longKey(200, 0x3C);  // longer than any block: hashed first
  const uint32_t longHandle = secretKey(CKK_GENERIC_SECRET, longKey);
  struct Case {
    uint32_t mechanism;
    const EVP_MD* md;
    size_t contextSize;
  };
  // The context size depends on the hash family: SHA-224 shares 236 bytes with SHA-256, and
  // SHA-384 shares 472 with SHA-512. The switch below can therefore choose the update function by
  // size.
  for (const Case& k :
       {Case{CKM_MD5_HMAC, EVP_md5(), 216}, Case{CKM_SHA_1_HMAC, EVP_sha1(), 220},
        Case{CKM_SHA224_HMAC, EVP_sha224(), 236}, Case{CKM_SHA256_HMAC_GENERAL, EVP_sha256(), 236},
        Case{CKM_SHA384_HMAC, EVP_sha384(), 472}, Case{CKM_SHA512_HMAC, EVP_sha512(), 472}}) {
    // Nothing to absorb, a part of a block, and several blocks with a remainder: 300 bytes leave
    // 44 over for both 64-byte and 128-byte blocks.
    for (size_t length : {size_t{0}, size_t{1}, size_t{300}}) {
      for (bool useLong : {false, true}) {
        SCOPED_TRACE(std::to_string(k.mechanism) + " data " + std::to_string(length) +
                     (useLong ? " long key" : ""));
        Bytes data(length);
        for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 31);
        Reply start = host.hmacBegin(useLong ? longHandle : handle, k.mechanism);
        ASSERT_EQ(start.status, 0u);
        ASSERT_EQ(start.word(0), k.contextSize);
        ASSERT_EQ(start.data.size(), 8 + k.contextSize);
        // Names the running operation and has to be returned with the context when finishing.
        const uint32_t word = start.word(4);
        Bytes context(start.data.begin() + 8, start.data.end());
        switch (k.contextSize) {
          case 216:
            absorb<mbedtls_md5_context>(context, 4, 4, 64, data, md5Update);
            break;
          case 220:
            absorb<mbedtls_sha1_context>(context, 5, 4, 64, data, sha1Update);
            break;
          case 236:
            absorb<mbedtls_sha256_context>(context, 8, 4, 64, data, sha256Update);
            break;
          default:
            absorb<mbedtls_sha512_context>(context, 8, 8, 128, data, sha512Update);
        }
        Reply end = host.hmacEnd(word, k.mechanism, context);
        ASSERT_EQ(end.status, 0u);
        // Sized for the longest digest, then cut to the length HMAC() reports.
        Bytes expected(EVP_MAX_MD_SIZE);
        unsigned int n = 0;
        const Bytes& usedKey = useLong ? longKey : key;
        HMAC(k.md, usedKey.data(), static_cast<int>(usedKey.size()), data.data(), data.size(),
             expected.data(), &n);
        expected.resize(n);
        EXPECT_EQ(end.word(0), n);
        // The finishing reply has one word of length, so the MAC starts at byte 4.
        EXPECT_EQ(Bytes(end.data.begin() + 4, end.data.end()), expected);
        EXPECT_EQ(host.hmacEnd(word, k.mechanism, context).status, 0x91u) << "an operation finishes once";
      }
    }
  }
}

TEST_F(Crypto, HmacEdges) {
  const uint32_t key = secretKey(CKK_GENERIC_SECRET, Bytes(32, 9));
  auto begin = [&](uint32_t mechanism) { return host.hmacBegin(key, mechanism); };
  auto finish = [&](uint32_t word, uint32_t mechanism, const Bytes& context) {
    return host.hmacEnd(word, mechanism, context);
  };
  // The refusals below all use this one operation, and it still finishes properly afterwards: a
  // refused request does not use it up.
  Reply start = begin(CKM_SHA384_HMAC);
  Bytes context(start.data.begin() + 8, start.data.end());
  EXPECT_EQ(finish(start.word(4) ^ 1, CKM_SHA384_HMAC, context).status, 0x91u);
  // SHA-384 and SHA-512 contexts have the same size, so the mismatch shows only because the token
  // remembers the mechanism it started with.
  EXPECT_EQ(finish(start.word(4), CKM_SHA512_HMAC, context).status, 0x70u);
  EXPECT_EQ(finish(start.word(4), CKM_SHA384_HMAC, Bytes(468, 0)).status, 7u) << "sent as 472 bytes";
  EXPECT_EQ(Host(sim, id, 0x00999999).hmacEnd(start.word(4), CKM_SHA384_HMAC, context).status, 0x91u)
      << "another process's operation";

  // Wide output: the SHA-384 MAC comes as the 64 bytes it is cut from.
  Reply narrow = finish(start.word(4), CKM_SHA384_HMAC, context);
  ASSERT_EQ(narrow.word(0), 48u);
  sim.withToken(id, [](tovsim::TokenState& s) { s.hmacWideOutput = true; });
  // A new operation is needed because the narrow one has finished. Key and data, here none, are
  // the same, so the two MACs can be compared.
  start = begin(CKM_SHA384_HMAC);
  Reply wide = finish(start.word(4), CKM_SHA384_HMAC, Bytes(start.data.begin() + 8, start.data.end()));
  ASSERT_EQ(wide.word(0), 64u);
  // Bytes 4 to 51 of the wide reply are the first 48 of the 64 MAC bytes and must equal the whole
  // narrow MAC.
  EXPECT_EQ(Bytes(wide.data.begin() + 4, wide.data.begin() + 52),
            Bytes(narrow.data.begin() + 4, narrow.data.end()));

  Pkey rsaKey;
  const uint32_t rsa = host.createOk(rsaKeyAttributes(1024, rsaKey).second);
  // The handle is valid but the key is of the wrong kind, which gives 0x63.
  EXPECT_EQ(host.hmacBegin(rsa, CKM_SHA256_HMAC).status, 0x63u);
  setFirmware(3, 92);
  // Firmware 3.92 has the command but not the general variant of the mechanism, hence 0x70; 2.54
  // lacks the command itself, hence 0x54.
  EXPECT_EQ(begin(CKM_SHA256_HMAC_GENERAL).status, 0x70u);
  EXPECT_EQ(begin(CKM_SHA256_HMAC).status, 0u);
  setFirmware(2, 54);
  EXPECT_EQ(begin(CKM_SHA256_HMAC).status, 0x54u);
}

// OpenSSL's cipher in the given mode; DES needs the legacy provider.
Bytes openSslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  // Built on the first call and shared by later ones. A library context of its own keeps the
  // legacy provider out of OpenSSL's default context.
  static OSSL_LIB_CTX* lib = [] {
    OSSL_LIB_CTX* l = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(l, "default");
    OSSL_PROVIDER_load(l, "legacy");
    return l;
  }();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(lib, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  // ECB passes an empty IV, which becomes a null pointer here.
  EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  // Without padding the output is as long as the input, like the token's. ECB and CBC input must
  // therefore consist of whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(ctx, out.data() + n, &m);
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return out;
}

TEST_F(Crypto, CiphersAgreeWithOpenSsl) {
  const Bytes aes(32, 0xA1), des{1, 35, 69, 103, 137, 171, 205, 239};
  Bytes des3(24);
  for (size_t i = 0; i < des3.size(); ++i) des3[i] = static_cast<uint8_t>(i * 11 + 1);
  const uint32_t aesKey = secretKey(CKK_AES, aes), des3Key = secretKey(CKK_DES3, des3),
                 desKey = secretKey(CKK_DES, des);
  // 1176 bytes, the longest case: 147 DES blocks of 8. AES uses the first 1152, which are 72
  // blocks of 16; 1176 is no multiple of 16.
  Bytes plain(1152 + 24);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
  const Bytes iv8(8, 0x08), iv16(16, 0x16);
  struct Case {
    uint32_t key;
    uint32_t mechanism;
    const char* name;
    Bytes keyValue, iv;
    size_t length;
  };
  // The key decides between single and triple DES: CKM_DES_CBC with the 24-byte key must match
  // OpenSSL's EDE3 cipher. The feedback modes get 61 bytes to show that they accept a length that
  // is no multiple of 8.
  for (const Case& k :
       {Case{aesKey, CKM_AES_ECB, "AES-256-ECB", aes, {}, 1152},
        Case{aesKey, CKM_AES_CBC, "AES-256-CBC", aes, iv16, 1152},
        Case{des3Key, CKM_DES3_ECB, "DES-EDE3-ECB", des3, {}, 1176},
        Case{des3Key, CKM_DES3_CBC, "DES-EDE3-CBC", des3, iv8, 1176},
        Case{des3Key, CKM_DES_CBC, "DES-EDE3-CBC", des3, iv8, 64},
        Case{desKey, CKM_DES_ECB, "DES-ECB", des, {}, 64}, Case{desKey, CKM_DES_CBC, "DES-CBC", des, iv8, 64},
        Case{desKey, CKM_DES_OFB64, "DES-OFB", des, iv8, 61},
        Case{desKey, CKM_DES_CFB64, "DES-CFB", des, iv8, 61},
        Case{des3Key, CKM_DES_CFB8, "DES-EDE3-CFB8", des3, iv8, 61}}) {
    SCOPED_TRACE(k.name);
    const Bytes in(plain.begin(), plain.begin() + static_cast<long>(k.length));
    Reply r = host.crypt(true, k.key, k.mechanism, in, static_cast<uint32_t>(in.size()), k.iv);
    ASSERT_EQ(r.status, 0u);
    const Bytes cipher = output(r);
    EXPECT_EQ(cipher, openSslCipher(k.name, k.keyValue, k.iv, in, true));
    // Decrypts the token's own ciphertext, which has just been shown to equal OpenSSL's, with the
    // same IV.
    r = host.crypt(false, k.key, k.mechanism, cipher, static_cast<uint32_t>(cipher.size()), k.iv);
    ASSERT_EQ(r.status, 0u);
    EXPECT_EQ(output(r), in);
  }

  // 8-bit output feedback has no OpenSSL mode: it must decrypt, and chain over two requests with the
  // last 8 bytes of key stream as the next value, as the host chains it.
  const Bytes in(plain.begin(), plain.begin() + 40);
  const Bytes whole = output(host.crypt(true, desKey, CKM_DES_OFB8, in, 40, iv8));
  EXPECT_EQ(output(host.crypt(false, desKey, CKM_DES_OFB8, whole, 40, iv8)), in);
  // The 40 bytes are split into 24 and 16; encrypting the parts in turn must give the same bytes
  // as encrypting them at once.
  const Bytes head(in.begin(), in.begin() + 24), rest(in.begin() + 24, in.end());
  const Bytes first = output(host.crypt(true, desKey, CKM_DES_OFB8, head, 24, iv8));
  Bytes next(8);
  // Output feedback XORs data with key stream, so ciphertext XOR plaintext gives the key stream
  // back. Bytes 16 to 23 are the last 8 of the first part and fill the whole 8-byte feedback
  // register.
  for (size_t i = 0; i < 8; ++i) next[i] = first[16 + i] ^ head[16 + i];
  Bytes chained = first, second = output(host.crypt(true, desKey, CKM_DES_OFB8, rest, 16, next));
  chained.insert(chained.end(), second.begin(), second.end());
  EXPECT_EQ(chained, whole);
}

TEST_F(Crypto, CipherRequestsTheTokenRefuses) {
  const uint32_t aesKey = secretKey(CKK_AES, Bytes(16, 1));
  const uint32_t noDecrypt = secretKey(CKK_AES, Bytes(16, 2));
  // The key is created with decryption allowed, so the flag is taken away afterwards.
  host.set(noDecrypt, {{CKA_DECRYPT, boolValue(false)}});
  const Bytes block(16, 0x77), iv(16, 0);
  struct Case {
    const char* name;
    bool encrypt;
    uint32_t key, mechanism;
    Bytes in, param;
    uint32_t capacity, status;
  };
  // The same length fault has two statuses: 0x21 for the input of an encryption, 0x41 for a
  // ciphertext. An IV of the wrong size and an IV where ECB takes none both give 0x71.
  for (const Case& k : {
           Case{"padded CBC is the host's", true, aesKey, CKM_AES_CBC_PAD, block, iv, 16, 0x70},
           Case{"DES mechanism, AES key", true, aesKey, CKM_DES_ECB, Bytes(8, 1), {}, 8, 0x63},
           Case{"IV of 8 bytes", true, aesKey, CKM_AES_CBC, block, Bytes(8, 0), 16, 0x71},
           Case{"IV with ECB", true, aesKey, CKM_AES_ECB, block, iv, 16, 0x71},
           Case{"part of a block", true, aesKey, CKM_AES_ECB, Bytes(17, 1), {}, 17, 0x21},
           Case{"ciphertext part of a block", false, aesKey, CKM_AES_ECB, Bytes(17, 1), {}, 17, 0x41},
           Case{"decryption not allowed", false, noDecrypt, CKM_AES_ECB, block, {}, 16, 0x68},
           Case{"no such key", true, 0x5555, CKM_AES_ECB, block, {}, 16, 0x60},
       }) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(host.crypt(k.encrypt, k.key, k.mechanism, k.in, k.capacity, k.param).status, k.status);
  }
  // One byte short of the 16 needed: the reply carries the required length and no ciphertext.
  Reply r = host.crypt(true, aesKey, CKM_AES_ECB, block, 15);
  EXPECT_EQ(r.status, 0x150u);
  EXPECT_EQ(r.data, le({16, 0}));
  // Put together by hand so that the announced parameter length, the last word of the head, can
  // disagree with what follows: it says 4, and the message ends after the block.
  Bytes p = host.owner();
  Bytes rest = le({aesKey, 16, 16, CKM_AES_ECB, 4});
  p.insert(p.end(), rest.begin(), rest.end());
  p.insert(p.end(), block.begin(), block.end());
  EXPECT_EQ(host.call(23, p).status, 7u) << "parameter announced, none sent";

  const uint32_t desKey = secretKey(CKK_DES, Bytes(8, 3));
  setFirmware(3, 92);
  // With 3.92 the DES feedback mechanism is refused with 0x70, although key, IV and lengths are in
  // order.
  EXPECT_EQ(host.crypt(true, desKey, CKM_DES_OFB64, Bytes(8, 1), 8, Bytes(8, 0)).status, 0x70u);
}

// The token has no wrap command: the host reads the key with command 119 and encrypts it under the
// wrapping key, and unwraps by decrypting and creating the key.
TEST_F(Crypto, KeysWrapAndUnwrapThroughTheToken) {
  const uint32_t wrapping = secretKey(CKK_AES, Bytes(32, 0x21), {{CKA_WRAP, boolValue(true)}});
  Reply gen = host.generateKey({{CKA_KEY_TYPE, u32Value(CKK_AES)},
                                {CKA_VALUE_LEN, u32Value(16)},
                                {CKA_ENCRYPT, boolValue(true)},
                                {CKA_SENSITIVE, boolValue(true)}});
  ASSERT_EQ(gen.status, 0u);
  // Command 119 returns the value although the key was generated with CKA_SENSITIVE. The query
  // gives 32 bytes, but the answer has the key's real 16.
  const Bytes value = Host::answers(host.get(gen.word(0), {{CKA_VALUE, 32}}, 119)).at(0).value;
  ASSERT_EQ(value.size(), 16u);
  // A 16-byte key is exactly one AES block, so ECB needs no padding here.
  const Bytes wrapped = output(host.crypt(true, wrapping, CKM_AES_ECB, value, 16));
  ASSERT_EQ(wrapped.size(), 16u);
  EXPECT_NE(wrapped, value);
  const Bytes unwrapped = output(host.crypt(false, wrapping, CKM_AES_ECB, wrapped, 16));
  EXPECT_EQ(unwrapped, value);
  const uint32_t copy = secretKey(CKK_AES, unwrapped);
  const Bytes block(16, 0x3E);
  // The key created from the unwrapped bytes must encrypt a block exactly as the generated one
  // does, which shows that the token works with the value it gave out.
  EXPECT_EQ(output(host.crypt(true, copy, CKM_AES_ECB, block, 16)),
            output(host.crypt(true, gen.word(0), CKM_AES_ECB, block, 16)));
}

TEST_F(Crypto, RsaEncryptionAndDecryptionWithOpenSsl) {
  Pkey key;
  auto [pub, priv] = importRsa(2048, key);
  const Bytes message = text("a session key, say");

  // PKCS#1 v1.5 both ways.
  Reply r = host.crypt(true, pub, CKM_RSA_PKCS, message, 256);
  ASSERT_EQ(r.status, 0u);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes plain(256);
  // Goes in as the room available and comes back as the message length, to which plain is then
  // cut.
  size_t n = plain.size();
  Bytes cipher = output(r);
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, plain.data(), &n, cipher.data(), cipher.size()), 1);
  plain.resize(n);
  EXPECT_EQ(plain, message);
  EVP_PKEY_CTX_free(ctx);

  ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  // OpenSSL does the OAEP padding and the token only the raw RSA step, so the block that comes
  // back is the padded one and not the message.
  Bytes oaep(256);
  n = oaep.size();
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, oaep.data(), &n, message.data(), message.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  // Raw decryption hands back the whole block, leading zero included: OpenSSL's raw encryption of it
  // gives the ciphertext again.
  r = host.crypt(false, priv, CKM_RSA_X_509, oaep, 4096);
  ASSERT_EQ(r.status, 0u);
  Bytes block = output(r);
  ASSERT_EQ(block.size(), 256u);
  // An OAEP block starts with a zero byte; a token that dropped leading zeros would return 255
  // bytes.
  EXPECT_EQ(block[0], 0);
  ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  Bytes again(256);
  n = again.size();
  // Raw RSA has no random part, so encrypting the same block again must give the identical
  // ciphertext.
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, again.data(), &n, block.data(), block.size()), 1);
  EXPECT_EQ(again, oaep);
  EVP_PKEY_CTX_free(ctx);
  // And the token's raw encryption of the block is OpenSSL's OAEP ciphertext of the message.
  r = host.crypt(true, pub, CKM_RSA_X_509, block, 256);
  EXPECT_EQ(output(r), oaep);

  // Here the token removes the padding itself and reports the length of the message, 18 bytes, not
  // of the block.
  r = host.crypt(false, priv, CKM_RSA_PKCS, cipher, 4096);
  EXPECT_EQ(output(r), message);
  EXPECT_EQ(r.word(0), message.size());
  // Too little room is reported with the true length of 18, which the token knows only after
  // decrypting.
  r = host.crypt(false, priv, CKM_RSA_PKCS, cipher, 5);
  EXPECT_EQ(r.status, 0x150u);
  EXPECT_EQ(r.word(0), message.size());

  // A ciphertext of the right size whose content is no PKCS#1 block gives 0x40; one of 255 bytes
  // gives 0x41 for its length.
  EXPECT_EQ(host.crypt(false, priv, CKM_RSA_PKCS, Bytes(256, 0x01), 4096).status, 0x40u) << "no PKCS#1 block";
  EXPECT_EQ(host.crypt(false, priv, CKM_RSA_PKCS, Bytes(255, 0x01), 4096).status, 0x41u);
  // 256 - 11 = 245 bytes would be the longest message, so 246 is one too many.
  EXPECT_EQ(host.crypt(true, pub, CKM_RSA_PKCS, Bytes(246, 1), 256).status, 0x21u);
  EXPECT_EQ(host.crypt(true, pub, CKM_RSA_PKCS, message, 256, Bytes(4, 0)).status, 0x71u);
  EXPECT_EQ(host.crypt(false, pub, CKM_RSA_PKCS, cipher, 4096).status, 0x63u)
      << "decrypting needs the private key";

  // Raw encryption needs firmware above 3.80; raw decryption does not.
  setFirmware(3, 80);
  // The ciphers and keys are those that worked above; only the firmware version has changed.
  EXPECT_EQ(host.crypt(true, pub, CKM_RSA_X_509, block, 256).status, 0x70u);
  EXPECT_EQ(host.crypt(false, priv, CKM_RSA_X_509, oaep, 4096).status, 0u);
}

}  // namespace
