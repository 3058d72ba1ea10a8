// Object commands: the store, its handles and cursors, attribute reads and changes, private and
// session objects, and the requests the token refuses.
#include "host.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <set>
#include <thread>

using namespace wire;

namespace {

// Works the token's object store through requests from one or more hosts and checks the status of
// each reply as well as what is left in the store afterwards. Objects come from the two template
// helpers or from templates written in place, and are then read, changed, searched and destroyed
// by handle. What a host may see depends on its user login for private objects and on its process
// for session objects. Search results come in creation order, so the expected lists are written in
// that order.
Attrs dataObject(const std::string& label, bool onToken = true, bool isPrivate = false) {
  return {{CKA_CLASS, u32Value(CKO_DATA)},
          {CKA_TOKEN, boolValue(onToken)},
          {CKA_PRIVATE, boolValue(isPrivate)},
          {CKA_LABEL, text(label)},
          {CKA_VALUE, text("payload of " + label)}};
}

// Leaves CKA_PRIVATE out, so the key is private by default and needs a logged-in host. The value
// is the same for every key, which lets tests compare it and search for it.
Attrs aesKey(bool sensitive, bool extractable) {
  return {{CKA_CLASS, u32Value(CKO_SECRET_KEY)}, {CKA_KEY_TYPE, u32Value(CKK_AES)},
          {CKA_TOKEN, boolValue(true)},          {CKA_VALUE, Bytes(16, 0x5A)},
          {CKA_SENSITIVE, boolValue(sensitive)}, {CKA_EXTRACTABLE, boolValue(extractable)}};
}

// The fixture's host is logged in; tests that need a plain requester make their own.
class Objects : public TokenTest {
 protected:
  // exchange returns the whole message with its 5-byte head, so offset 9 is the second word of the
  // data.
  uint32_t freeMemory() { return le32(exchange(sim, id, request(32)).data() + 9); }
};

TEST_F(Objects, CreateFindReadAndDestroy) {
  const uint32_t before = freeMemory();
  std::vector<uint32_t> made;
  for (const char* label : {"one", "two", "three"}) made.push_back(host.createOk(dataObject(label)));
  EXPECT_TRUE(made[0] < made[1] && made[1] < made[2]) << "handles ascend in creation order";
  EXPECT_LT(freeMemory(), before);

  // The search continues after the cursor, one handle at a time, and ends empty.
  const Attrs byClass{{CKA_CLASS, u32Value(CKO_DATA)}};
  std::vector<uint32_t> seen;
  for (uint32_t cursor = 0;;) {
    Reply r = host.find(byClass, 1, cursor);
    ASSERT_EQ(r.status, 0u);
    // A count word, then 4 bytes for each handle: 8 bytes while something is found, 4 for the
    // empty reply that ends the loop. Three objects take four turns.
    ASSERT_EQ(r.data.size(), 4 + 4 * size_t{r.word(0)});
    if (r.word(0) == 0) break;
    // The cursor has to move to the last handle received, or the same object would be found for
    // ever.
    cursor = Host::handles(r).back();
    seen.push_back(cursor);
  }
  EXPECT_EQ(seen, made);
  EXPECT_EQ(Host::handles(host.find({{CKA_LABEL, text("two")}}, 10)), std::vector<uint32_t>{made[1]});
  // The cursor itself is left out of the result: starting at the first handle gives the second and
  // third.
  EXPECT_EQ(Host::handles(host.find(byClass, 10, made[0])), (std::vector<uint32_t>{made[1], made[2]}));

  EXPECT_EQ(host.value(made[2], CKA_VALUE), text("payload of three"));
  EXPECT_EQ(host.value(made[2], CKA_CLASS), u32Value(CKO_DATA)) << "CK_ULONG travels as 4 bytes";
  Reply size = host.size(made[2]);
  EXPECT_EQ(size.status, 0u);
  // The payload alone is 16 bytes, so the size must count more than the value.
  EXPECT_GT(size.word(0), 16u);

  EXPECT_EQ(host.destroy(made[1]).status, 0u);
  EXPECT_EQ(host.destroy(made[1]).status, 0x82u);
  EXPECT_EQ(host.get(made[1], {{CKA_LABEL, 32}}).status, 0x82u);
  EXPECT_EQ(Host::handles(host.find(byClass, 10)), (std::vector<uint32_t>{made[0], made[2]}));
  EXPECT_EQ(host.createOk(dataObject("four")), made[2] + 1) << "a destroyed handle is not given again";
}

TEST_F(Objects, AttributeReadsReportLengthsAndStatuses) {
  const uint32_t data = host.createOk(dataObject("label-of-16bytes"));
  const uint32_t secret = host.createOk(aesKey(true, true));
  struct Case {
    const char* name;
    uint32_t handle;
    std::vector<std::pair<uint32_t, uint32_t>> queries;
    uint32_t status;
    // Signed because -1 marks an attribute the token does not give; a length that is merely too
    // long for the buffer is still reported in full.
    std::vector<int32_t> lengths;
    std::vector<size_t> sizes;  // value bytes sent
  };
  // A query that fails does not stop the others. With a capacity of 15 for a 16-byte label the
  // status is 0x150, the label's length comes back as 16 with no bytes, and the class after it is
  // still answered with its 4 bytes.
  for (const Case& k : {
           Case{"length only", data, {{CKA_LABEL, 0}}, 0, {16}, {0}},
           Case{"exact capacity", data, {{CKA_LABEL, 16}}, 0, {16}, {16}},
           Case{"short buffer", data, {{CKA_LABEL, 15}, {CKA_CLASS, 4}}, 0x150, {16, 4}, {0, 4}},
           Case{"unknown type",
                data,
                {{CKA_CLASS, 4}, {CKA_MODULUS, 64}, {CKA_TOKEN, 1}},
                0x12,
                {4, -1, 1},
                {4, 0, 1}},
           Case{"sensitive value", secret, {{CKA_VALUE, 64}, {CKA_VALUE_LEN, 4}}, 0x11, {-1, 4}, {0, 4}},
       }) {
    SCOPED_TRACE(k.name);
    Reply r = host.get(k.handle, k.queries);
    EXPECT_EQ(r.status, k.status);
    auto a = Host::answers(r);
    // The answers are matched to the queries by position below, so the counts must agree first.
    ASSERT_EQ(a.size(), k.queries.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].type, k.queries[i].first);
      EXPECT_EQ(a[i].length, k.lengths[i]);
      EXPECT_EQ(a[i].value.size(), k.sizes[i]);
    }
  }
  // The template gave no CKA_VALUE_LEN; the token derives it from the value.
  EXPECT_EQ(host.value(secret, CKA_VALUE_LEN), u32Value(16));
  EXPECT_EQ(host.value(secret, CKA_ALWAYS_SENSITIVE), boolValue(false)) << "created, not generated";
}

