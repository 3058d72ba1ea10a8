/*
 * These tests drive the minidriver's acquire entry point with a CARD_DATA block and check which
 * token it binds, which blocks it refuses and what a refusal leaves behind. The usual order is to
 * plug in simulated tokens, write the unit-to-serial map, load the library, prepare the block and
 * acquire; later calls go through the function pointers the acquisition filled in. A null
 * pvVendorSpecific is the recurring sign that the block holds no context. A context still held by
 * card_ at the end is deleted by the fixture's teardown.
 */
#include <cstring>

#include "card_fixture.h"
#include "plat/ipc.h"

namespace quill_test {
namespace {

// Tells which token a context is bound to. A serial from serialOf has 16 characters (12 fixed,
// then four digits), so it fills buf with no room for a terminator and len has to bound the
// string.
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
  // The ATR says unit 0 and the name says unit 2. Both tokens are plugged in and mapped, so the
  // serial read below shows which of the two decided. Version 9 is asked for and 7 comes back.
  prepare(0, 2, 9);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  EXPECT_EQ(card_.dwVersion, 7u);
  EXPECT_NE(card_.pfnCardCreateContainerEx, nullptr);
  EXPECT_NE(card_.pfnCardGetProperty, nullptr);
  EXPECT_EQ(cardSerial(card_), serialOf(2));
  EXPECT_EQ(card_.pfnCardUnblockPin(), SCARD_E_UNSUPPORTED_FEATURE);

  ASSERT_EQ(card_.pfnCardDeleteContext(&card_), SCARD_S_SUCCESS);
  EXPECT_EQ(card_.pvVendorSpecific, nullptr);
  // The first delete left pvVendorSpecific null, and deleting such a block again still succeeds. A
  // null block is an error instead.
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
  // The copy carries card_'s context pointer. Clearing it keeps the two blocks from sharing one
  // context, which the delete at the end of this test would otherwise take away from card_.
  v4.pvVendorSpecific = nullptr;
  // The copied block arrives with these two pointers filled. They are cleared so that a version-4
  // acquisition that wrote them would show.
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
  // One defect applied to an otherwise valid block. The change also gets the ATR bytes because
  // pbAtr points into that vector, so an edit in place reaches the minidriver without touching the
  // block.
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
    // Rebuilding the block and the ATR each round keeps one case's defect out of the next.
    prepare(0, 0);
    c.change(card_, atr_);
    EXPECT_EQ(acquire(c.flags), c.expected) << c.what;
    EXPECT_EQ(card_.pvVendorSpecific, nullptr) << c.what;
  }
  EXPECT_EQ(acquire_(nullptr, 0), SCARD_E_INVALID_PARAMETER);

  // The ATR stays valid here, so the refusal comes from the name. The second name differs from
  // unit 0's only in the case of its letters, which shows that the match is case-sensitive.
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
  // The same block is used again without another prepare, so the refused call must have left its
  // inputs intact.
  EXPECT_EQ(acquire(), SCARD_S_SUCCESS);
}

