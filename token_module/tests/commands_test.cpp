/*
 * Drives the service commands against a simulated token and checks three things: the return code,
 * the caller's buffers and the requests the simulator recorded. A test first attaches its token
 * and initialises the service with start(), then proves whichever PIN the command under test
 * needs, and may hand the simulator a fault plan that bends coming replies. Counts of recorded
 * requests show whether an answer came from the cache or a call was refused before sending. The
 * newest recorded request is inspected right after its command, since a later exchange would take
 * its place.
 */
#include <clocale>
#include <fstream>
#include <functional>
#include <iterator>

#include "service_fixture.h"

namespace {

using svctest::ServiceTest;
using namespace tovelin;

// The kind given to s_IsPinCorrect selects the PIN: 0 the SO, 1 the user, 2 and 3 the two vendor
// PINs. Each text is 8 characters, and callers pass 8 so that the terminating zero stays out.
const uint8_t kUserPin[] = "12345678";
const uint8_t kSoPin[] = "87654321";
const uint8_t kVendor2Pin[] = "22222222";
const uint8_t kVendor3Pin[] = "33333333";

class TokenCommands : public ServiceTest {
 protected:
  // One token in slot 0.
  void start(tovsim::TokenConfig c) {
    // Whatever id the configuration had is replaced, because the helpers and tests look the token
    // up as "t".
    c.id = "t";
    sim_->attach(c);
    ASSERT_EQ(s_Initialize(), 0);
    ASSERT_EQ(slotOf("t"), 0);
  }
  // Must stay void, as the ASSERT macros return from the function they stand in. Commands that
  // need a login call this first.
  void prove(int kind, const uint8_t* pin) {
    int correct = 0;
    ASSERT_EQ(s_IsPinCorrect(0, kind, pin, 8, &correct), 0);
    ASSERT_EQ(correct, 1);
  }
  // Every plan starts from the defaults, so a test names just the fields it bends. The parameter
  // is a plain function pointer, so the lambdas passed in cannot capture; a plan that depends on a
  // local variable is built by hand.
  void faults(void (*set)(tovsim::FaultPlan&)) {
    tovsim::FaultPlan p;
    set(p);
    sim_->setFaults("t", p);
  }
  size_t commandsSent(uint8_t command) {
    size_t n = 0;
    // A match adds 1. Where a test clears the recorded requests first, the count starts again from
    // there.
    for (const auto& r : sim_->requests("t")) n += r.command == command;
    return n;
  }
};

TEST_F(TokenCommands, TokenInformationIsReadOnceAndCached) {
  auto c = hid("");
  c.firmwareMajor = 3;
  c.firmwareMinor = 95;
  c.hardwareMajor = 2;
  c.hardwareMinor = 7;
  c.serial = "SN42";
  c.label = "Alpha";
  start(c);
  // The second round must give the same answers without asking the token again.
  for (int round = 0; round < 2; ++round) {
    uint8_t fw[2], hw[2], serial[16], label[32];
    ASSERT_EQ(s_GetTokenVersion(0, fw, hw), 0);
    EXPECT_EQ(std::vector<uint8_t>({fw[0], fw[1], hw[0], hw[1]}), std::vector<uint8_t>({3, 95, 2, 7}));
    ASSERT_EQ(s_GetTokenSerialNumber(0, serial), 0);
    // Serial number and label are blank-padded to 16 and 32 bytes with no terminator, hence the
    // explicit lengths: "SN42" is followed by 12 blanks.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(serial), 16), "SN42            ");
    ASSERT_EQ(s_GetTokenLabel(0, label), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 32), "Alpha" + std::string(27, ' '));
  }
  // Six calls over two rounds, yet three requests: one each for version, serial number and label.
  EXPECT_EQ(commandsSent(21) + commandsSent(1) + commandsSent(2), 3u);

  uint32_t flags = 0, total = 0, free = 0, minPin = 0, maxPin = 0;
  ASSERT_EQ(s_GetTokenFlags(0, &flags), 0);
  EXPECT_EQ(flags & 0x408u, 0x408u);  // user PIN set, initialised
  ASSERT_EQ(s_GetTokenAttrs(0, &total, &free, &minPin, &maxPin), 0);
  EXPECT_EQ(total, 0x10000u);
  EXPECT_EQ(free, 0xF000u);
  EXPECT_EQ(minPin, 4u);
  EXPECT_EQ(maxPin, 32u);
  // Each output pointer may be null, even all of them together.
  EXPECT_EQ(s_GetTokenAttrs(0, nullptr, nullptr, nullptr, nullptr), 0);