TEST_F(Objects, PrivateObjectsNeedAnEncipheredUserRequest) {
  // Neither host is logged in yet. The refusals come first, and only then does user prove the PIN.
  Host plain(sim, id), user(sim, id);
  EXPECT_EQ(plain.create(dataObject("secret", true, true)).status, 0x101u);
  EXPECT_EQ(plain.create(aesKey(false, true)).status, 0x101u) << "secret keys are private unless told";
  user.login(tovsim::kUser, kUserPin);
  const uint32_t hidden = user.createOk(dataObject("secret", true, true));
  const uint32_t open = user.createOk(dataObject("open"));

  EXPECT_EQ(Host::handles(plain.find({}, 10)), std::vector<uint32_t>{open});
  EXPECT_EQ(Host::handles(user.find({}, 10)), (std::vector<uint32_t>{hidden, open}));
  // 0x82 is also the status of a destroyed handle, so a plain host cannot tell a hidden object
  // from one that does not exist.
  for (Reply r : {plain.get(hidden, {{CKA_PRIVATE, 1}}), plain.size(hidden),
                  plain.set(hidden, {{CKA_LABEL, text("x")}}), plain.destroy(hidden)})
    EXPECT_EQ(r.status, 0x82u);

  // A proof of another kind opens nothing, nor does a plain request after a user proof.
  Host so(sim, id);
  so.login(tovsim::kSecurityOfficer, "87654321");
  EXPECT_EQ(so.get(hidden, {{CKA_LABEL, 16}}).status, 0x82u);
  user.login(tovsim::kUser, kUserPin);
  // logout() only drops the key on the host's side and tells the token nothing, so the next
  // request goes out plain from a requester that had just proved the PIN.
  user.logout();
  EXPECT_EQ(user.get(hidden, {{CKA_LABEL, 16}}).status, 0x82u);
}

