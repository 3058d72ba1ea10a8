#include <cstring>

#include "card_fixture.h"

namespace quill_test {
namespace {

std::string cardSerial(CARD_DATA& card) {
  uint8_t buf[16] = {};
  DWORD len = 0;
  EXPECT_EQ(card.pfnCardGetProperty(&card, u"Card Serial Number", buf, sizeof buf, &len, 0), SCARD_S_SUCCESS);
  return std::string(reinterpret_cast<char*>(buf), len);
}

TEST_F(CardTest, CardNameChoosesTheTokenAndVersionIsClamped) {
  attach(0);
  attach(2);
  mapEntry(0, 0, serialOf(0));
  mapEntry(1, 2, serialOf(2));
  load();
  prepare(0, 2, 9);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  EXPECT_EQ(card_.dwVersion, 7u);
  EXPECT_NE(card_.pfnCardCreateContainerEx, nullptr);
  EXPECT_NE(card_.pfnCardGetProperty, nullptr);
  EXPECT_EQ(cardSerial(card_), serialOf(2));
  EXPECT_EQ(card_.pfnCardUnblockPin(), SCARD_E_UNSUPPORTED_FEATURE);

  ASSERT_EQ(card_.pfnCardDeleteContext(&card_), SCARD_S_SUCCESS);
  EXPECT_EQ(card_.pvVendorSpecific, nullptr);
  EXPECT_EQ(card_.pfnCardDeleteContext(&card_), SCARD_S_SUCCESS);
  EXPECT_EQ(card_.pfnCardDeleteContext(nullptr), SCARD_E_INVALID_PARAMETER);
}

TEST_F(CardTest, VersionFourSetsOnlyItsTable) {
  acquireUnit0();
  CARD_DATA v4{};
  std::vector<uint8_t> atr = atrOf('0');
  std::u16string name = cardNameOf(0);
  v4 = card_;
  v4.dwVersion = 4;
  v4.pvVendorSpecific = nullptr;
  v4.pfnCardGetProperty = nullptr;
  v4.pfnCardAuthenticateEx = nullptr;
  ASSERT_EQ(acquire_(&v4, 0), SCARD_S_SUCCESS);
  EXPECT_EQ(v4.pfnCardGetProperty, nullptr);
  EXPECT_EQ(v4.pfnCardAuthenticateEx, nullptr);
  EXPECT_NE(v4.pfnCardAuthenticatePin, nullptr);
  v4.pfnCardDeleteContext(&v4);
}

TEST_F(CardTest, AcquireRefusesBadCardData) {
  attach(0);
  mapEntry(0, 0, serialOf(0));
  load();
  struct Case {
    const char* what;
    void (*change)(CARD_DATA&, std::vector<uint8_t>&);
    DWORD flags;
    DWORD expected;
  };
  const Case cases[] = {
      {"flags", [](CARD_DATA&, std::vector<uint8_t>&) {}, 1, SCARD_E_INVALID_PARAMETER},
      {"version 3", [](CARD_DATA& c, std::vector<uint8_t>&) { c.dwVersion = 3; }, 0, ERROR_REVISION_MISMATCH},
      {"no ATR", [](CARD_DATA& c, std::vector<uint8_t>&) { c.pbAtr = nullptr; }, 0,
       SCARD_E_INVALID_PARAMETER},
      {"unknown digit", [](CARD_DATA&, std::vector<uint8_t>& a) { a.back() = '7'; }, 0, SCARD_E_UNKNOWN_CARD},
      {"17-byte ATR", [](CARD_DATA& c, std::vector<uint8_t>&) { c.cbAtr = 17; }, 0,
       SCARD_E_INVALID_PARAMETER},
      {"no name", [](CARD_DATA& c, std::vector<uint8_t>&) { c.pwszCardName = nullptr; }, 0,
       SCARD_E_INVALID_PARAMETER},
      {"no free", [](CARD_DATA& c, std::vector<uint8_t>&) { c.pfnCspFree = nullptr; }, 0,
       SCARD_E_INVALID_PARAMETER},
      {"no context", [](CARD_DATA& c, std::vector<uint8_t>&) { c.hSCardCtx = 0; }, 0, SCARD_E_INVALID_HANDLE},
      {"no card handle", [](CARD_DATA& c, std::vector<uint8_t>&) { c.hScard = 0; }, 0,
       SCARD_E_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    prepare(0, 0);
    c.change(card_, atr_);
    EXPECT_EQ(acquire(c.flags), c.expected) << c.what;
    EXPECT_EQ(card_.pvVendorSpecific, nullptr) << c.what;
  }
  EXPECT_EQ(acquire_(nullptr, 0), SCARD_E_INVALID_PARAMETER);

  for (const std::u16string& name :
       {std::u16string(u"Tovelin Token 4"), std::u16string(u"tovelin token 0")}) {
    prepare(0, 0);
    card_.pwszCardName = name.c_str();
    EXPECT_EQ(acquire(), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(card_.pvVendorSpecific, nullptr);
  }
}

TEST_F(CardTest, NoTokenBehindTheReader) {
  attach(0);
  load();
  prepare(0, 0);  // an all-zero map: unit 0 has no serial
  EXPECT_EQ(acquire(), SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(card_.pvVendorSpecific, nullptr);
  // The binding was renewed: a token published afterwards is found.
  mapEntry(0, 0, serialOf(0));
  EXPECT_EQ(acquire(), SCARD_S_SUCCESS);
}

TEST_F(CardTest, MapRules) {
  attach(1);
  attach(3);
  // Two entries for unit 1: the first wins, and its serial names no connected token, so the first
  // connected token answers.
  mapEntry(0, 1, "TV00000000009999");
  mapEntry(1, 1, serialOf(3));
  load();
  prepare(1, 1);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  EXPECT_EQ(cardSerial(card_), serialOf(1));
}

TEST_F(CardTest, QueryCapabilities) {
  acquireUnit0();
  CARD_CAPABILITIES caps{0, 0, 0};
  ASSERT_EQ(card_.pfnCardQueryCapabilities(&card_, &caps), SCARD_S_SUCCESS);
  EXPECT_EQ(caps.dwVersion, 1u);
  EXPECT_TRUE(caps.fCertificateCompression);
  EXPECT_TRUE(caps.fKeyGen);
  caps.dwVersion = 2;
  EXPECT_EQ(card_.pfnCardQueryCapabilities(&card_, &caps), ERROR_REVISION_MISMATCH);
  EXPECT_EQ(card_.pfnCardQueryCapabilities(&card_, nullptr), SCARD_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace quill_test
