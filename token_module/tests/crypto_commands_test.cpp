// The cryptographic token commands over the simulated token: request forms, reply checks, the curve
// dialogue on every curve, and HMAC finishing.
#include "crypto_commands.h"
#include "ec_curves.h"
#include "service_fixture.h"

namespace {

using svctest::ServiceTest;
using namespace tovelin;
using Bytes = std::vector<uint8_t>;

// Lowest byte first, the order in which the tests build attribute values: 472 = 0x1D8 becomes D8
// 01 00 00.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  // Takes two digits per byte. The i + 1 test drops an odd last digit and ends at once on empty
  // text, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

class CryptoCommands : public ServiceTest {
 protected:
  // The token must be attached before s_Initialize, because slotOf looks for it right afterwards.
  // A failed ASSERT leaves start() but not the test that called it.
  void start(tovsim::TokenConfig c) {
    c.id = "t";
    sim_->attach(c);
    ASSERT_EQ(s_Initialize(), 0);
    ASSERT_EQ(slotOf("t"), 0);
  }
  // A secret key allowed everything, as the token's own object (public, so no login is needed).
  uint32_t secret(uint32_t keyType, const Bytes& value) {
    tovsim::TokenObject o;
    o.attributes = {{CKA_CLASS, le32(CKO_SECRET_KEY)},
                    {CKA_KEY_TYPE, le32(keyType)},
                    {CKA_TOKEN, {1}},
                    {CKA_PRIVATE, {0}},
                    {CKA_VALUE, value},
                    {CKA_SIGN, {1}},
                    {CKA_ENCRYPT, {1}},
                    {CKA_DECRYPT, {1}}};
    uint32_t h = 0;
    // The handle comes out through the captured reference, since the callback runs on the
    // simulator's own state.
    sim_->withToken("t", [&](tovsim::TokenState& s) { h = s.insertObject(o); });
    return h;
  }
  // Copies the recorded requests that carry this command byte. The record keeps growing, so a test
  // that counts or expects none calls clearRequests first, unless its request is the first of its
  // kind.
  std::vector<tovsim::RequestRecord> sent(uint8_t command) {
    std::vector<tovsim::RequestRecord> out;
    for (auto& r : sim_->requests("t"))
      if (r.command == command) out.push_back(r);
    return out;
  }
  Requester who{0, 0x123456, 1, 0};
};

TEST_F(CryptoCommands, CurveDialogueRunsForEveryCurve) {
  for (auto dialogue : {tovsim::CurveDialogue::Components, tovsim::CurveDialogue::Named}) {
    auto c = hid("");
    c.curveDialogue = dialogue;
    start(c);
    for (const NamedCurve& curve : namedCurveTable) {
      const Bytes oid = fromHex(curve.oidHex);
      EXPECT_EQ(s_SendEcParams(oid.data(), static_cast<uint32_t>(oid.size()), 0, 0), 0) << curve.name;
    }
    // The encoding is well formed (tag 06, length 5, five bytes), so the refusal comes from the
    // table lookup and not from a bad length.
    const Bytes unknown = fromHex("06052B81040099");
    // The loop above has already sent 104 requests. Without this the check for none below would
    // fail.
    sim_->clearRequests("t");
    EXPECT_EQ(s_SendEcParams(unknown.data(), static_cast<uint32_t>(unknown.size()), 0, 0),
              CKR_DOMAIN_PARAMS_INVALID);
    // An unknown curve is refused before a 104 request goes out.
    EXPECT_TRUE(sent(104).empty());
    // Rebuilds the fixture by hand so that the second dialogue gets a new token under the same id.
    // The framework's own TearDown then pairs with this last SetUp.
    TearDown();
    SetUp();
  }
}

TEST_F(CryptoCommands, CurveComponentsTravelAsTextAndBytes) {
  start(hid(""));
  const Bytes p256 = fromHex("06082A8648CE3D030107");
  ASSERT_EQ(s_SendEcParams(p256.data(), static_cast<uint32_t>(p256.size()), 0, 0), 0);
  bool sawA = false, sawP = false;
  for (const auto& r : sent(104)) {
    // flag, 104, sub-code, L, the identifier, M, the component
    const uint8_t sub = r.plain[2];
    // Offset of M: three head bytes, four for L, then the identifier. With the 10 bytes of this
    // one that is 17.
    const size_t at = 7 + p256.size();
    // A travels as the table's text with its closing zero counted, so M is 4 for "-03".
    if (sub == 33) {
      sawA = true;
      EXPECT_EQ(Bytes(r.plain.begin() + static_cast<long>(at), r.plain.end()),
                Bytes({4, 0, 0, 0, '-', '0', '3', 0}));
    }
    // P travels as raw bytes: 17 + 4 for M + 32 for a 256-bit prime gives 53.
    if (sub == 35) {
      sawP = true;
      EXPECT_EQ(r.plain.size(), at + 4 + 32);
    }
  }
  // Without this the test would pass if the loop met neither component.
  EXPECT_TRUE(sawA && sawP);
}

TEST_F(CryptoCommands, RequestFormsAndReplyChecks) {
  start(hid(""));
  const uint32_t aes = secret(CKK_AES, Bytes(16, 7));
  Bytes in(16, 1), out(32);
  CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
  // Encryption: input length at 10, capacity at 14 (a capacity the reply does not fill exactly).
  EXPECT_EQ(s_Encrypt(who, in.data(), 16, out.data(), 32, aes, ecb, true), rv::ReplyLength);
  // No clearing is needed: this is the first encryption the token has seen.
  const auto encrypts = sent(23);
  ASSERT_EQ(encrypts.size(), 1u);
  EXPECT_EQ(Bytes(encrypts[0].plain.begin() + 10, encrypts[0].plain.begin() + 18),
            Bytes({16, 0, 0, 0, 32, 0, 0, 0}));
  EXPECT_EQ(s_Encrypt(who, in.data(), 16, nullptr, 16, aes, ecb, true), rv::NoOutputBuffer);

  // A reply that announces more output than it holds.
  tovsim::FaultPlan f;
  f.replyLengthDelta = -4;
  // The fault is spent on a single reply, so the same call right after it succeeds.
  f.replyLengthReplies = 1;
  sim_->setFaults("t", f);
  EXPECT_EQ(s_Encrypt(who, in.data(), 16, out.data(), 16, aes, ecb, true), kReplyOutputShort);
  ASSERT_EQ(s_Encrypt(who, in.data(), 16, out.data(), 16, aes, ecb, true), 0);
  ASSERT_EQ(s_Decrypt(who, out.data(), 16, in.data(), 16, aes, ecb), 0);

  // Signing heads: 18 bytes without the mechanism field, 22 with it.
  sim_->clearRequests("t");
  Bytes sig(64);
  // The results are ignored because the key is an AES key. What counts here is the form of the
  // request that goes out.
  s_Sign_RSA(who, 0, in.data(), 16, sig.data(), 64, aes);
  s_Sign_RSA(who, CKM_RSA_X_509, in.data(), 16, sig.data(), 64, aes);
  auto signs = sent(12);
  ASSERT_EQ(signs.size(), 2u);
  EXPECT_EQ(signs[0].plain.size(), 18u + 16);
  EXPECT_EQ(signs[1].plain.size(), 22u + 16);
  // CKM_RSA_X_509 is 3, in the four bytes that the longer head adds at offset 18. The 16 data
  // bytes follow it.
  EXPECT_EQ(Bytes(signs[1].plain.begin() + 18, signs[1].plain.begin() + 22), Bytes({3, 0, 0, 0}));
}

TEST_F(CryptoCommands, HmacFinishTakesTheWiderReplyOnlyWhereItMayCome) {
  auto c = hid("");
  c.hmacWideOutput = true;
  start(c);
  const uint32_t key = secret(CKK_GENERIC_SECRET, Bytes(32, 9));
  // Each row gives the mechanism, its context size and its MAC length. The context and the word
  // filled by s_SignInit have to reach s_SignFinal together.
  for (auto [mechanism, contextSize, macLength] :
       {std::tuple<uint32_t, uint32_t, uint32_t>{CKM_SHA384_HMAC, 472, 48}, {CKM_SHA224_HMAC, 236, 28}}) {
    Bytes context(contextSize);
    uint32_t word = 0;
    ASSERT_EQ(s_SignInit(who, key, mechanism, context.data(), contextSize, &word), 0);
    Bytes mac(macLength);
    // The token is set to answer wide, yet a buffer of exactly macLength bytes must be enough.
    EXPECT_EQ(s_SignFinal(who, mac.data(), macLength, mechanism, context.data(), contextSize, word), 0);
  }
  // A MAC length that is not the wide form of the one expected.
  Bytes context(472);
  uint32_t word = 0;
  ASSERT_EQ(s_SignInit(who, key, CKM_SHA384_HMAC, context.data(), 472, &word), 0);
  Bytes mac(64);
  // SHA-384 gives 48 bytes, so asking for 32 fails even with a context that is otherwise good.
  EXPECT_EQ(s_SignFinal(who, mac.data(), 32, CKM_SHA384_HMAC, context.data(), 472, word), rv::ReplyLength);
  EXPECT_EQ(s_SignFinal(who, nullptr, 48, CKM_SHA384_HMAC, context.data(), 472, word), rv::NoOutputBuffer);
}

}  // namespace