TEST_F(Objects, SessionObjectsBelongToTheirProcessAndSession) {
  // Two sessions of one process and one session of another. The data objects are public, so none
  // of the three needs a login.
  Host a1(sim, id, 0x00A0A0A0, 1), a2(sim, id, 0x00A0A0A0, 2), b(sim, id, 0x00B0B0B0, 1);
  const uint32_t first = a1.createOk(dataObject("a1", false));
  const uint32_t second = a2.createOk(dataObject("a2", false));
  const uint32_t stays = a1.createOk(dataObject("token object"));
  EXPECT_EQ(Host::handles(b.find({}, 10)), std::vector<uint32_t>{stays});
  // Session 2 sees the object of session 1 too: sight goes by process, and the session number
  // matters for closing.
  EXPECT_EQ(Host::handles(a2.find({}, 10)), (std::vector<uint32_t>{first, second, stays}));
  EXPECT_EQ(b.destroy(first).status, 0x82u);
  EXPECT_EQ(a1.destroy(stays, true).status, 0xB5u) << "a read-only session keeps token objects";

  // Command 71: one session of the process, then all of them (255).
  EXPECT_EQ(exchange(sim, id, request(71, {0xA0, 0xA0, 0xA0, 2})), (Bytes{0, 0, 0, 0, 0}));
  EXPECT_EQ(Host::handles(a1.find({}, 10)), (std::vector<uint32_t>{first, stays}));
  const uint32_t third = a1.createOk(dataObject("a1 again", false));
  EXPECT_EQ(a1.destroy(third, true).status, 0u) << "a read-only session may drop session objects";
  // The process now has session objects in both sessions, the first one in 1 and this one in 2, so
  // 255 has to reach past a single session.
  a2.createOk(dataObject("a2 again", false));
  exchange(sim, id, request(71, {0xA0, 0xA0, 0xA0, 0xFF}));
  EXPECT_EQ(Host::handles(a1.find({}, 10)), std::vector<uint32_t>{stays});

  // Unplugging drops session objects; token objects stay.
  a1.createOk(dataObject("until unplug", false));
  sim.unplug(id);
  sim.plug(id);
  EXPECT_EQ(Host::handles(a1.find({}, 10)), std::vector<uint32_t>{stays});
}

TEST_F(Objects, OwnerFieldFollowsTheFirmware) {
  // Without session ids the field is the 32-bit process id: two processes whose low 24 bits agree differ.
  setFirmware(5, 108);
  Host a(sim, id, 0x01123456, 1), b(sim, id, 0x02123456, 1);
  const uint32_t h = a.createOk(dataObject("mine", false));
  // The full 32 bits are kept, top byte included, and that byte is all that separates the two
  // hosts.
  EXPECT_EQ(sim.state(id).objects.at(h).ownerProcess, 0x01123456u);
  EXPECT_TRUE(Host::handles(b.find({}, 10)).empty());
  // The status follows the first byte of the head, so its low byte is at index 1.
  EXPECT_EQ(exchange(sim, id, request(71, {0x56, 0x34, 0x12, 0xFF})).at(1), 0x54) << "no command 71";
}

