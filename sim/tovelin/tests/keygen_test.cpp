// Key generation: secret keys and RSA and elliptic-curve key pairs, with the templates' rules.
#include "host.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>

using namespace wire;

namespace {

// Generates keys on the token through a logged-in host, judges each reply by its status, then
// reads the new objects back by handle. A secret key takes one template and gives one handle. A
// key pair takes a public and a private template and gives the public handle at byte 0 and the
// private one at byte 4. Each test begins on the fixture's latest firmware and steps down to older
// versions only at its end, because every later call in that test meets the older firmware.
Attrs secretTemplate(uint32_t type, std::optional<uint32_t> length, const Attrs& more = {}) {
  Attrs t{{CKA_CLASS, u32Value(CKO_SECRET_KEY)},
          {CKA_KEY_TYPE, u32Value(type)},
          {CKA_ENCRYPT, boolValue(true)},
          {CKA_DECRYPT, boolValue(true)}};
  // DES and triple DES fix their own size, so their cases leave the length out; AES needs it and
  // is refused with 0xD0 without it.
  if (length) t.push_back({CKA_VALUE_LEN, u32Value(*length)});
  t.insert(t.end(), more.begin(), more.end());
  return t;
}

class KeyGeneration : public TokenTest {};

TEST_F(KeyGeneration, SecretKeys) {
  struct Case {
    const char* name;
    Attrs t;
    uint32_t status;
    size_t length;
  };
  // The refusals follow a pattern: 0xD0 for a missing attribute, 0x13 for a size the key type does
  // not allow, 0xD1 for an attribute that contradicts the request.
  for (const Case& k : {
           Case{"AES-128", secretTemplate(CKK_AES, 16), 0, 16},
           Case{"AES-256", secretTemplate(CKK_AES, 32), 0, 32},
           Case{"DES", secretTemplate(CKK_DES, std::nullopt), 0, 8},
           Case{"triple DES", secretTemplate(CKK_DES3, std::nullopt), 0, 24},
           Case{"generic secret", secretTemplate(CKK_GENERIC_SECRET, 40), 0, 40},
           Case{"AES without length", secretTemplate(CKK_AES, std::nullopt), 0xD0, 0},
           Case{"AES of 20 bytes", secretTemplate(CKK_AES, 20), 0x13, 0},
           Case{"generic of 7 bytes", secretTemplate(CKK_GENERIC_SECRET, 7), 0x13, 0},
           Case{"DES of 16 bytes", secretTemplate(CKK_DES, 16), 0xD1, 0},
           Case{"no key type", {{CKA_CLASS, u32Value(CKO_SECRET_KEY)}}, 0xD0, 0},
           Case{"value given", secretTemplate(CKK_AES, 16, {{CKA_VALUE, Bytes(16, 1)}}), 0xD1, 0},
           Case{"public-key class",
                {{CKA_CLASS, u32Value(CKO_PUBLIC_KEY)}, {CKA_KEY_TYPE, u32Value(CKK_AES)}},
                0xD1,
                0},
       }) {
    SCOPED_TRACE(k.name);
    Reply r = host.generateKey(k.t);
    // word() reads without a bounds check, so a wrong status has to end the test before a handle
    // is taken from the reply.
    ASSERT_EQ(r.status, k.status);
    if (k.status) continue;
    const uint32_t h = r.word(0);
    EXPECT_EQ(host.value(h, CKA_VALUE_LEN), u32Value(static_cast<uint32_t>(k.length)));
    EXPECT_EQ(host.value(h, CKA_LOCAL), boolValue(true));
    EXPECT_EQ(host.value(h, CKA_ALWAYS_SENSITIVE), boolValue(true))
        << "generated keys are sensitive unless told";
    // The capacity of 64 exceeds the longest key here, 40 bytes, so 0x11 cannot come from a short
    // buffer. Command 119 then gives the same value to the logged-in host.
    EXPECT_EQ(host.get(h, {{CKA_VALUE, 64}}).status, 0x11u);
    EXPECT_EQ(Host::answers(host.get(h, {{CKA_VALUE, 64}}, 119)).at(0).value.size(), k.length);
  }

  // Told otherwise, the value reads back, and two keys differ.
  const Attrs readable{{CKA_SENSITIVE, boolValue(false)}, {CKA_EXTRACTABLE, boolValue(true)}};
  const Bytes a = host.value(host.generateKey(secretTemplate(CKK_AES, 16, readable)).word(0), CKA_VALUE);
  const Bytes b = host.value(host.generateKey(secretTemplate(CKK_AES, 16, readable)).word(0), CKA_VALUE);
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);

  // This host never logs in, so it holds no key for its requests; the same template passes once
  // CKA_PRIVATE is false.
  Host plain(sim, id);
  EXPECT_EQ(plain.generateKey(secretTemplate(CKK_AES, 16)).status, 0x101u) << "private unless told";
  EXPECT_EQ(plain.generateKey(secretTemplate(CKK_AES, 16, {{CKA_PRIVATE, boolValue(false)}})).status, 0u);
  setFirmware(3, 92);
  EXPECT_EQ(host.generateKey(secretTemplate(CKK_GENERIC_SECRET, 40)).status, 0x13u);
  setFirmware(2, 54);
  EXPECT_EQ(host.generateKey(secretTemplate(CKK_AES, 16)).status, 0x54u);
}

