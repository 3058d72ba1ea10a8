// The object commands on the wire, over the token simulator: template forms, answers at every edge
// of their lengths, and the search replies.
#include "device_window.h"
#include "keygen_commands.h"
#include "object_commands.h"
#include "plat/notify.h"
#include "service_fixture.h"

namespace {

using svctest::ServiceTest;
using namespace tovelin;

using Bytes = std::vector<uint8_t>;

class ObjectCommands : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    sim_->attach(hid("t"));
    ASSERT_EQ(s_Initialize(), 0);
    ASSERT_EQ(slotOf("t"), 0);
  }
  uint32_t insert(std::map<uint32_t, Bytes> attributes) {
    uint32_t handle = 0;
    sim_->withToken("t", [&](tovsim::TokenState& s) {
      tovsim::TokenObject o;
      o.attributes = std::move(attributes);
      handle = s.insertObject(std::move(o));
    });
    return handle;
  }
  static Bytes le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
  uint32_t dataObject(const std::string& value) {
    return insert(
        {{CKA_CLASS, le(CKO_DATA)}, {CKA_TOKEN, {1}}, {CKA_VALUE, Bytes(value.begin(), value.end())}});
  }
  Bytes lastRequest() { return sim_->requests("t").back().plain; }
  void cutNextReply(int delta) {
    tovsim::FaultPlan p;
    p.replyLengthDelta = delta;
    p.replyLengthReplies = 1;
    sim_->setFaults("t", p);
  }
  static WireAttribute query(uint32_t type, uint32_t capacity, bool want = true) {
    WireAttribute a;
    a.type = type;
    a.capacity = capacity;
    a.wantValue = want;
    return a;
  }
};