  // Initialising the token forgets the label only.
  prove(0, kSoPin);
  uint8_t newLabel[32];
  std::memset(newLabel, ' ', 32);
  std::memcpy(newLabel, "Beta", 4);
  ASSERT_EQ(s_InitToken(0, kSoPin, 8, newLabel, 1), 0);
  uint8_t fw[2], hw[2], serial[16], label[32];
  ASSERT_EQ(s_GetTokenLabel(0, label), 0);
  EXPECT_EQ(std::memcmp(label, newLabel, 32), 0);
  s_GetTokenVersion(0, fw, hw);
  s_GetTokenSerialNumber(0, serial);
  // One label read from the first round and one after the initialisation. The version and serial
  // number are still served from the cache, so their sum stays at 2.
  EXPECT_EQ(commandsSent(2), 2u);
  EXPECT_EQ(commandsSent(21) + commandsSent(1), 2u);
}

TEST_F(TokenCommands, WrongLengthsAndStatusesGiveTheLayerCodes) {
  start(hid(""));
  uint8_t fw[2] = {0xEE, 0xEE}, hw[2];
  // One byte too few and one too many must both be refused. The plan covers a single reply, so it
  // is set again for each round.
  for (int delta : {-1, 1}) {
    tovsim::FaultPlan p;
    p.replyLengthDelta = delta;
    p.replyLengthReplies = 1;
    sim_->setFaults("t", p);
    EXPECT_EQ(s_GetTokenVersion(0, fw, hw), rv::ReplyNotExpected);
    // The 0xEE filler survives, so a refused reply writes nothing to the caller's version bytes.
    EXPECT_EQ(fw[0], 0xEE);
  }
  // Nothing was cached: the next read asks again.
  ASSERT_EQ(s_GetTokenVersion(0, fw, hw), 0);
  // Two refused replies and the good one make three requests.
  EXPECT_EQ(commandsSent(21), 3u);

  faults([](tovsim::FaultPlan& p) {
    p.replyLengthDelta = 1;
    p.replyLengthReplies = 1;
  });
  EXPECT_EQ(s_SetPin(0, kUserPin, 8, kUserPin, 8, 1, 0), rv::ReplyLength);
  faults([](tovsim::FaultPlan& p) { p.nextStatus = 0xA0; });
  // A status set by the token comes back unchanged as the return code.
  EXPECT_EQ(s_SetPin(0, kUserPin, 8, kUserPin, 8, 1, 0), 0xA0);

  // Four bytes longer than the 16 requested, to match the overlong reply of 16 + 4 = 20. If the
  // reply were copied before its length was checked, the 0x77 filler would be lost.
  uint8_t data[20];
  std::memset(data, 0x77, sizeof data);
  faults([](tovsim::FaultPlan& p) {
    p.replyLengthDelta = 4;
    p.replyLengthReplies = 1;
  });
  EXPECT_EQ(s_GenerateRandom(0, data, 16, 0), rv::ReplyLength);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 20), std::vector<uint8_t>(20, 0x77));

  uint32_t flags = 0x55;
  faults([](tovsim::FaultPlan& p) { p.nextStatus = 0x30; });
  EXPECT_EQ(s_GetTokenFlags(0, &flags), 0x30);
  EXPECT_EQ(flags, 0x55u);

  // The requests that ignore the reply succeed on any status. They allow the token only 50 ms, which
  // a loaded machine may miss; such a round (a transport failure) is tried again.
  auto quick = [&](const std::function<Rv()>& call) {
    Rv rc = rv::GeneralError;
    for (int attempt = 0; attempt < 20 && rc == rv::GeneralError; ++attempt) {
      // The plan is set again on each attempt, as an earlier one may have used it up. Any result
      // other than GeneralError ends the loop, and 20 failures in a row are returned as they are.
      faults([](tovsim::FaultPlan& p) { p.nextStatus = 0x54; });
      rc = call();
    }
    return rc;
  };
  EXPECT_EQ(quick([] { return autoDeleteSessionObjs(0, 0x123456, 255); }), 0);
  auto last = sim_->requests("t").back();
  // 0x123456 travels in three bytes, lowest first, followed by the single byte 255.
  EXPECT_EQ(last.plain, (std::vector<uint8_t>{0, 71, 0x56, 0x34, 0x12, 255}));
  // The token did answer with 0x54, so the 0 returned above shows that the status was ignored.
  EXPECT_EQ(last.status, 0x54u);
  EXPECT_EQ(quick([] { return s_testPassed(0); }), 0);
  EXPECT_EQ(sim_->requests("t").back().mode, 5);
}