TEST_F(Objects, SetAttributesKeepsOneWayRules) {
  const uint32_t data = host.createOk(dataObject("old"));
  EXPECT_EQ(host.set(data, {{CKA_LABEL, text("new label")}, {CKA_APPLICATION, text("app")}}).status, 0u);
  EXPECT_EQ(host.value(data, CKA_LABEL), text("new label"));

  // Both one-way flags already stand at their final setting, so each attempt below to turn one
  // back must fail.
  const uint32_t sensitive = host.createOk(aesKey(true, false));
  // The label alone would be accepted. Paired with a forbidden class change it shows that the
  // request is refused whole, which the label read after the loop confirms.
  Attrs fixedClass{{CKA_LABEL, text("never")}, {CKA_CLASS, u32Value(CKO_CERTIFICATE)}};
  struct Case {
    const char* name;
    uint32_t handle;
    Attrs change;
    uint32_t status;
  };
  for (const Case& k : {Case{"class", data, fixedClass, 0x10},
                        Case{"sensitive back off", sensitive, {{CKA_SENSITIVE, boolValue(false)}}, 0x10},
                        Case{"extractable back on", sensitive, {{CKA_EXTRACTABLE, boolValue(true)}}, 0x10},
                        Case{"key value", sensitive, {{CKA_VALUE, Bytes(16, 1)}}, 0x10},
                        Case{"boolean of two bytes", data, {{CKA_PRIVATE, Bytes{0, 0}}}, 0x13},
                        Case{"same value is no change", sensitive, {{CKA_SENSITIVE, boolValue(true)}}, 0},
                        Case{"no such object", 0x7777, {{CKA_LABEL, text("x")}}, 0x82}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(host.set(k.handle, k.change).status, k.status);
  }
  EXPECT_EQ(host.value(data, CKA_LABEL), text("new label")) << "a refused change changes nothing";

  const uint32_t frozen =
      host.createOk({{CKA_CLASS, u32Value(CKO_DATA)}, {CKA_MODIFIABLE, boolValue(false)}});
  EXPECT_EQ(host.set(frozen, {{CKA_LABEL, text("x")}}).status, 0x10u);
}

TEST_F(Objects, CreationChecksAndCompletesTemplates) {
  const Attrs cls{{CKA_CLASS, u32Value(CKO_SECRET_KEY)}};
  // The base is taken by value, so appending leaves the shared cls template as it was for the next
  // case.
  auto with = [&](Attrs base, const Attrs& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  struct Case {
    const char* name;
    Attrs t;
    uint32_t status;
  };
  // A missing attribute gives 0xD0, a wrong size 0x13, and a repeated or contradictory one 0xD1.
  // The triple DES case has a proper 24-byte value and fails only because the length says 16.
  for (const Case& k : {
           Case{"class of 8 bytes", {{CKA_CLASS, Bytes{0, 0, 0, 0, 0, 0, 0, 0}}}, 0x13},
           Case{"no class", {{CKA_LABEL, text("x")}}, 0xD0},
           Case{"repeated attribute",
                {{CKA_CLASS, u32Value(CKO_DATA)}, {CKA_CLASS, u32Value(CKO_DATA)}},
                0xD1},
           Case{"set by the token only",
                {{CKA_CLASS, u32Value(CKO_DATA)}, {CKA_LOCAL, boolValue(true)}},
                0x10},
           Case{"certificate without value", {{CKA_CLASS, u32Value(CKO_CERTIFICATE)}}, 0xD0},
           Case{"key without type", with(cls, {{CKA_VALUE, Bytes(16, 1)}}), 0xD0},
           Case{"AES of 20 bytes", with(cls, {{CKA_KEY_TYPE, u32Value(CKK_AES)}, {CKA_VALUE, Bytes(20, 1)}}),
                0x13},
           Case{"value length disagrees",
                with(cls, {{CKA_KEY_TYPE, u32Value(CKK_DES3)},
                           {CKA_VALUE, Bytes(24, 1)},
                           {CKA_VALUE_LEN, u32Value(16)}}),
                0xD1},
           Case{"RSA private key with modulus only",
                {{CKA_CLASS, u32Value(CKO_PRIVATE_KEY)},
                 {CKA_KEY_TYPE, u32Value(CKK_RSA)},
                 {CKA_MODULUS, Bytes(128, 0xC3)}},
                0xD0},
           Case{"EC key on an unknown curve",
                {{CKA_CLASS, u32Value(CKO_PUBLIC_KEY)},
                 {CKA_KEY_TYPE, u32Value(CKK_EC)},
                 {CKA_EC_PARAMS, Bytes{0x06, 0x03, 0x2A, 0x03, 0x04}},
                 {CKA_EC_POINT, Bytes{0x04, 0x01, 0x00}}},
                0x130},
       }) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(host.create(k.t).status, k.status);
  }

  // Truncated and over-long requests.
  Bytes owner = host.owner();
  // Requester field, attribute count, then the attributes. The body is put together by hand so
  // that the count can disagree with what follows.
  Bytes body = owner;
  putLe32(body, 2);  // two attributes announced, one given
  Bytes one = serialize({{CKA_CLASS, u32Value(CKO_DATA)}});
  body.insert(body.end(), one.begin(), one.end());
  EXPECT_EQ(host.call(6, body).status, 7u);
  // Starts again from the bare requester field; this time the count is right and the surplus byte
  // is the only error.
  body = owner;
  putLe32(body, 1);
  body.insert(body.end(), one.begin(), one.end());
  body.push_back(0);
  EXPECT_EQ(host.call(6, body).status, 7u) << "a byte after the template";
  EXPECT_EQ(host.call(7, {0, 1, 2, 3}).status, 7u);
  EXPECT_EQ(host.call(9, Bytes{1, 2, 3, 4, 1, 0, 0, 0, 2, 0, 0, 0}).status, 7u)
      << "queries announced, none sent";

  // Defaults: created data objects are public session objects with an empty label.
  const uint32_t h = host.createOk({{CKA_CLASS, u32Value(CKO_DATA)}});
  EXPECT_EQ(host.value(h, CKA_TOKEN), boolValue(false));
  EXPECT_EQ(host.value(h, CKA_PRIVATE), boolValue(false));
  EXPECT_EQ(host.value(h, CKA_LABEL), Bytes{});
}

TEST_F(Objects, RsaPrivateKeyFromPrimesIsCompleted) {
  Pkey key;
  const Attrs priv = rsaKeyAttributes(1024, key).second;
  // Looks up a component of the OpenSSL key by type, so the order of the list does not matter
  // here; an absent type gives empty bytes.
  auto pick = [&](uint32_t type) {
    for (const Attr& a : priv)
      if (a.type == type) return a.value;
    return Bytes{};
  };
  // Only the primes and the public exponent are given, so the token has to work out the modulus,
  // the private exponent and the coefficient itself.
  Attrs primes{{CKA_CLASS, u32Value(CKO_PRIVATE_KEY)},
               {CKA_KEY_TYPE, u32Value(CKK_RSA)},
               {CKA_PRIME_1, pick(CKA_PRIME_1)},
               {CKA_PRIME_2, pick(CKA_PRIME_2)},
               {CKA_PUBLIC_EXPONENT, pick(CKA_PUBLIC_EXPONENT)}};
  const uint32_t h = host.createOk(primes);
  EXPECT_EQ(host.value(h, CKA_MODULUS), pick(CKA_MODULUS));
  // The coefficient is the inverse of the second prime modulo the first, so it matches only if the
  // token keeps the primes in the order given.
  EXPECT_EQ(host.value(h, CKA_COEFFICIENT), pick(CKA_COEFFICIENT));
  // d may be any inverse of e; it must invert e modulo p - 1.
  Bytes d = host.value(h, CKA_PRIVATE_EXPONENT);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *bd = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr), *r = BN_new(), *p1 = BN_new();
  Bytes p = pick(CKA_PRIME_1), e = pick(CKA_PUBLIC_EXPONENT);
  BIGNUM* bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
  BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  BN_sub(p1, bp, BN_value_one());
  // With p = 11, q = 5 and e = 3, both 7 and 27 are valid private exponents, and 21 and 81 both
  // leave 1 modulo 10. Comparing with OpenSSL's own exponent could fail on a good key.
  BN_mod_mul(r, bd, be, p1, ctx);
  EXPECT_TRUE(BN_is_one(r));
  // The check above is an EXPECT, so a failure still reaches these calls and nothing leaks.
  for (BIGNUM* b : {bd, r, p1, bp, be}) BN_free(b);
  BN_CTX_free(ctx);

  // Key wrapping reads class, key type, extractable and sensitive of any key in one request.
  const uint32_t pubKey = host.createOk(rsaKeyAttributes(1024, key).first);
  // A public key still answers for extractable and sensitive with status 0, not the 0x12 of an
  // unknown type. A capacity of 4 is more than a one-byte boolean needs, and that is allowed.
  EXPECT_EQ(
      host.get(pubKey, {{CKA_CLASS, 4}, {CKA_KEY_TYPE, 4}, {CKA_EXTRACTABLE, 4}, {CKA_SENSITIVE, 4}}).status,
      0u);

  Attrs broken = priv;
  // The index relies on the order in which rsaKeyAttributes lists the components. A valid private
  // exponent is odd, so flipping its last bit makes it even and it can no longer invert e.
  broken[4].value.back() ^= 1;  // private exponent
  EXPECT_EQ(host.create(broken).status, 0xD1u);
}

