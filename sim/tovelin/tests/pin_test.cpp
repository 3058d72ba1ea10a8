// PIN proof, enciphered link, PIN change and initialisation, PIN policy, SO unlock.
#include "wire.h"

#include <gtest/gtest.h>

using namespace wire;

namespace {

// The payload is the kind byte, both lengths as little-endian words, then the two PINs back to
// back with no terminator, so the token can only split them by those lengths. For "12345678" and
// "1111" that makes 1 + 4 + 4 + 8 + 4 = 21 bytes.
Bytes setPinRequest(uint8_t kind, const std::string& oldPin, const std::string& newPin) {
  Bytes p{kind};
  putLe32(p, static_cast<uint32_t>(oldPin.size()));
  putLe32(p, static_cast<uint32_t>(newPin.size()));
  p.insert(p.end(), oldPin.begin(), oldPin.end());
  p.insert(p.end(), newPin.begin(), newPin.end());
  return request(18, p);
}

// The label field is a fixed 32 bytes padded with spaces, and the label is copied over that
// padding in place, so callers must keep it to 32 characters. The SO PIN follows with its own
// length.
Bytes initTokenRequest(const std::string& label, const std::string& soPin) {
  Bytes p(32, ' ');
  std::copy(label.begin(), label.end(), p.begin());
  putLe32(p, static_cast<uint32_t>(soPin.size()));
  p.insert(p.end(), soPin.begin(), soPin.end());
  return request(20, p);
}

// Replies start with the cipher byte and a four-byte status, so the flag word begins at offset 5.
// The status is not checked here.
uint32_t flags(const tovsim::Simulator& sim, const std::string& id) {
  Bytes r = exchange(sim, id, request(31));
  return le32(r.data() + 5);
}

// Each test in this suite runs once per transport, and gtest builds a new fixture each time, so no
// PIN counter or session key carries over between tests.
class PinProof : public ::testing::TestWithParam<tovsim::Transport> {
 protected:
  // Must stay declared before the simulator, whose initialiser takes this path; it is then also
  // destroyed after it.
  TempDir dir;
  tovsim::Simulator sim{dir.path()};
  std::string id;
  void SetUp() override {
    tovsim::TokenConfig c;
    c.transport = GetParam();
    // Three tries instead of the default ten let a test walk through every counter state in a few
    // proofs.
    c.userPolicy.maxFailedLogins = 3;
    id = sim.attach(c);
  }
};

TEST_P(PinProof, RightPinGivesSessionKeyAndEnciphersTheLink) {
  Bytes challenge = exchange(sim, id, request(3, {1}));
  // Five header bytes plus an eight-byte challenge.
  ASSERT_EQ(challenge.size(), 13u);
  EXPECT_EQ(status(challenge), 0u);

  ProofResult proof = pinProof(sim, id, tovsim::kUser, "12345678");
  ASSERT_EQ(proof.status, 0u);
  ASSERT_TRUE(proof.sessionKey);
  tovsim::TokenState s = sim.state(id);
  EXPECT_EQ(s.sessionKey, proof.sessionKey);
  EXPECT_EQ(s.loggedInKind, tovsim::kUser);

  // Enciphered version query: the token sees command 21, the wire carries neither 21 nor the plain reply.
  sim.clearRequests(id);
  // The last argument sets the cipher mode. Only the command byte is enciphered, starting at index
  // 1, because the mode byte before it has to stay readable; there is no payload, hence a length
  // of 1.
  Bytes wireRequest = request(21, {}, 1);
  linkCrypt(*proof.sessionKey, wireRequest.data() + 1, 1);
  Bytes raw = exchange(sim, id, wireRequest);
  ASSERT_EQ(raw.size(), 9u);
  EXPECT_EQ(raw[0], 1) << "cipher byte";
  EXPECT_EQ(status(raw), 0u) << "the status word travels plain";
  Bytes plain = raw;
  // The same call deciphers, and it starts afresh on the reply's data: four bytes after the
  // five-byte header.
  linkCrypt(*proof.sessionKey, plain.data() + 5, 4);
  EXPECT_EQ(Bytes(plain.begin() + 5, plain.end()), (Bytes{5, 120, 1, 0}));
  EXPECT_NE(raw, plain);
  auto log = sim.requests(id);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].mode, 1);
  // The log was cleared just before the query, so this single entry is the enciphered one,
  // recorded with its command already deciphered.
  EXPECT_EQ(log[0].command, 21);
}