TEST_F(TokenCommands, PinProofRightAndWrong) {
  start(hid(""));
  // Starts at a value that is neither 0 nor 1, so the check proves that the call wrote it.
  int correct = 7;
  ASSERT_EQ(s_IsPinCorrect(0, 1, kUserPin, 8, &correct), 0);
  EXPECT_EQ(correct, 1);
  EXPECT_EQ(sim_->state("t").loggedInKind, 1);
  auto key = slotSessionKey(0);
  ASSERT_TRUE(key);

  // A wrong PIN keeps the session key: flagged commands still work.
  const uint8_t wrong[] = "00000000";
  EXPECT_EQ(s_IsPinCorrect(0, 1, wrong, 8, &correct), rv::PinIncorrect);
  EXPECT_EQ(correct, 0);
  EXPECT_EQ(slotSessionKey(0), key);
  uint8_t data[8];
  EXPECT_EQ(s_GenerateRandom(0, data, 8, 1), 0);
  EXPECT_EQ(sim_->state("t").pins[1].retriesLeft, 9u);

  // Lenient challenges: a wrong answer earns a new challenge, at most three times over.
  sim_->clearRequests("t");
  faults([](tovsim::FaultPlan& p) { p.lenientChallenges = 1; });
  EXPECT_EQ(s_IsPinCorrect(0, 1, wrong, 8, &correct), rv::PinIncorrect);
  // The first answer plus one for the new challenge.
  EXPECT_EQ(commandsSent(3), 2u);
  sim_->clearRequests("t");
  faults([](tovsim::FaultPlan& p) { p.lenientChallenges = 100; });
  EXPECT_EQ(s_IsPinCorrect(0, 1, wrong, 8, &correct), rv::PinIncorrect);
  // The first answer plus three repeats, although the plan would grant 100. The bound keeps a
  // token that goes on offering challenges from holding the caller in the loop.
  EXPECT_EQ(commandsSent(3), 4u);
  sim_->clearRequests("t");
  faults([](tovsim::FaultPlan& p) { p.lenientChallenges = 1; });
  EXPECT_EQ(s_IsPinCorrect(0, 1, kUserPin, 8, &correct), 0);
  EXPECT_EQ(correct, 1);

  // A malformed last reply.
  faults([](tovsim::FaultPlan& p) {
    p.replyLengthDelta = 1;
    p.replyLengthReplies = 2;
  });
  EXPECT_EQ(s_IsPinCorrect(0, 1, kUserPin, 8, &correct), rv::ReplyNotExpected);
  // The proof before this one left 1 here, so a 0 shows that a failed call resets the result.
  EXPECT_EQ(correct, 0);
}

TEST_F(TokenCommands, PinChangeAndInitialisation) {
  start(hid(""));
  prove(1, kUserPin);
  const uint8_t newPin[] = "24681357";
  ASSERT_EQ(s_SetPin(0, kUserPin, 8, newPin, 8, 1, 1), 0);
  auto setPin = sim_->requests("t").back();
  EXPECT_EQ(setPin.mode, 1);
  // Three single bytes, then both PIN lengths as 32-bit little-endian words: 8, 0, 0, 0 twice.
  // That makes 3 + 4 + 4 = 11 bytes, where the comparison stops.
  EXPECT_EQ(std::vector<uint8_t>(setPin.plain.begin(), setPin.plain.begin() + 11),
            (std::vector<uint8_t>{1, 18, 1, 8, 0, 0, 0, 8, 0, 0, 0}));
  int correct = 0;
  EXPECT_EQ(s_IsPinCorrect(0, 1, kUserPin, 8, &correct), rv::PinIncorrect);
  prove(1, newPin);

  prove(0, kSoPin);
  const uint8_t fresh[] = "11112222";
  // Unlike s_SetPin, this takes no old user PIN; the SO proof just before stands in for it.
  ASSERT_EQ(s_InitPIN(0, fresh, 8, 1), 0);
  prove(1, fresh);
}

