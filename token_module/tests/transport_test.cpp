/*
 * Drives exchanges with a simulated token and checks them at three levels: the service calls,
 * transfer beneath them, and the link writers and readers called directly. A test attaches its
 * tokens, starts the service so that they get slots, then compares return codes, reply bytes and
 * the simulator's log of requests. Tokens are attached before s_Initialize because the tests go on
 * to use the slot numbers bound there. A fault plan is planted just before the exchange it is
 * meant for, so that no other traffic uses it up. The helper tests need no token.
 */
#include "service_fixture.h"

namespace {

using svctest::ServiceTest;
using svctest::setBuf;
using svctest::statusOf;
using namespace tovelin;

class Transport : public ServiceTest, public ::testing::WithParamInterface<tovsim::Transport> {
 protected:
  // Attaches the only token, over the link under test, so that it lands in slot 0, which the tests
  // below pass as a literal. The checks are EXPECT and not ASSERT because a fatal assertion cannot
  // stand in a function that returns a value.
  std::string attachOne() {
    tovsim::TokenConfig c;
    c.id = "t";
    c.transport = GetParam();
    sim_->attach(c);
    EXPECT_EQ(s_Initialize(), 0);
    EXPECT_EQ(slotOf("t"), 0);
    return "t";
  }
};

// Request and reply lengths on both sides of every report or block boundary.
TEST_P(Transport, RoundTripsAcrossFrameBoundaries) {
  attachOne();
  // The HID request limits are 4 lower than the reply limits because of the prefix: 52 - 4 = 48
  // fills one report, 48 + 56 = 104 fills two and 160 three. The value one above each of these
  // forces a further report.
  const bool hidLink = GetParam() == tovsim::Transport::Hid;
  // HID: 52 message bytes in the first report (the request's 4-byte prefix counts), 56 in each next.
  // Mass storage: 504 bytes in the first block, 508 in each next.
  std::vector<int> requestLengths = hidLink ? std::vector<int>{2, 48, 49, 104, 105, 160, 161}
                                            : std::vector<int>{2, 504, 505, 1012, 1013, 1520, 1521};
  std::vector<int> replyLengths = hidLink ? std::vector<int>{5, 52, 53, 108, 109, 164, 165}
                                          : std::vector<int>{5, 504, 505, 1012, 1013, 1520, 1521};
  // The longest request that still goes out; the next test sends one byte more.
  requestLengths.push_back(kMaxRequestLength);
  for (int length : requestLengths) {
    SCOPED_TRACE("request length " + std::to_string(length));
    std::vector<uint8_t> seed(static_cast<size_t>(length - 2));
    // The pattern depends on the length as well as the position, so bytes left over from the
    // previous round would not compare equal.
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 7 + length);
    ASSERT_EQ(s_SeedRandom(0, seed.data(), static_cast<uint32_t>(seed.size()), 0), 0);
    auto seen = sim_->requests("t").back().plain;
    // The token must see the two leading request bytes and then the seed, which is why the seed is
    // built two bytes shorter than the request length.
    std::vector<uint8_t> expected{0, 25};
    expected.insert(expected.end(), seed.begin(), seed.end());
    EXPECT_EQ(seen, expected);
  }
  for (int length : replyLengths) {
    SCOPED_TRACE("reply length " + std::to_string(length));
    // A reply carries 5 bytes before its data, so length 5 asks for no random bytes and length 53
    // asks for 48, one too many for a single HID report.
    std::vector<uint8_t> data(static_cast<size_t>(length - 5));
    EXPECT_EQ(s_GenerateRandom(0, data.data(), static_cast<uint32_t>(data.size()), 0), 0);
  }
  EXPECT_FALSE(sim_->interleavingSeen("t"));
}