TEST_F(Objects, WrapReadGivesExtractableKeyMaterialOverTheEncipheredLink) {
  // An AES key despite the name, made visible to hosts without a login. Otherwise the plain host
  // below would get 0x82 for a hidden object and the test would say nothing about the link.
  Attrs publicKey = aesKey(true, true);
  publicKey.push_back({CKA_PRIVATE, boolValue(false)});
  const uint32_t wrappable = host.createOk(publicKey);
  const uint32_t locked = host.createOk(aesKey(false, false));

  Reply r = host.get(wrappable, {{CKA_VALUE, 32}, {CKA_KEY_TYPE, 4}}, 119);
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(Host::answers(r).at(0).value, Bytes(16, 0x5A));
  EXPECT_EQ(host.get(wrappable, {{CKA_VALUE, 32}}).status, 0x11u) << "command 9 keeps it";
  // This key is not sensitive but may not be extracted, and command 119 answers that with 0x69.
  // The class in the same request is still given.
  r = host.get(locked, {{CKA_VALUE, 32}, {CKA_CLASS, 4}}, 119);
  EXPECT_EQ(r.status, 0x69u);
  EXPECT_EQ(Host::answers(r).at(0).length, -1);
  EXPECT_EQ(Host::answers(r).at(1).value, u32Value(CKO_SECRET_KEY));

  Host plain(sim, id);
  EXPECT_EQ(plain.get(wrappable, {{CKA_VALUE, 32}}, 119).status, 0x11u) << "not in the clear";
  setFirmware(3, 76);
  EXPECT_EQ(host.get(wrappable, {{CKA_VALUE, 32}}, 119).status, 0x54u);
}