TEST_F(ObjectCommands, TemplatesGoWithFourByteWords) {
  // A CK_ULONG given at a host's 8-byte width still travels as 4 bytes.
  WireTemplate t{{CKA_CLASS, {CKO_DATA, 0, 0, 0, 0, 0, 0, 0}}, {CKA_LABEL, {'a', 'b'}}};
  uint32_t handle = 0;
  ASSERT_EQ(s_CreateObj(0, 0x123456, 7, t, &handle, 0), 0);
  const Bytes r = lastRequest();
  const Bytes expected = {0, 6, 0x56,     0x34, 0x12, 7, 2, 0, 0, 0, 0, 0, 0, 0, 4,   0,
                          0, 0, CKO_DATA, 0,    0,    0, 3, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'};
  EXPECT_EQ(r, expected);
  EXPECT_EQ(s_CreateObj(0, 1, 1, t, nullptr, 0), rv::ArgumentsBad);
  EXPECT_EQ(s_SetAttrVal(0, 1, 1, t, 0, 0), rv::ArgumentsBad);

  // The requester of a destruction on firmware with session ids: 24 bits of process, then the session.
  // (Another process's session object: the token refuses, the request is what counts here.)
  s_DestroyObj(0, 70000, 9, handle, false, 0);
  const Bytes d = lastRequest();
  EXPECT_EQ(Bytes(d.begin() + 2, d.begin() + 7), (Bytes{0, 0x70, 0x11, 0x01, 9}));
  EXPECT_EQ(d.size(), 11u);
}

TEST_F(ObjectCommands, AttributeReadsTakeTheAnswersInAtEveryEdge) {
  const uint32_t o = dataObject(std::string(256, 'v'));
  // A length query: capacity 0 and no buffer on the wire, the length back, no bytes.
  WireTemplate t{query(CKA_VALUE, 0, false)};
  ASSERT_EQ(s_GetAttrVal(0, 1, 1, o, t, 0), 0);
  const Bytes r = lastRequest();
  EXPECT_EQ(Bytes(r.begin() + 14, r.end()), (Bytes{CKA_VALUE, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(t[0].length, 256);
  EXPECT_TRUE(t[0].value.empty());

  // A short buffer: the length, no bytes, CKR_BUFFER_TOO_SMALL; the other answers are taken in.
  t = {query(CKA_VALUE, 255), query(CKA_CLASS, 4)};
  EXPECT_EQ(s_GetAttrVal(0, 1, 1, o, t, 0), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(t[0].length, 256);
  EXPECT_TRUE(t[0].value.empty());
  EXPECT_EQ(t[1].value, le(CKO_DATA));

  // An attribute the object lacks reads -1, except as a CK_ULONG for wrapping.
  t = {query(CKA_KEY_TYPE, 4)};
  EXPECT_EQ(s_GetAttrVal(0, 1, 1, o, t, 0), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(t[0].length, -1);
  t = {query(CKA_KEY_TYPE, 4)};
  EXPECT_EQ(s_GetWrapKeyAttribs(0, 1, 1, o, t, 0), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(t[0].length, 4);

  // Replies cut short: in the last value's bytes, in its head.
  t = {query(CKA_CLASS, 4), query(CKA_VALUE, 300)};
  cutNextReply(-1);
  EXPECT_EQ(s_GetAttrVal(0, 1, 1, o, t, 0), rv::AttributeDataShort);
  EXPECT_TRUE(t[0].answered);
  EXPECT_EQ(t[0].value, le(CKO_DATA));
  EXPECT_FALSE(t[1].answered);
  for (int cut : {-257, -268}) {
    t = {query(CKA_CLASS, 4), query(CKA_VALUE, 300)};
    cutNextReply(cut);
    EXPECT_EQ(s_GetAttrVal(0, 1, 1, o, t, 0), rv::ReplyNotExpected) << cut;
  }
  EXPECT_EQ(s_GetAttrVal(0, 1, 1, 0, t, 0), rv::ArgumentsBad);
  t = {query(CKA_VALUE, 300)};
  EXPECT_EQ(s_GetAttrVal(0, 1, 1, o + 100, t, 0), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ObjectCommands, SensitiveValuesReadAsUnavailable) {
  const uint32_t key = insert({{CKA_CLASS, le(CKO_SECRET_KEY)},
                               {CKA_KEY_TYPE, le(CKK_AES)},
                               {CKA_SENSITIVE, {1}},
                               {CKA_EXTRACTABLE, {1}},
                               {CKA_LABEL, {'k'}},
                               {CKA_VALUE, Bytes(16, 7)}});
  WireTemplate t{query(CKA_VALUE, 64), query(CKA_LABEL, 8)};
  EXPECT_EQ(s_GetAttrVal(0, 1, 1, key, t, 0), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(t[0].length, -1);
  EXPECT_TRUE(t[0].value.empty());
  EXPECT_EQ(t[1].value, Bytes{'k'});
}

TEST_F(ObjectCommands, SearchRepliesMustMatchTheirCount) {
  std::vector<uint32_t> all;
  for (int i = 0; i < 3; ++i) all.push_back(dataObject("d" + std::to_string(i)));
  WireTemplate t{{CKA_CLASS, le(CKO_DATA)}};
  uint32_t handles[8] = {}, count = 99;
  ASSERT_EQ(s_FindObj(0, 1, 1, handles, 8, &count, 0, t, 0), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(handles, handles + 3), all);
  // 3 handles in 17 or 25 bytes.
  for (int delta : {-4, 4, -1}) {
    count = 99;
    cutNextReply(delta);
    EXPECT_EQ(s_FindObj(0, 1, 1, handles, 8, &count, 0, t, 0), rv::FindReplyLength) << delta;
    EXPECT_EQ(count, 99u);
  }
  cutNextReply(-13);
  EXPECT_EQ(s_FindObj(0, 1, 1, handles, 8, &count, 0, t, 0), rv::ReplyNotExpected);
  // The cursor and the maximum.
  ASSERT_EQ(s_FindObj(0, 1, 1, handles, 1, &count, all[0], t, 0), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(handles[0], all[1]);
  EXPECT_EQ(s_FindObj(0, 1, 1, nullptr, 1, &count, 0, t, 0), rv::ArgumentsBad);
}

TEST_F(ObjectCommands, KeyPairGenerationAnnouncesItself) {
  WireTemplate pub{{CKA_MODULUS_BITS, le(1024)}}, priv{{CKA_SIGN, {1}}, {CKA_PRIVATE, {0}}};
  uint32_t p = 0, q = 0;
  plat::MessageReceiver rx;
  ASSERT_TRUE(rx.open());
  ASSERT_EQ(s_GenKeyPair(0, 1, 1, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv, &p, &q, 0, false), 0);
  EXPECT_NE(p, q);
  for (uint64_t phase : {1, 2}) {
    auto m = rx.next(2000);
    ASSERT_TRUE(m.has_value()) << phase;
    EXPECT_EQ(m->message, KeyPairProgressMessage);
    EXPECT_EQ(m->wParam, 0u);
    EXPECT_EQ(m->lParam, phase);
  }
  // An EC pair without curve parameters is refused before anything is sent.
  const size_t before = sim_->requests("t").size();
  EXPECT_EQ(s_GenKeyPair(0, 1, 1, CKM_EC_KEY_PAIR_GEN, priv, priv, &p, &q, 0, false),
            CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(sim_->requests("t").size(), before);
  EXPECT_EQ(s_GenKeyPair(0, 1, 1, CKM_RSA_PKCS_KEY_PAIR_GEN, pub, priv, nullptr, &q, 0, false),
            rv::ArgumentsBad);
}

}  // namespace
