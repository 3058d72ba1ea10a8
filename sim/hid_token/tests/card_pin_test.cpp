// Applications and their PINs: verification with its retry counter, change, unblock and reload as the
// cryptograms carry them.
#include "card_fixture.h"

namespace {

using namespace cardtest;

using Pins = CardTest;

class PinsAccess : public CardTest {
 public:
  Reply pinInfo(uint16_t app, uint8_t type) { return send(apdu(0x80, 0x14, 0, type, be16(app), 3)); }
};

TEST_F(Pins, ApplicationsAreCreatedListedOpenedAndRefusedWhenBad) {
  ASSERT_EQ(devAuth(), 0x9000);
  EXPECT_TRUE(send(apdu(0x80, 0x22, 0, 0, {}, 0)).data.empty());
  ASSERT_EQ(sw(apdu(0x80, 0x20, 0, 0, appBlock("RSA", kSoPin, 10, kUserPin, 10))), 0x9000);
  ASSERT_EQ(sw(apdu(0x80, 0x20, 0, 0, appBlock("Second", kSoPin, 5, kUserPin, 3, 0x10, {5, 8, 4, 12}))),
            0x9000);
  EXPECT_EQ(send(apdu(0x80, 0x22, 0, 0, {}, 0)).data, bytesOf(std::string("RSA\0Second\0\0", 12)));

  const uint16_t rsa = openApp("RSA"), second = openApp("Second");
  EXPECT_NE(rsa, second);
  EXPECT_EQ(send(apdu(0xC0, 0x60, 0, 0, be16(second), 0)).data, (Bytes{5, 8, 4, 12, 0, 0, 0, 0}));
  EXPECT_EQ(send(apdu(0x80, 0x14, 0, 1, be16(second), 3)).data, (Bytes{3, 3, 1}));
  EXPECT_EQ(send(apdu(0x80, 0x14, 0, 0, be16(second), 3)).data, (Bytes{5, 5, 1}));
  EXPECT_EQ(sw(apdu(0x80, 0x28, 0, 0, be16(second))), 0x9000);
  EXPECT_EQ(sw(apdu(0x80, 0x26, 0, 0, bytesOf("None"), 10)), 0x6A88);
  EXPECT_EQ(sw(apdu(0x80, 0x28, 0, 0, be16(0x777))), 0x6A88);

  struct Case {
    const char* what;
    Bytes block;
    uint16_t sw;
  } cases[] = {
      {"existing name", appBlock("RSA", kSoPin, 10, kUserPin, 10), 0x6A89},
      {"empty name", appBlock("", kSoPin, 10, kUserPin, 10), 0x6A80},
      {"no retries", appBlock("A", kSoPin, 0, kUserPin, 10), 0x6A80},
      {"16 retries", appBlock("A", kSoPin, 10, kUserPin, 16), 0x6A80},
      {"user PIN below its minimum", appBlock("A", kSoPin, 10, "abc", 10), 0x6A80},
      {"maximum above 16", appBlock("A", kSoPin, 10, kUserPin, 10, 0xFF, {4, 17, 4, 16}), 0x6A80},
      {"rights 0x02", appBlock("A", kSoPin, 10, kUserPin, 10, 0x02), 0x6A80},
      {"short block", Bytes(83, 'A'), 0x6700},
  };
  for (const auto& c : cases) EXPECT_EQ(sw(apdu(0x80, 0x20, 0, 0, c.block)), c.sw) << c.what;
  ASSERT_EQ(sw(apdu(0x80, 0x20, 0, 0, appBlock("Third", kSoPin, 10, kUserPin, 10))), 0x9000);
  ASSERT_EQ(sw(apdu(0x80, 0x20, 0, 0, appBlock("Fourth", kSoPin, 10, kUserPin, 10))), 0x9000);
  EXPECT_EQ(sw(apdu(0x80, 0x20, 0, 0, appBlock("Fifth", kSoPin, 10, kUserPin, 10))), 0x6A84);
}

TEST_F(PinsAccess, VerificationCountsDownBlocksAndRestoresTheCount) {
  const uint16_t app = makeApp(3);
  EXPECT_EQ(verify(app, 1, "wrong"), 0x63C2);
  EXPECT_EQ(pinInfo(app, 1).data, (Bytes{3, 2, 1}));
  EXPECT_EQ(verify(app, 1, kUserPin), 0x9000);
  EXPECT_EQ(pinInfo(app, 1).data, (Bytes{3, 3, 1}));
  EXPECT_EQ(verify(app, 1, "wrong"), 0x63C2);
  EXPECT_EQ(verify(app, 1, "wrong"), 0x63C1);
  EXPECT_EQ(verify(app, 1, "wrong"), 0x63C0);
  EXPECT_EQ(verify(app, 1, kUserPin), 0x6983);  // blocked: even the right PIN
  EXPECT_EQ(pinInfo(app, 1).data, (Bytes{3, 0, 1}));
  EXPECT_EQ(verify(app, 0, kSoPin), 0x9000);  // the other PIN is its own
  EXPECT_EQ(verify(app, 2, kUserPin), 0x6A86);
  EXPECT_EQ(verify(0x777, 1, kUserPin), 0x6A88);

  // A proof without a challenge right before it costs no try.
  challenge();
  send(apdu(0x80, 0x04, 0, 0, {}, 0));
  EXPECT_EQ(sw(apdu(0x80, 0x18, 0, 0, cat(be16(app), Bytes(16, 0)))), 0x6985);
  EXPECT_EQ(pinInfo(app, 0).data, (Bytes{3, 3, 1}));
}

TEST_F(PinsAccess, ChangeTakesPinsOfSeveralLengthsUnderTheOldPinsKey) {
  const uint16_t app = makeApp();
  // 4 characters (a one-block cryptogram), 14 (two blocks), 16 (the MAC over two blocks).
  std::string current = kUserPin;
  for (const std::string next : {"abcd", "fourteen-chars", "sixteen-chars-16"}) {
    EXPECT_EQ(change(app, 1, current, next), 0x9000) << next;
    EXPECT_EQ(verify(app, 1, current), 0x63C9) << next;
    EXPECT_EQ(verify(app, 1, next), 0x9000) << next;
    current = next;
  }
  EXPECT_EQ(pinInfo(app, 1).data, (Bytes{10, 10, 0}));  // no longer the default PIN

  // A wrong old PIN costs a try; a new PIN outside the lengths is refused without one.
  EXPECT_EQ(change(app, 1, "not-the-pin", "whatever"), 0x63C9);
  EXPECT_EQ(change(app, 1, current, "abc"), 0x6A80);
  EXPECT_EQ(change(app, 1, current, "seventeen-chars-x"), 0x6A80);
  EXPECT_EQ(pinInfo(app, 1).data, (Bytes{10, 9, 0}));
  // A MAC that does not match is a wrong proof too.
  Bytes data = cat(be16(app), protectedPin(pinKeyOf(current), "otherpin"));
  data.back() ^= 1;
  EXPECT_EQ(sw(apdu(0x84, 0x16, 0, 1, data)), 0x63C8);
  EXPECT_EQ(change(app, 0, kSoPin, "new-so-pin"), 0x9000);
  EXPECT_EQ(verify(app, 0, "new-so-pin"), 0x9000);
}

TEST_F(PinsAccess, UnblockAndReloadSetTheUserPin) {
  const uint16_t app = makeApp(2);
  verify(app, 1, "x1");
  verify(app, 1, "x2");
  ASSERT_EQ(verify(app, 1, kUserPin), 0x6983);

  EXPECT_EQ(unblock(app, "wrong-so", "fresh1"), 0x63C1);  // costs an administrator try
  EXPECT_EQ(unblock(app, kSoPin, "fresh1"), 0x9000);
  EXPECT_EQ(pinInfo(app, 0).data, (Bytes{2, 2, 1}));
  EXPECT_EQ(pinInfo(app, 1).data, (Bytes{2, 2, 0}));
  EXPECT_EQ(verify(app, 1, "fresh1"), 0x9000);

  // Reload needs the administrator's verification; key and IV are the challenge block.
  EXPECT_EQ(reload(app, "fresh2"), 0x6982);
  ASSERT_EQ(verify(app, 0, kSoPin), 0x9000);
  EXPECT_EQ(reload(app, "fresh2"), 0x9000);
  EXPECT_EQ(verify(app, 1, "fresh2"), 0x9000);
  EXPECT_EQ(reload(app, "ab"), 0x6A80);

  // Clearing the security state takes the administrator's right away again.
  EXPECT_EQ(sw(apdu(0x80, 0x1C, 0, 0, be16(app))), 0x9000);
  EXPECT_EQ(reload(app, "fresh3"), 0x6982);
}

}  // namespace