TEST_P(Transport, OverlongRequestsNeverReachTheToken) {
  attachOne();
  PKI_Buf request, reply;
  setBuf(request, std::vector<uint8_t>(kMaxRequestLength + 1, 0));
  // The same command as the seed requests above, so the refusal comes from the length and not from
  // the command.
  request.start[1] = 25;
  EXPECT_EQ(transfer(request, reply, 0, 0, 25000), rv::DeviceMemory);
  EXPECT_EQ(requestCount("t"), 0u);
}

// Broken replies and what the exchange makes of them.
TEST_P(Transport, FaultsGiveTheExchangeCodes) {
  attachOne();
  const bool hidLink = GetParam() == tovsim::Transport::Hid;
  struct Case {
    const char* what;
    tovsim::FaultPlan plan;
    int replyData;  // bytes of random data asked for
    Rv expected;
    uint32_t localStatus;  // status of the local reply when expected is GeneralError
  };
  std::vector<Case> cases;
  {
    tovsim::FaultPlan p;
    p.silentReplies = 1;
    cases.push_back({"no reply", p, 4, rv::GeneralError, CKR_TOKEN_NOT_PRESENT});
  }
  {
    tovsim::FaultPlan p;
    p.breakChain = 1;
    // 600 data bytes make a reply of 605, more than a first report (52) or a first block (504)
    // holds, so there is a chain to break on both links.
    cases.push_back({"broken chain", p, 600, rv::GeneralError, CKR_TOKEN_NOT_PRESENT});
  }
  {
    tovsim::FaultPlan p;
    // Asked for no data, the token would answer with 5 bytes; the delta makes that 4, below the
    // shortest complete reply.
    p.replyLengthDelta = -1;
    p.replyLengthReplies = 1;
    cases.push_back({"4-byte reply", p, 0, rv::ReplyLength, 0});
  }
  {
    // An empty HID reply is read fine and is too short; an empty first block is refused.
    tovsim::FaultPlan p;
    p.replyLengthDelta = -5;
    p.replyLengthReplies = 1;
    cases.push_back(
        {"empty reply", p, 0, hidLink ? rv::ReplyLength : rv::GeneralError, CKR_TOKEN_NOT_PRESENT});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim_->setFaults("t", c.plan);
    PKI_Buf request, reply;
    // The byte count goes low byte first: 600 is 0x0258 and is sent as 0x58, 0x02.
    setBuf(request, {0, 26, static_cast<uint8_t>(c.replyData), static_cast<uint8_t>(c.replyData >> 8), 0, 0});
    EXPECT_EQ(transfer(request, reply, 0, 0, 2000), c.expected);
    if (c.expected == rv::GeneralError) {
      EXPECT_EQ(statusOf(reply), c.localStatus);
    }
    // Clears the plan before the follow-up call, which must succeed on the token's normal
    // behaviour.
    sim_->setFaults("t", tovsim::FaultPlan{});
    // The link is usable again at once.
    uint8_t data[4];
    EXPECT_EQ(s_GenerateRandom(0, data, 4, 0), 0);
  }
}

// A HID token acknowledges every report, so a lost one is noticed, probed for and sent again;
// a mass-storage block has no acknowledgement and its loss shows only as a missing reply.
TEST_P(Transport, ALostRequestIsResentAfterAProbeOnHidOnly) {
  attachOne();
  tovsim::FaultPlan p;
  p.dropReports = 1;
  sim_->setFaults("t", p);
  PKI_Buf request, reply;
  setBuf(request, {0, 31});
  if (GetParam() == tovsim::Transport::MassStorage) {
    EXPECT_EQ(transfer(request, reply, 0, 0, 2000), rv::GeneralError);
    EXPECT_EQ(statusOf(reply), CKR_TOKEN_NOT_PRESENT);
    return;
  }
  ASSERT_EQ(transfer(request, reply, 0, 0, 2000), 0);
  EXPECT_EQ(statusOf(reply), 0u);
  EXPECT_EQ(reply.len, 9);
  auto reqs = sim_->requests("t");
  // The dropped request never reached the token's log, so only the probe and the resent request
  // are there. When just the acknowledgement is missing, the log holds the request twice.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].mode, 2);  // the probe
  EXPECT_EQ(reqs[1].command, 31);
}