TEST_F(CardTest, MapRules) {
  attach(1);
  attach(3);
  // Two entries for unit 1: the first wins, and its serial names no connected token. No other token
  // stands in for it.
  mapEntry(0, 1, "TV00000000009999");
  // Token 3 is plugged in, so falling through to this second entry would make the acquisition
  // below succeed.
  mapEntry(1, 1, serialOf(3));
  load();
  prepare(1, 1);
  EXPECT_EQ(acquire(), SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(card_.pvVendorSpecific, nullptr);
  // The entry of unit 3 names token 3.
  mapEntry(2, 3, serialOf(3));
  prepare(0, 3);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  EXPECT_EQ(cardSerial(card_), serialOf(3));
}

// In PKCS #11 the login state is shared by an application's sessions on a token. Cleanup after a
// failed lookup that closed every session or finalised the module would log the first context out
// too.
TEST_F(CardTest, AFailedLookupLeavesTheOtherContextsSessionsAlone) {
  acquireUnit0();
  std::string pin = kUserPin;
  ASSERT_EQ(card_.pfnCardAuthenticatePin(&card_, u"user", reinterpret_cast<PBYTE>(pin.data()),
                                         static_cast<DWORD>(pin.size()), nullptr),
            SCARD_S_SUCCESS);
  // Unit 1 names a token that is not there.
  mapEntry(1, 1, serialOf(7));
  std::u16string name = cardNameOf(1);
  CARD_DATA other = card_;
  other.pvVendorSpecific = nullptr;
  other.pwszCardName = name.c_str();
  EXPECT_EQ(acquire_(&other, 0), SCARD_E_NO_SMARTCARD);
  EXPECT_EQ(other.pvVendorSpecific, nullptr);
  // The first context's session is still logged in.
  EXPECT_EQ(card_.pfnCardDeauthenticate(&card_, u"user", 0), SCARD_S_SUCCESS);
}

TEST_F(CardTest, FailedAcquisitionsGiveBackTheirSessionsAndContainers) {
  attach(0);
  mapEntry(0, 0, serialOf(0));
  load();
  openToken();
  KeyParts paired = rsaKey();
  addCertificate("\x01", "paired");
  addPublicKey(paired, "\x01", "paired", true);
  // A label longer than the container view reads: the table cannot be built, after one container was.
  CK_OBJECT_HANDLE unreadable = addPublicKey(rsaKey(), "\x02", std::string(250, 'L'), false);
  // Repeating the failure lets sessions or containers that were not given back pile up, until the
  // successful acquisition after the loop could no longer work.
  for (int i = 0; i < 70; ++i) {
    prepare(0, 0);
    ASSERT_EQ(acquire(), SCARD_E_INVALID_HANDLE) << i;
    ASSERT_EQ(card_.pvVendorSpecific, nullptr);
  }
  // Removing the over-long label takes away the one cause of the failure, so the same token must
  // now be readable.
  ASSERT_EQ(f_->C_DestroyObject(s_, unreadable), CKR_OK);
  prepare(0, 0);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  CONTAINER_INFO ci{};
  ASSERT_EQ(card_.pfnCardGetContainerInfo(&card_, 0, 0, &ci), SCARD_S_SUCCESS);
  // The blob is a 20-byte header followed by the modulus: 20 + 128 = 148 bytes for a 1024-bit key.
  EXPECT_EQ(ci.cbKeyExPublicKey, 20 + paired.modulus.size());
  free(ci.pbKeyExPublicKey);
  closeToken();
}

TEST_F(CardTest, AMapThatOthersMayWriteIsNotTrusted) {
  attach(0);
  // The fixture's own map and its name have to go first; otherwise openOrCreate would open that
  // segment instead of creating one with its own default access.
  map_.reset();
  rdrsvc::SlotMap::remove();
  plat::SharedMemory open;
  ASSERT_TRUE(open.openOrCreate(rdrsvc::kSlotMapName, rdrsvc::kSlotMapSize));
  rdrsvc::SlotMapEntry e;
  // The entry names a connected token, so its content gives no reason for the refusal below.
  memcpy(e.serial.data(), serialOf(0).data(), e.serial.size());
  rdrsvc::writeSlotMapEntry(open.data(), 0, e);
  load();
  prepare(0, 0);
  EXPECT_EQ(acquire(), SCARD_E_NO_SMARTCARD);
}

TEST_F(CardTest, EveryTraceLineGoesToTheMinidriversOwnFile) {
  attach(0);
  mapEntry(0, 0, serialOf(0));
  load();
  prepare(0, 0);
  // The refused call runs first to put the dwFlags line into the trace; the successful one then
  // adds the version line.
  EXPECT_EQ(acquire(1), SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(acquire(), SCARD_S_SUCCESS);
  std::string text = trace();
  ASSERT_FALSE(text.empty());
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_NE(first.find("|          CardAcquireContext()|Enter API---"), std::string::npos) << first;
  EXPECT_NE(text.find("|Invalid parameter [dwFlags]\n"), std::string::npos);
  EXPECT_NE(text.find("|DLL_PROCESS_ATTACH..."), std::string::npos);
  EXPECT_NE(text.find("Version of card minidriver is 7"), std::string::npos);
  // An empty answer covers both a missing and an empty file, and either means nothing was written
  // there.
  EXPECT_EQ(trace("seedwardensrv.log"), "");
}

TEST_F(CardTest, QueryCapabilities) {
  acquireUnit0();
  // A version of 0 is accepted and answered with 1, while the 2 set further down is refused.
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