TEST_F(Objects, SearchNeverMatchesSecretValues) {
  const uint32_t sensitive = host.createOk(aesKey(true, true));
  const uint32_t readable = host.createOk(aesKey(false, true));
  // Both keys hold this very value, but only the readable one is found; a match on the other would
  // confirm a value the token refuses to read out.
  EXPECT_EQ(Host::handles(host.find({{CKA_VALUE, Bytes(16, 0x5A)}}, 10)), std::vector<uint32_t>{readable});
  EXPECT_EQ(Host::handles(host.find({{CKA_KEY_TYPE, u32Value(CKK_AES)}}, 10)),
            (std::vector<uint32_t>{sensitive, readable}));
  EXPECT_EQ(host.find({{CKA_KEY_TYPE, Bytes(8, 0)}}, 10).status, 0x13u) << "CK_ULONG must travel as 4 bytes";
  // A maximum of 0 means no handles, not an unlimited search.
  EXPECT_TRUE(Host::handles(host.find({}, 0)).empty());
}

TEST_F(Objects, FirmwareOf312KeepsLabelsTo32Bytes) {
  setFirmware(3, 12);
  // The limit includes 32: one byte more is refused when creating, searching or changing, while
  // the 32-byte label below is accepted.
  EXPECT_EQ(host.create(dataObject(std::string(33, 'L'))).status, 0x13u);
  EXPECT_EQ(host.find({{CKA_ID, Bytes(33, 1)}}, 1).status, 0x13u);
  const uint32_t h = host.createOk(dataObject(std::string(32, 'L')));
  EXPECT_EQ(host.set(h, {{CKA_APPLICATION, Bytes(33, 'A')}}).status, 0x13u);
}