TEST_P(PinProof, WrongPinCountsDownAndLocks) {
  ProofResult good = pinProof(sim, id, tovsim::kUser, "12345678");
  ASSERT_TRUE(good.sessionKey);

  EXPECT_EQ(pinProof(sim, id, tovsim::kUser, "00000000").status, 0xA0u);
  EXPECT_EQ(sim.state(id).pins[tovsim::kUser].retriesLeft, 2u);
  // The mask isolates three counter bits. As tries go from 2 to 1 to 0 they read 0x10000, 0x30000
  // and 0x40000: the final try adds a bit to "low", while the lock replaces both.
  EXPECT_EQ(flags(sim, id) & 0x70000u, 0x10000u) << "count low";
  EXPECT_EQ(pinProof(sim, id, tovsim::kUser, "00000000").status, 0xA0u);
  EXPECT_EQ(flags(sim, id) & 0x70000u, 0x30000u) << "final try";
  EXPECT_EQ(pinProof(sim, id, tovsim::kUser, "00000000").status, 0xA0u);
  EXPECT_EQ(flags(sim, id) & 0x70000u, 0x40000u) << "locked";
  // Even the right PIN fails once locked, and it does so at the challenge, before any answer is
  // judged.
  ProofResult locked = pinProof(sim, id, tovsim::kUser, "12345678");
  EXPECT_EQ(locked.challengeStatus, 0xA4u);
  EXPECT_FALSE(locked.sessionKey);
  EXPECT_EQ(sim.state(id).sessionKey, good.sessionKey) << "a failed proof keeps the key";
}

TEST_P(PinProof, LenientChallengeCostsNoRetry) {
  tovsim::FaultPlan f;
  // The allowance covers one challenge: the first proof gets the special challenge status and
  // leaves the counter at 3, the second sees an ordinary 0.
  f.lenientChallenges = 1;
  sim.setFaults(id, f);
  ProofResult wrong = pinProof(sim, id, tovsim::kUser, "99999999");
  EXPECT_EQ(wrong.challengeStatus, 0x10005u);
  EXPECT_EQ(wrong.status, 0xA0u);
  EXPECT_EQ(sim.state(id).pins[tovsim::kUser].retriesLeft, 3u);
  ProofResult right = pinProof(sim, id, tovsim::kUser, "12345678");
  EXPECT_EQ(right.challengeStatus, 0u);
  EXPECT_TRUE(right.sessionKey);
}

TEST_P(PinProof, ProtocolMisuse) {
  EXPECT_EQ(status(exchange(sim, id, request(4, Bytes(8, 0)))), 0x91u) << "answer without challenge";
  exchange(sim, id, request(3, {1}));
  EXPECT_EQ(status(exchange(sim, id, request(4, Bytes(7, 0)))), 7u) << "short answer";
  EXPECT_EQ(status(exchange(sim, id, request(3, {4}))), 0x103u);
  Bytes enciphered = exchange(sim, id, request(21, {}, 1));
  // The whole reply is compared: the mode byte comes back as 1, then status 0x101 in little-endian
  // order, and no data.
  EXPECT_EQ(enciphered, (Bytes{1, 0x01, 0x01, 0, 0})) << "no session key yet";
}

TEST_P(PinProof, SessionKeyFreshPerProofUnlessKept) {
  auto k1 = pinProof(sim, id, tovsim::kUser, "12345678").sessionKey;
  auto k2 = pinProof(sim, id, tovsim::kUser, "12345678").sessionKey;
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(*k1, *k2);
  sim.withToken(id, [](tovsim::TokenState& s) { s.freshSessionKeyPerProof = false; });
  // With fresh keys switched off, even a proof for another PIN kind hands back the key already in
  // use.
  auto k3 = pinProof(sim, id, tovsim::kSecurityOfficer, "87654321").sessionKey;
  EXPECT_EQ(k3, k2);
  sim.unplug(id);
  sim.plug(id);
  EXPECT_FALSE(sim.state(id).sessionKey) << "lost with power";
  EXPECT_EQ(sim.state(id).loggedInKind, -1);
}