// Runs every TEST_P above once for each link; the lambda supplies the readable end of the test
// name.
INSTANTIATE_TEST_SUITE_P(Links, Transport,
                         ::testing::Values(tovsim::Transport::Hid, tovsim::Transport::MassStorage),
                         [](const auto& info) {
                           return info.param == tovsim::Transport::Hid ? "Hid" : "MassStorage";
                         });

TEST_F(ServiceTest, HidReplyMarkerMayStandAnywhere) {
  sim_->attach(hid("t"));
  ASSERT_EQ(s_Initialize(), 0);
  for (int offset : {1, 3, 20, 40}) {
    // 47 data bytes give a reply of 52, exactly a first report with the marker in its usual place;
    // 60 and 200 need more reports even then.
    for (int dataLength : {0, 4, 47, 60, 200}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + " data " + std::to_string(dataLength));
      tovsim::FaultPlan p;
      p.markerOffset = offset;
      p.markerOffsetReplies = 1;
      sim_->setFaults("t", p);
      std::vector<uint8_t> data(static_cast<size_t>(dataLength));
      EXPECT_EQ(s_GenerateRandom(0, data.data(), static_cast<uint32_t>(data.size()), 0), 0);
    }
  }
}

// On a fresh connection and on one kept from an earlier exchange alike: the request, a probe, the
// request again.
TEST_F(ServiceTest, AMissingAcknowledgementIsRecovered) {
  sim_->attach(hid("t"));
  ASSERT_EQ(s_Initialize(), 0);
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept connection" : "fresh connection");
    PKI_Buf request, reply;
    setBuf(request, {0, 31});
    if (kept) {
      ASSERT_EQ(transfer(request, reply, 0, 0, 2000), 0);
    }
    // Drops the warm-up exchange of the kept round from the log, so both rounds can expect the
    // same sequence.
    sim_->clearRequests("t");
    tovsim::FaultPlan p;
    p.skipAcks = 1;
    sim_->setFaults("t", p);
    ASSERT_EQ(transfer(request, reply, 0, 0, 2000), 0);
    EXPECT_EQ(statusOf(reply), 0u);
    EXPECT_EQ(reply.len, 9);
    std::vector<int> seen;
    // A probe is recorded as -1 to keep it apart from command numbers.
    for (const auto& r : sim_->requests("t")) seen.push_back(r.mode == 2 ? -1 : r.command);
    EXPECT_EQ(seen, (std::vector<int>{31, -1, 31}));
  }
}