TEST_F(Objects, MemoryRunsOutAndComesBack) {
  // Sets the counter directly. 300 bytes hold one object with a 200-byte value but not two, whose
  // values alone take 400.
  sim.withToken(id, [](tovsim::TokenState& s) { s.freeMemory = 300; });
  Attrs big{{CKA_CLASS, u32Value(CKO_DATA)}, {CKA_VALUE, Bytes(200, 7)}};
  const uint32_t h = host.createOk(big);
  EXPECT_EQ(host.create(big).status, 0x31u);
  EXPECT_EQ(host.destroy(h).status, 0u);
  // Exactly 300 again: destroying returns all that creating took, and the refused creation took
  // nothing.
  EXPECT_EQ(freeMemory(), 300u);
}

TEST_F(Objects, InitTokenRemovesEveryObject) {
  host.createOk(dataObject("cert-like"));
  host.createOk(dataObject("session", false));
  // 32 blanks, the PIN length 8 as four bytes, then the PIN, which is the one the security officer
  // uses elsewhere in these tests.
  Bytes p(32, ' ');
  putLe32(p, 8);
  for (char ch : std::string("87654321")) p.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(status(exchange(sim, id, request(20, p))), 0u);
  EXPECT_TRUE(sim.state(id).objects.empty());
  // Both the token object and the session object have given their memory back.
  EXPECT_EQ(freeMemory(), 0xF000u);
}

TEST_F(Objects, ProcessesCreatingAtOnceGetDistinctHandles) {
  std::vector<std::thread> threads;
  std::vector<std::vector<uint32_t>> made(4);
  // The outer vector has its four entries before a thread starts and each thread writes only to
  // its own, so no lock is needed.
  for (uint32_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Hides the fixture's host: each thread speaks as a process of its own, without a login,
      // which public data objects do not need.
      Host host(sim, id, 0x1000 + t);
      for (int i = 0; i < 10; ++i) {
        Reply r = host.create(dataObject("p" + std::to_string(t)));
        // A failed creation is not reported here but shows up as a missing handle in the counts
        // after the join.
        if (r.status == 0) made[t].push_back(r.word(0));
      }
    });
  for (auto& th : threads) th.join();
  std::set<uint32_t> all;
  for (const auto& m : made) {
    EXPECT_EQ(m.size(), 10u);
    all.insert(m.begin(), m.end());
  }
  // The set drops duplicates, so 4 times 10 handles stay 40 only if no two threads were given the
  // same one.
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(sim.state(id).objects.size(), 40u);
}

}  // namespace