INSTANTIATE_TEST_SUITE_P(Transports, PinProof,
                         ::testing::Values(tovsim::Transport::Hid, tovsim::Transport::MassStorage),
                         [](const auto& info) {
                           // Names the test variants by transport; gtest accepts only letters,
                           // digits and underscores here.
                           return info.param == tovsim::Transport::Hid ? "Hid" : "MassStorage";
                         });

class PinAdmin : public ::testing::Test {
 protected:
  TempDir dir;
  tovsim::Simulator sim{dir.path()};
  std::string id = sim.attach(tovsim::TokenConfig{});
};

// All rows run against one token, so their order matters: the successful change comes last, since
// it invalidates the old PIN the other rows rely on.
TEST_F(PinAdmin, SetPin) {
  struct Case {
    const char* name;
    Bytes req;
    uint32_t status;
  };
  Bytes inconsistent = setPinRequest(1, "12345678", "1111");
  // The header still announces 8 + 4 characters, but only 11 follow.
  inconsistent.pop_back();
  for (const Case& k : {Case{"wrong old PIN", setPinRequest(1, "1234567", "11112222"), 0xA0},
                        Case{"new PIN too short", setPinRequest(1, "12345678", "123"), 0xA2},
                        Case{"lengths disagree", inconsistent, 7},
                        Case{"unknown kind", setPinRequest(9, "12345678", "11112222"), 0x103},
                        Case{"changed", setPinRequest(1, "12345678", "11112222"), 0}}) {
    SCOPED_TRACE(k.name);
    Bytes reply = exchange(sim, id, k.req);
    EXPECT_EQ(reply.size(), 5u);
    EXPECT_EQ(status(reply), k.status);
  }
  EXPECT_EQ(sim.state(id).pins[tovsim::kUser].retriesLeft, 10u) << "a right PIN refills the counter";
  EXPECT_TRUE(pinProof(sim, id, tovsim::kUser, "11112222").sessionKey);
  // Enciphered form, as a logged-in host sends it.
  auto key = login(sim, id, tovsim::kUser, "11112222");
  EXPECT_EQ(status(exchangeEnciphered(sim, id, key, setPinRequest(1, "11112222", "33334444"))), 0u);
  EXPECT_TRUE(pinProof(sim, id, tovsim::kUser, "33334444").sessionKey);
}

TEST_F(PinAdmin, InitTokenAndInitPin) {
  Bytes initPin = request(27, le({6}));
  for (char ch : std::string("654321")) initPin.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(status(exchange(sim, id, initPin)), 0x101u) << "needs an SO proof";

  EXPECT_EQ(status(exchange(sim, id, initTokenRequest("New", "wrongpin"))), 0xA0u);
  EXPECT_EQ(status(exchange(sim, id, initTokenRequest("New label", "87654321"))), 0u);
  tovsim::TokenState s = sim.state(id);
  // Nine label characters and 23 spaces fill the 32-byte field.
  EXPECT_EQ(std::string(s.label.begin(), s.label.end()), "New label" + std::string(23, ' '));
  EXPECT_FALSE(s.pins[tovsim::kUser].set);
  // Bit 0x400 stands for an initialised token and 0x8 for a user PIN being set; the mask ignores
  // the other flags.
  EXPECT_EQ(flags(sim, id) & 0x408u, 0x400u) << "initialised, no user PIN";
  EXPECT_EQ(pinProof(sim, id, tovsim::kUser, "12345678").challengeStatus, 0x102u);

  auto so = login(sim, id, tovsim::kSecurityOfficer, "87654321");
  EXPECT_EQ(status(exchangeEnciphered(sim, id, so, initPin)), 0u);
  EXPECT_EQ(flags(sim, id) & 0x408u, 0x408u);
  EXPECT_TRUE(pinProof(sim, id, tovsim::kUser, "654321").sessionKey);
}