TEST_F(TokenCommands, PinPolicyRoundTrip) {
  start(hid(""));
  // An SO sets the user PIN policy (user type 0); -1 keeps a setting.
  prove(0, kSoPin);
  ASSERT_EQ(s_SetPinConstraints(0, 0, 3, 5, 6, -1), 0);
  EXPECT_EQ(sim_->requests("t").back().plain.size(), 22u);
  uint32_t level = 0, maxFailed = 0, minLength = 0, maxLength = 0;
  // The user PIN policy is written under user type 0 but read back under 1.
  ASSERT_EQ(s_GetPinConstraints(0, 1, &level, &maxFailed, &minLength, &maxLength, 0), 0);
  EXPECT_EQ(level, 3u);
  EXPECT_EQ(maxFailed, 5u);
  EXPECT_EQ(minLength, 6u);
  // The -1 passed for the maximum length left the token's 32 in place.
  EXPECT_EQ(maxLength, 32u);
  EXPECT_EQ(s_GetPinConstraints(0, 1, nullptr, nullptr, nullptr, nullptr, 0), 0);
  // The policy is sent enciphered whatever the caller holds: without a key the token refuses it.
  sim_->unplug("t");
  sim_->plug("t");
  setSlotSessionKey(0, nullptr);
  EXPECT_EQ(s_SetPinConstraints(0, 0, 1, 10, 4, 32), 0x101);
}

TEST_F(TokenCommands, FipsFlashStateAndIoTest) {
  auto c = msd("");
  start(c);
  EXPECT_EQ(s_SetFIPSMode(0, 1), 0x101);  // needs the SO
  prove(0, kSoPin);
  ASSERT_EQ(s_SetFIPSMode(0, 1), 0);
  EXPECT_EQ(sim_->state("t").fipsMode, 1u);

  prove(3, kVendor3Pin);
  // The 3 ends up in the token's flashWord and the 35 in its flashState; the checks below pin that
  // argument order.
  ASSERT_EQ(s_SetFlashState(0, 3, 35), 0);
  EXPECT_EQ(sim_->state("t").flashState, 35u);
  EXPECT_EQ(sim_->state("t").flashWord, 3u);

  uint8_t pattern[16];
  for (int i = 0; i < 16; ++i) pattern[i] = static_cast<uint8_t>(0xA0 + i);
  std::vector<uint8_t> block(kIoTestBlock), back(kIoTestBlock);
  // 13 is odd, so the values run through all 256 bytes before they repeat, and a block shifted by
  // a few bytes would not compare equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
  uint32_t length = kIoTestBlock;
  ASSERT_EQ(s_IOTest(0, pattern, block.data(), &length, 5, 1, 0x42, 0xDEADBEEF), 0);
  // The write (direction 1) carries the block and the read (direction 2) does not: 1049 - 25 =
  // 1024 bytes.
  EXPECT_EQ(sim_->requests("t").back().plain.size(), 1049u);
  auto st = sim_->state("t");
  EXPECT_EQ(std::vector<uint8_t>(st.ioBlocks[5].begin(), st.ioBlocks[5].end()), block);
  EXPECT_EQ(st.ioMark, 0x42);
  EXPECT_EQ(st.ioWord, 0xDEADBEEFu);
  ASSERT_EQ(s_IOTest(0, pattern, back.data(), &length, 5, 2, 0, 0), 0);
  EXPECT_EQ(sim_->requests("t").back().plain.size(), 25u);
  EXPECT_EQ(back, block);
  // A buffer below one block is refused before anything is sent.
  size_t before = requestCount("t");
  length = 100;
  EXPECT_EQ(s_IOTest(0, pattern, back.data(), &length, 5, 2, 0, 0), rv::BufferTooSmall);
  // The length is in and out: a refusal for size reports the size needed.
  EXPECT_EQ(length, kIoTestBlock);
  EXPECT_EQ(requestCount("t"), before);
  // A short read-back reply is refused, not copied.
  faults([](tovsim::FaultPlan& p) {
    p.replyLengthDelta = -10;
    p.replyLengthReplies = 1;
  });
  length = kIoTestBlock;
  EXPECT_EQ(s_IOTest(0, pattern, back.data(), &length, 5, 2, 0, 0), rv::ReplyNotExpected);
}

TEST_F(TokenCommands, FlashStateIsRefusedByHidTokens) {
  start(hid(""));
  prove(3, kVendor3Pin);
  // Refused even after the vendor proof, while the mass-storage token in the test before accepts
  // the command after the same proof.
  EXPECT_EQ(s_SetFlashState(0, 3, 1), 0x54);
}