TEST_F(ServiceTest, LocalRequestsAreAnsweredWithoutTheToken) {
  sim_->attach(hid("a"));
  sim_->attach(hid("c"));
  // Slot 2 is recorded for c, so this process binds a to 0 and c to 2.
  sharedSection().setSlotDeviceKey(2, hidDeviceKey(sim_->interfacePath("c")));
  // Has to follow the shared record for slot 2, since the slots are bound here.
  ASSERT_EQ(s_Initialize(), 0);
  ASSERT_EQ(slotOf("a"), 0);
  ASSERT_EQ(slotOf("c"), 2);
  struct Case {
    std::vector<uint8_t> request;
    int slot;
    std::vector<uint8_t> reply;
  };
  // A local reply is a zero byte, a 4-byte status with its low byte first, then data. The 5 in the
  // first row has bits 0 and 2 set, the two bound slots. A request shorter than two bytes gives
  // 0x90000001, a non-zero first byte 0x90000002, and slot 4 gives 0x90000003.
  const std::vector<Case> cases = {
      {{0, 5}, 2, {0, 0, 0, 0, 0, 0x05}},  {{0, 22}, 0, {0, 0, 0, 0, 0, 3, 103}},
      {{0, 28}, 0, {0, 0, 0, 0, 0}},       {{7}, 0, {0, 0x01, 0, 0, 0x90}},
      {{}, 0, {0, 0x01, 0, 0, 0x90}},      {{3, 1}, 0, {0, 0x02, 0, 0, 0x90}},
      {{0, 22}, 4, {0, 0x03, 0, 0, 0x90}},
  };
  for (const auto& c : cases) {
    PKI_Buf request, reply;
    if (!c.request.empty()) setBuf(request, c.request);
    // The refusals return 0 as well: the error travels inside the reply, not in the return code.
    EXPECT_EQ(transfer(request, reply, 0, c.slot, 25000), 0);
    EXPECT_EQ(svctest::bytesOf(reply), c.reply);
  }
  EXPECT_EQ(requestCount("a") + requestCount("c"), 0u);

  // A free slot has no device to open, and a token that left cannot be opened either.
  PKI_Buf request, reply;
  // This request was answered locally for slot 0 above, yet it fails once the device cannot be
  // opened, so a local answer still depends on the device.
  setBuf(request, {0, 22});
  EXPECT_EQ(transfer(request, reply, 0, 1, 25000), rv::GeneralError);
  sim_->unplug("a");
  EXPECT_EQ(transfer(request, reply, 0, 0, 25000), rv::GeneralError);
}

TEST(TransportHelpers, ScsiTimeoutIsWholeSecondsAtLeastOne) {
  EXPECT_EQ(scsiTimeoutSeconds(0), 1);
  // 999 ms holds no whole second and is raised to 1, while 25000 ms divides evenly into 25.
  EXPECT_EQ(scsiTimeoutSeconds(999), 1);
  EXPECT_EQ(scsiTimeoutSeconds(25000), 25);
}

TEST(TransportHelpers, MechanismsAndAttributesForTheWire) {
  EXPECT_EQ(unpaddedMechanism(CKM_DES3_CBC_PAD), CKM_DES3_CBC);
  EXPECT_EQ(unpaddedMechanism(CKM_AES_CBC_PAD), CKM_AES_CBC);
  EXPECT_EQ(unpaddedMechanism(CKM_RSA_PKCS), CKM_RSA_PKCS);
  for (CK_ATTRIBUTE_TYPE t :
       {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE, CKA_MODULUS_BITS, CKA_VALUE_LEN}) {
    // The value pointer is null because only the length matters here: 8 becomes 4 for a numeric
    // attribute and the result is 0. Other attributes keep their length and give 1.
    CK_ATTRIBUTE a{t, nullptr, 8};
    EXPECT_EQ(normalizeUlongAttribute(a), 0);
    EXPECT_EQ(a.ulValueLen, 4u);
  }
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 8};
  EXPECT_EQ(normalizeUlongAttribute(label), 1);
  EXPECT_EQ(label.ulValueLen, 8u);
}

}  // namespace