TEST_F(PinAdmin, PinPolicy) {
  // The words are user type, level, max failed, min and max length; 0xFFFFFFFF leaves a value as
  // it was. Type 0 here is the user PIN, whereas the query below names the same PIN as kind 1.
  Bytes set = request(239, le({0, 3, 0xFFFFFFFF, 6, 0xFFFFFFFF}));
  EXPECT_EQ(status(exchange(sim, id, set)), 0x101u) << "must travel enciphered";
  auto user = login(sim, id, tovsim::kUser, "12345678");
  EXPECT_EQ(status(exchangeEnciphered(sim, id, user, set)), 0x101u) << "needs an SO proof";
  auto so = login(sim, id, tovsim::kSecurityOfficer, "87654321");
  // Level 5 is refused, and so is the next request, whose minimum of 8 exceeds its maximum of 6.
  EXPECT_EQ(status(exchangeEnciphered(sim, id, so, request(239, le({0, 5, 0xFFFFFFFF, 6, 0xFFFFFFFF})))), 7u);
  EXPECT_EQ(status(exchangeEnciphered(sim, id, so, request(239, le({0, 3, 0xFFFFFFFF, 8, 6})))), 7u);
  EXPECT_EQ(status(exchangeEnciphered(sim, id, so, set)), 0u);

  Bytes get = exchange(sim, id, request(238, le({1})));
  ASSERT_EQ(get.size(), 21u);
  EXPECT_EQ(Bytes(get.begin() + 5, get.end()), le({6, 32, 10, 3})) << "min, max, max failed, level";
  Bytes attrs = exchange(sim, id, request(32));
  ASSERT_EQ(attrs.size(), 21u);
  EXPECT_EQ(le32(attrs.data() + 13), 32u);
  EXPECT_EQ(le32(attrs.data() + 17), 6u);
  // Five characters fall below the new minimum of 6.
  EXPECT_EQ(status(exchange(sim, id, setPinRequest(1, "12345678", "12345"))), 0xA2u);

  // User type 2 sets the SO PIN's policy, after a kind-2 proof.
  EXPECT_EQ(status(exchangeEnciphered(sim, id, so, request(239, le({2, 2, 5, 0xFFFFFFFF, 0xFFFFFFFF})))),
            0x101u);
  auto v2 = login(sim, id, tovsim::kVendor2, "22222222");
  EXPECT_EQ(status(exchangeEnciphered(sim, id, v2, request(239, le({2, 2, 5, 0xFFFFFFFF, 0xFFFFFFFF})))), 0u);
  get = exchange(sim, id, request(238, le({0})));
  EXPECT_EQ(Bytes(get.begin() + 5, get.end()), le({4, 32, 5, 2}));
  EXPECT_EQ(status(exchangeEnciphered(sim, id, v2, request(239, le({1, 2, 5, 4, 8})))), 0x103u);
}

TEST_F(PinAdmin, SoUnlockOrBlank) {
  for (int i = 0; i < 10; ++i) pinProof(sim, id, tovsim::kSecurityOfficer, "badbadbad");
  EXPECT_EQ(pinProof(sim, id, tovsim::kSecurityOfficer, "87654321").challengeStatus, 0xA4u);
  EXPECT_EQ(status(exchange(sim, id, request(252, le({0x5A5AA5A5})))), 0x101u) << "needs a kind-2 proof";

  // The returned key is dropped because the unlock command travels plain; what counts is that the
  // token now has kind 2 logged in.
  login(sim, id, tovsim::kVendor2, "22222222");
  EXPECT_EQ(status(exchange(sim, id, request(252, le({0x5A5AA5A5})))), 0u);
  EXPECT_TRUE(pinProof(sim, id, tovsim::kSecurityOfficer, "87654321").sessionKey) << "unlocked, same PIN";

  // Needed again: the token holds one logged-in kind, and the SO proof above replaced kind 2.
  login(sim, id, tovsim::kVendor2, "22222222");
  // This argument blanks the token instead of unlocking it, so both flag bits checked below are
  // clear.
  EXPECT_EQ(status(exchange(sim, id, request(252, le({1})))), 0u);
  EXPECT_FALSE(sim.state(id).initialized);
  EXPECT_EQ(flags(sim, id) & 0x408u, 0u);
  EXPECT_EQ(status(exchange(sim, id, initTokenRequest("Tovelin", "lodverm"))), 0u)
      << "a blank token takes any SO PIN";
  EXPECT_TRUE(pinProof(sim, id, tovsim::kSecurityOfficer, "lodverm").sessionKey);
}

}  // namespace