TEST_F(TokenCommands, RecoveryCommands) {
  auto c = hid("");
  c.selftestFailed = true;
  c.firmwareLocked = true;
  start(c);
  prove(2, kVendor2Pin);
  const uint32_t code = 0x13572468;
  uint8_t data[8];
  uint32_t length = 4;
  EXPECT_EQ(s_RecoverSelftestFail(0, code, data, &length), rv::BufferTooSmall);
  EXPECT_EQ(length, 8u);
  length = sizeof data;
  ASSERT_EQ(s_RecoverSelftestFail(0, code, data, &length), 0);
  EXPECT_EQ(length, 8u);
  // The first four bytes are the code, lowest byte first: 0x13572468 gives 68 24 57 13. The other
  // four are not checked.
  EXPECT_EQ(std::vector<uint8_t>(data, data + 4), (std::vector<uint8_t>{0x68, 0x24, 0x57, 0x13}));
  EXPECT_FALSE(sim_->state("t").selftestFailed);
  length = sizeof data;
  ASSERT_EQ(s_RecoverLockFirmware(0, code, data, &length), 0);
  EXPECT_FALSE(sim_->state("t").firmwareLocked);
  length = sizeof data;
  EXPECT_EQ(s_RecoverLockFirmware(0, code + 1, data, &length), rv::PinIncorrect);

  // Replies too short for their head or their block.
  faults([](tovsim::FaultPlan& p) {
    // The block is 8 bytes, so 9 fewer removes it and one byte of the head, which has its own
    // error code. One byte fewer, as in the next plan, leaves the head whole and the block at 7
    // bytes.
    p.replyLengthDelta = -9;
    p.replyLengthReplies = 1;
  });
  length = sizeof data;
  EXPECT_EQ(s_RecoverLockFirmware(0, code, data, &length), rv::RecoveryReplyShort);
  faults([](tovsim::FaultPlan& p) {
    p.replyLengthDelta = -1;
    p.replyLengthReplies = 1;
  });
  EXPECT_EQ(s_RecoverLockFirmware(0, code, data, &length), rv::ReplyNotExpected);

  EXPECT_EQ(s_RecoverLockedSOPIN(0, 0x5A5AA5A5), 0);
}

TEST_F(TokenCommands, FirmwarePredicatesAndOwnerField) {
  start(hid(""));
  struct Case {
    uint8_t major, minor;
    // One character per predicate, in the order of the predicates array; a change to one needs the
    // same change to the other.
    const char* truths;  // 2.54-, >3.76, >3.80, 3.87+, >3.90, 3.93+, 3.52-, =3.12, major 5+, session id
  };
  // The rows sit on both sides of each limit. The session id column is not a plain minimum: it
  // starts at 3.109 and holds for 4.0, yet is 0 for 5.108 and 1 again from 5.109.
  const Case cases[] = {
      {2, 54, "1000001000"}, {3, 12, "0000001100"},  {3, 52, "0000001000"},  {3, 77, "0100000000"},
      {3, 80, "0100000000"}, {3, 81, "0110000000"},  {3, 90, "0111000000"},  {3, 91, "0111100000"},
      {3, 93, "0111110000"}, {3, 108, "0111110000"}, {3, 109, "0111110001"}, {3, 120, "0111110001"},
      {4, 0, "0111110001"},  {5, 108, "0111110010"}, {5, 109, "0111110011"}, {6, 0, "0111110011"},
  };

  bool (*const predicates[])(int) = {isFirmware_2_54_OrOlder, isFirmwareAbove_3_76, isFirmwareAbove_3_80,
                                     isFirmwareAtLeast_3_87,  isFirmwareAbove_3_90, isFirmwareAtLeast_3_93,
                                     isFirmware_3_52_OrOlder, isFirmware_3_12,      isFirmwareMajorAbove_4,
                                     isFirmwareWithSessionId};
  for (const auto& c : cases) {
    const std::string expected = c.truths;
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    {
      std::lock_guard<std::recursive_mutex> g(serviceLock());
      uint8_t* v = slotEntry(0).cachedVersion;
      // Writing the cached version lets one token stand for every firmware. The predicates then
      // read it without an exchange, which the request count of 0 after the loop confirms.
      v[0] = c.major;
      v[1] = c.minor;
    }
    std::string got;
    for (auto p : predicates) got += p(0) ? '1' : '0';
    EXPECT_EQ(got, expected);
    uint8_t owner[4];
    // The first value is stored lowest byte first as EF CD AB. The fourth byte is the low byte of
    // 0x1234, so 0x34, on firmware with a session id and 0 otherwise.
    putOwnerField(owner, 0, 0x00ABCDEF, 0x1234);
    if (expected.back() == '1')
      EXPECT_EQ(std::vector<uint8_t>(owner, owner + 4), (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x34}));
    else
      EXPECT_EQ(std::vector<uint8_t>(owner, owner + 4), (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0x00}));
  }
  EXPECT_EQ(requestCount("t"), 0u);
  // An unreadable version counts as 0.0.
  std::string got;
  // Slot 3 has no token. As 0.0 it satisfies just the two "or older" checks, the first and seventh
  // characters.
  for (auto p : predicates) got += p(3) ? '1' : '0';
  EXPECT_EQ(got, "1000001000");
}