namespace {

// The writers and readers themselves, driven on a handle of their own, give the error numbers
// of the transport table.
TEST_F(ServiceTest, TransportFunctionsReportTheirErrorNumbers) {
  sim_->attach(hid("h"));
  sim_->attach(msd("m"));
  ASSERT_EQ(s_Initialize(), 0);
  struct Case {
    const char* what;
    const char* id;
    tovsim::FaultPlan plan;
    std::vector<uint8_t> request;
    // The reader runs only after a write that returned 0, and the length is compared only after a
    // read that returned 0. The zeros in rows that fail earlier are therefore never looked at.
    int writeError, readError;
    size_t replyLength;
  };
  auto plan = [](void (*set)(tovsim::FaultPlan&)) {
    tovsim::FaultPlan p;
    set(p);
    return p;
  };
  std::vector<uint8_t> flags{0, 31}, bigRandom{0, 26, 0x58, 0x02, 0, 0}, noData{0, 26, 0, 0, 0, 0};
  // 200 bytes exceed the 48 that fit one HID report, so this request takes the path of several
  // reports, where a missing acknowledgement gives 7 instead of 4.
  std::vector<uint8_t> longSeed(200, 0x11), overlong(16385, 0x22);
  longSeed[0] = 0, longSeed[1] = 25;
  overlong[0] = 0, overlong[1] = 25;
  const std::vector<Case> cases = {
      {"hid plain", "h", {}, flags, 0, 0, 9},
      {"hid single report unacknowledged", "h", plan([](auto& p) { p.skipAcks = 1; }), flags, 4, 0, 0},
      {"hid first of several unacknowledged", "h", plan([](auto& p) { p.skipAcks = 1; }), longSeed, 7, 0, 0},
      {"hid refused message", "h", {}, overlong, 7, 0, 0},
      {"hid no reply", "h", plan([](auto& p) { p.silentReplies = 1; }), flags, 0, 2, 0},
      {"hid broken chain", "h", plan([](auto& p) { p.breakChain = 1; }), bigRandom, 0, 5, 0},
      {"hid empty reply", "h", plan([](auto& p) { p.replyLengthDelta = -5, p.replyLengthReplies = 1; }),
       noData, 0, 0, 0},
      {"msd plain", "m", {}, flags, 0, 0, 9},
      {"msd refused block", "m", {}, overlong, 8, 0, 0},
      {"msd no reply", "m", plan([](auto& p) { p.silentReplies = 1; }), flags, 0, 5, 0},
      {"msd broken chain", "m", plan([](auto& p) { p.breakChain = 1; }), bigRandom, 0, 7, 0},
      {"msd empty reply", "m", plan([](auto& p) { p.replyLengthDelta = -5, p.replyLengthReplies = 1; }),
       noData, 0, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int slot = slotOf(c.id);
    ASSERT_GE(slot, 0);
    const bool msdLink = std::string(c.id) == "m";
    std::string path;
    {
      // The path is copied under the service lock, which is released before the device is opened
      // and used.
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      path = slotEntry(slot).devicePath;
    }
    auto device = plat::openDevice(path, plat::DeviceAccess::ReadWrite);
    ASSERT_TRUE(device);
    sim_->setFaults(c.id, c.plan);
    PKI_Buf request, reply;
    setBuf(request, c.request);
    int w = msdLink ? TokenWrite_MSD(request, slot, 500, device.get(), device.get())
                    : TokenWrite_old(request, slot, 500, device.get(), device.get());
    EXPECT_EQ(w, c.writeError);
    if (w == 0) {
      int r = msdLink ? TokenRead_MSD(reply, slot, 500, device.get())
                      : TokenRead_old(reply, slot, 500, device.get());
      EXPECT_EQ(r, c.readError);
      if (r == 0) {
        EXPECT_EQ(static_cast<size_t>(reply.len), c.replyLength);
      }
    }
    sim_->setFaults(c.id, tovsim::FaultPlan{});
  }

  // A token pulled out under an open handle: nothing can be written any more.
  for (const char* id : {"h", "m"}) {
    SCOPED_TRACE(id);
    int slot = slotOf(id);
    std::string path;
    {
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      path = slotEntry(slot).devicePath;
    }
    auto device = plat::openDevice(path, plat::DeviceAccess::ReadWrite);
    ASSERT_TRUE(device);
    sim_->unplug(id);
    PKI_Buf one, several;
    setBuf(one, flags);
    setBuf(several, longSeed);
    if (std::string(id) == "h") {
      EXPECT_EQ(TokenWrite_old(one, slot, 500, device.get(), device.get()), 3);
      // With the token gone, the HID writer tells a single report (3) from the first of several
      // (5).
      EXPECT_EQ(TokenWrite_old(several, slot, 500, device.get(), device.get()), 5);
    } else {
      EXPECT_EQ(TokenWrite_MSD(one, slot, 500, device.get(), device.get()), 8);
    }
  }
}

}  // namespace