TEST_F(KeyGeneration, RsaPairs) {
  const Attrs priv{{CKA_SIGN, boolValue(true)}, {CKA_TOKEN, boolValue(true)}};
  for (uint32_t bits : {1024u, 4096u}) {
    SCOPED_TRACE(bits);
    Reply r = host.generateKeyPair(14, {{CKA_MODULUS_BITS, u32Value(bits)}}, priv);
    ASSERT_EQ(r.status, 0u);
    ASSERT_EQ(r.data.size(), 8u);
    EXPECT_EQ(host.value(r.word(0), CKA_MODULUS).size(), bits / 8);
    EXPECT_EQ(host.value(r.word(0), CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    EXPECT_EQ(host.value(r.word(0), CKA_PRIVATE), boolValue(false));
    EXPECT_EQ(host.value(r.word(4), CKA_MODULUS), host.value(r.word(0), CKA_MODULUS));
    // A 4096-bit modulus has primes of 256 bytes, so a capacity of 512 leaves secrecy as the
    // reason for the refusal.
    EXPECT_EQ(host.get(r.word(4), {{CKA_PRIME_1, 512}}).status, 0x11u);
  }
  Reply r =
      host.generateKeyPair(114, {{CKA_MODULUS_BITS, u32Value(1024)}, {CKA_PUBLIC_EXPONENT, Bytes{3}}}, priv);
  ASSERT_EQ(r.status, 0u);
  EXPECT_EQ(host.value(r.word(0), CKA_PUBLIC_EXPONENT), Bytes{3});

  struct Case {
    const char* name;
    uint8_t command;
    Attrs pub;
    uint32_t status;
  };
  // 511 and 4097 lie one bit outside the accepted range, and 1100 falls between the steps 1024 and
  // 1280. An exponent of 4 shares the factor 2 with p - 1, so it has no inverse.
  for (const Case& k :
       {Case{"511 bits", 14, {{CKA_MODULUS_BITS, u32Value(511)}}, 0x62},
        Case{"4097 bits", 14, {{CKA_MODULUS_BITS, u32Value(4097)}}, 0x62},
        Case{"X9.31 off the 256-bit steps", 114, {{CKA_MODULUS_BITS, u32Value(1100)}}, 0x62},
        Case{"no modulus bits", 14, {{CKA_VERIFY, boolValue(true)}}, 0xD0},
        Case{
            "even exponent", 14, {{CKA_MODULUS_BITS, u32Value(1024)}, {CKA_PUBLIC_EXPONENT, Bytes{4}}}, 0x13},
        Case{"EC key type", 14, {{CKA_MODULUS_BITS, u32Value(1024)}, {CKA_KEY_TYPE, u32Value(CKK_EC)}}, 0xD1},
        Case{
            "modulus given", 14, {{CKA_MODULUS_BITS, u32Value(1024)}, {CKA_MODULUS, Bytes(128, 1)}}, 0xD1}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(host.generateKeyPair(k.command, k.pub, priv).status, k.status);
  }
  Host plain(sim, id);
  EXPECT_EQ(plain.generateKeyPair(14, {{CKA_MODULUS_BITS, u32Value(1024)}}, priv).status, 0x101u);
  setFirmware(3, 76);
  EXPECT_EQ(host.generateKeyPair(114, {{CKA_MODULUS_BITS, u32Value(1024)}}, priv).status, 0x54u);
}

TEST_F(KeyGeneration, EcPairsNeedATaughtCurve) {
  const Bytes p256 = curveOid(NID_X9_62_prime256v1), p384 = curveOid(NID_secp384r1);
  const Attrs priv{{CKA_SIGN, boolValue(true)}};
  EXPECT_EQ(host.generateKeyPair(144, {{CKA_VERIFY, boolValue(true)}}, priv).status, 0xD0u);
  EXPECT_EQ(host.generateKeyPair(144, {{CKA_EC_PARAMS, Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}}}, priv).status,
            0x130u);
  ASSERT_EQ(host.teachCurve(p256).data, Bytes{22});
  EXPECT_EQ(host.generateKeyPair(144, {{CKA_EC_PARAMS, p384}}, priv).status, 0x130u) << "another curve";
  // The first curve is taught by now, so the refusal comes from the two halves naming different
  // curves.
  EXPECT_EQ(host.generateKeyPair(144, {{CKA_EC_PARAMS, p256}}, {{CKA_EC_PARAMS, p384}}).status, 0xD1u);
  Reply r = host.generateKeyPair(144, {{CKA_EC_PARAMS, p256}}, priv);
  ASSERT_EQ(r.status, 0u);
  // 67 is a 2-byte header plus 0x41 = 65 bytes of point: the 04 prefix and two coordinates of 32
  // bytes.
  EXPECT_EQ(host.value(r.word(0), CKA_EC_POINT).size(), 67u) << "04 41 04 X Y";
  // The private template named no curve; the token took it from the public one.
  EXPECT_EQ(host.value(r.word(4), CKA_EC_PARAMS), p256);
  EXPECT_EQ(host.value(r.word(4), CKA_KEY_TYPE), u32Value(CKK_EC));

  // A taught curve lasts until the token loses power.
  sim.unplug(id);
  sim.plug(id);
  // Logging in again makes sure that 0x130 speaks of the forgotten curve and not of a missing
  // login.
  host.login(tovsim::kUser, kUserPin);
  EXPECT_EQ(host.generateKeyPair(144, {{CKA_EC_PARAMS, p256}}, priv).status, 0x130u);
  // The curve is still untaught, yet the status changes to 0x54: this firmware refuses the command
  // before it looks at the curve.
  setFirmware(4, 200);
  EXPECT_EQ(host.generateKeyPair(144, {{CKA_EC_PARAMS, p256}}, priv).status, 0x54u);
}

}  // namespace
