/*
 * Checks the property calls of the card function table: which names, flags and buffer sizes are
 * accepted, what value comes back and which error code each refusal gives. The tests acquire the
 * card first, then go through thin wrappers that fill in the context and cast the buffer. The
 * flags argument often selects an object, such as a PIN number or a key type, rather than an
 * option. The last test also rewrites the registry between queries and expects the reported cache
 * policy to follow.
 */
#include <cstring>

#include "card_fixture.h"

namespace quill_test {
namespace {

const std::string kPolicyKey = "Software\\Velmorin\\Tovelin Minidriver";

class PropertyTest : public CardTest {
 protected:
  DWORD get(const char16_t* name, void* buf, DWORD size, DWORD* len, DWORD flags = 0) {
    return card_.pfnCardGetProperty(&card_, name, static_cast<PBYTE>(buf), size, len, flags);
  }
  DWORD set(const char16_t* name, void* buf, DWORD size, DWORD flags = 0) {
    return card_.pfnCardSetProperty(&card_, name, static_cast<PBYTE>(buf), size, flags);
  }
  // The PIN number travels in the flags argument. Failures here use EXPECT because a gtest ASSERT
  // returns without a value and cannot stand in a function that returns one; after a failure the
  // caller still gets the struct as it was left.
  PIN_INFO pinInfo(DWORD pin = 1) {
    PIN_INFO info{};
    info.dwVersion = 6;
    DWORD len = 0;
    EXPECT_EQ(get(u"PIN Information", &info, sizeof info, &len, pin), SCARD_S_SUCCESS);
    EXPECT_EQ(len, sizeof info);
    return info;
  }
};

TEST_F(PropertyTest, ConstantsAndTheirChecks) {
  acquireUnit0();
  DWORD v = 0, len = 0;
  struct Case {
    const char16_t* name;
    DWORD flags, result, value;
  };
  // The PIN List value 0x0A has bits 1 and 3 set, matching PIN numbers 1 and 3; that is why PIN
  // Strength Verify succeeds with flags 3 and is refused with 2. Names are case sensitive: "free
  // space" fails here although "Free Space" is a valid property.
  const Case cases[] = {
      {u"Read Only Mode", 0, SCARD_S_SUCCESS, 0},
      {u"Cache Mode", 0, SCARD_S_SUCCESS, 3},
      {u"Supports Windows x.509 Enrollment", 0, SCARD_S_SUCCESS, 1},
      {u"PIN List", 0, SCARD_S_SUCCESS, 0x0A},
      {u"PIN Strength Verify", 3, SCARD_S_SUCCESS, 1},
      {u"PIN Strength Verify", 2, SCARD_E_INVALID_PARAMETER, 0},
      {u"Key Import Support", 0, SCARD_S_SUCCESS, 1},
      {u"Cache Mode", 1, SCARD_E_INVALID_PARAMETER, 0},
      {u"PIN Strength Change", 0, SCARD_E_UNSUPPORTED_FEATURE, 0},
      {u"Authenticated State", 0, SCARD_E_INVALID_PARAMETER, 0},
      {u"free space", 0, SCARD_E_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    // No row expects 0xFFFF, so a call that reports success without writing the value fails the
    // comparison below.
    v = 0xFFFF;
    EXPECT_EQ(get(c.name, &v, sizeof v, &len, c.flags), c.result) << static_cast<int>(c.name[0]) << c.flags;
    if (c.result == SCARD_S_SUCCESS) {
      EXPECT_EQ(v, c.value);
    }
  }
  // The size is written before the buffer is checked.
  len = 0;
  EXPECT_EQ(get(u"Read Only Mode", &v, 2, &len), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 4u);
  EXPECT_EQ(get(nullptr, &v, 4, &len), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(get(u"PIN List", nullptr, 4, &len), SCARD_E_INVALID_PARAMETER);

  EXPECT_EQ(set(u"Cache Mode", &v, 4), SCARD_W_SECURITY_VIOLATION);
  EXPECT_EQ(set(u"Read Only Mode", &v, 4), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(set(u"Key Import Support", &v, 4), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(set(u"PIN Context String", nullptr, 0), SCARD_S_SUCCESS);
  EXPECT_EQ(set(u"PIN Context String", nullptr, 0, 1), SCARD_E_INVALID_PARAMETER);
  // The buffer holds the handle itself, and a null handle is accepted. The size must be that of
  // HWND, 8 bytes in a 64-bit build, where 4 is refused.
  HWND none = nullptr;
  EXPECT_EQ(set(u"Parent Window", &none, sizeof none), SCARD_S_SUCCESS);
  EXPECT_EQ(set(u"Parent Window", &none, 4), SCARD_E_INVALID_PARAMETER);
}

TEST_F(PropertyTest, IdentityAndSpace) {
  acquireUnit0();
  uint8_t id[16];
  DWORD len = 0;
  ASSERT_EQ(get(u"Card Identifier", id, sizeof id, &len), SCARD_S_SUCCESS);
  // The identifier is 16 raw bytes with no terminator, so the string is built with an explicit
  // length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(id), 16), serialOf(0));
  EXPECT_EQ(get(u"Card Identifier", id, 15, &len), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 16u);

  CARD_FREE_SPACE_INFO fs{};
  // One byte short of the 16 needed. This property answers with the SCARD_E code, whereas Card
  // Identifier above answers with the ERROR code, so callers must handle both.
  EXPECT_EQ(get(u"Free Space", &fs, 15, &len), SCARD_E_INSUFFICIENT_BUFFER);
  ASSERT_EQ(get(u"Free Space", &fs, sizeof fs, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(len, 16u);
  EXPECT_EQ(fs.dwMaxKeyContainers, 40u);

  CARD_CAPABILITIES caps{};
  ASSERT_EQ(get(u"Capabilities", &caps, sizeof caps, &len), SCARD_S_SUCCESS);
  EXPECT_EQ(caps.dwVersion, 1u);
}

TEST_F(PropertyTest, KeySizes) {
  acquireUnit0();
  CARD_KEY_SIZES ks{};
  DWORD len = 0;
  // Flags carry the key type here. Type 5 is recognised but unsupported, while 9 and 0 are
  // invalid, hence the two different errors below.
  ASSERT_EQ(get(u"Key Sizes", &ks, sizeof ks, &len, 2), SCARD_S_SUCCESS);
  EXPECT_EQ(len, 20u);
  EXPECT_EQ(ks.dwMinimumBitlen, 1024u);
  EXPECT_EQ(ks.dwMaximumBitlen, 4096u);
  EXPECT_EQ(get(u"Key Sizes", &ks, sizeof ks, &len, 5), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(get(u"Key Sizes", &ks, sizeof ks, &len, 9), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(get(u"Key Sizes", &ks, sizeof ks, &len, 0), SCARD_E_INVALID_PARAMETER);

  struct Case {
    DWORD version, spec, flags, result;
  };
  // Struct versions 0 and 1 are both accepted and version 2 is a revision mismatch; the other rows
  // vary flags and key type with a valid version.
  for (const Case& c :
       {Case{0, 1, 0, SCARD_S_SUCCESS}, Case{1, 2, 0, SCARD_S_SUCCESS},
        Case{2, 1, 0, ERROR_REVISION_MISMATCH}, Case{1, 1, 1, SCARD_E_INVALID_PARAMETER},
        Case{1, 5, 0, SCARD_E_UNSUPPORTED_FEATURE}, Case{1, 9, 0, SCARD_E_INVALID_PARAMETER}}) {
    CARD_KEY_SIZES out{};
    out.dwVersion = c.version;
    EXPECT_EQ(card_.pfnCardQueryKeySizes(&card_, c.spec, c.flags, &out), c.result) << c.version << c.spec;
    if (c.result == SCARD_S_SUCCESS) {
      EXPECT_EQ(out.dwDefaultBitlen, 1024u);
    }
  }
}

TEST_F(PropertyTest, PinInformationChecks) {
  acquireUnit0();
  PIN_INFO info{};
  DWORD len = 0;
  EXPECT_EQ(get(u"PIN Information", &info, sizeof info, &len, 2), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(get(u"PIN Information", &info, sizeof info, &len, 9), SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(get(u"PIN Information", &info, 35, &len, 1), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(len, 36u);
  PIN_INFO p1 = pinInfo(1), p3 = pinInfo(3);
  EXPECT_EQ(p1.dwVersion, 6u);
  // Each mask holds the bit of the PIN asked about: 1 << 1 is 0x02 for PIN 1, and 1 << 3 is 0x08
  // for PIN 3.
  EXPECT_EQ(p1.dwChangePermission, 0x02u);
  EXPECT_EQ(p3.dwChangePermission, 0x08u);
  EXPECT_EQ(p1.PinType, AlphaNumericPinType);
  EXPECT_EQ(p1.PinCachePolicy.dwVersion, 6u);
}

TEST_F(PropertyTest, PinCachePolicyFromRegistry) {
  acquireUnit0();
  struct Case {
    int policy;  // -1: no key
    int time;    // -1: no value
    PIN_CACHE_POLICY_TYPE type;
    DWORD info;
  };
  // Without a usable time, policy 1 reports 9, and so does a missing key. Policy 7 is treated like
  // 1 and keeps its time of 20.
  const Case cases[] = {
      {-1, -1, PinCacheNormal, 9},      {0, -1, PinCacheNormal, 0},  {1, -1, PinCacheNormal, 9},
      {1, 30, PinCacheNormal, 30},      {1, -5, PinCacheNormal, 9},  {2, -1, PinCacheNone, 0},
      {3, -1, PinCacheAlwaysPrompt, 0}, {7, 20, PinCacheNormal, 20},
  };
  for (const auto& c : cases) {
    // Rows marked -1 depend on the value being absent, so whatever the previous row wrote has to
    // go first.
    plat::registryDeleteKey(plat::RegistryHive::LocalMachine, kPolicyKey);
    if (c.policy >= 0) setRegistryDword(kPolicyKey, "PinCachePolicy", static_cast<uint32_t>(c.policy));
    // Only -1 means absent. The -5 row is written as the unsigned value 4294967291, and the
    // expected result is the fallback of 9.
    if (c.time != -1) setRegistryDword(kPolicyKey, "PinCacheTime", static_cast<uint32_t>(c.time));
    // The card was acquired before these registry writes, so the rows pass only if the policy is
    // read again at each query.
    PIN_INFO info = pinInfo();
    EXPECT_EQ(info.PinCachePolicy.PinCachePolicyType, c.type) << c.policy << " " << c.time;
    EXPECT_EQ(info.PinCachePolicy.dwPinCachePolicyInfo, c.info) << c.policy << " " << c.time;
  }
}

}  // namespace
}  // namespace quill_test