TEST_F(TokenCommands, DescribeTokenByLabelOrSerial) {
  // The C library's conversions between bytes and wide characters follow LC_CTYPE.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  auto c = hid("");
  c.label = "Hello";
  c.serial = "SER77";
  start(c);
  wchar_t text[kDescribeTokenChars];
  ASSERT_EQ(describeToken(0, text), 0);
  EXPECT_STREQ(text, L"with label \"Hello\"");

  // A full 32-character label is not cut; a blank one falls back to the serial number.
  std::string full(32, 'L');
  sim_->withToken("t", [&](tovsim::TokenState& s) { std::memcpy(s.label.data(), full.data(), 32); });
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    // A zero first byte marks the label as not cached. Without this the next call would still
    // describe the token by "Hello", as the simulator's state was changed behind the cache.
    slotEntry(0).cachedLabel[0] = 0;
  }
  ASSERT_EQ(describeToken(0, text), 0);
  EXPECT_STREQ(text, (L"with label \"" + std::wstring(32, L'L') + L"\"").c_str());
  sim_->withToken("t", [&](tovsim::TokenState& s) { s.label.fill(' '); });
  {
    std::lock_guard<std::recursive_mutex> g(serviceLock());
    slotEntry(0).cachedLabel[0] = 0;
  }
  ASSERT_EQ(describeToken(0, text), 0);
  EXPECT_STREQ(text, L"with serial number SER77");
  std::wcscpy(text, L"untouched");
  // Slot 2 has no token, and the failure leaves the caller's text as it was.
  EXPECT_EQ(describeToken(2, text), rv::GeneralError);
  EXPECT_STREQ(text, L"untouched");
}

}  // namespace

namespace {

TEST_F(TokenCommands, LogShowsCommandsButNeverPins) {
  start(hid(""));
  // A text that occurs nowhere else, so finding it in the log could only mean that a PIN was
  // written. It is used both as a wrong PIN and as the new PIN of a change.
  const uint8_t pin[] = "LOGPIN99";
  int correct = 0;
  s_IsPinCorrect(0, 1, pin, 8, &correct);
  prove(1, kUserPin);
  ASSERT_EQ(s_SetPin(0, kUserPin, 8, pin, 8, 1, 1), 0);
  // The log is closed before it is read, so that what was written is in the file.
  closeLog();
  std::ifstream in(dir_ + "/tovelin11.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(": INFO - s_IsPinCorrect: ID: 0 \n"), std::string::npos);
  // The wrong PIN leaves by exit 7 as a warning, and the right one gives the INFO line with 0.
  EXPECT_NE(text.find(": WARN - s_IsPinCorrect: ID: 7 \n"), std::string::npos);
  EXPECT_EQ(text.find("LOGPIN99"), std::string::npos);
  EXPECT_EQ(text.find("12345678"), std::string::npos);
}

}  // namespace

namespace {

// A failed exchange is exit 1 in every command; the checks made before it come after in number.
TEST_F(TokenCommands, AFailedExchangeIsExitOne) {
  start(hid(""));
  uint8_t pattern[16] = {};
  std::vector<uint8_t> block(kIoTestBlock);
  uint32_t length = kIoTestBlock;
  // Slot 2 is empty and the length is a full block, so the size check passes and the exchange is
  // what fails.
  EXPECT_EQ(s_IOTest(2, pattern, block.data(), &length, 0, 2, 0, 0), rv::GeneralError);
  closeLog();
  std::ifstream in(dir_ + "/tovelin11.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(": WARN - s_IOTest: ID: 1 \n"), std::string::npos);
}

}  // namespace
