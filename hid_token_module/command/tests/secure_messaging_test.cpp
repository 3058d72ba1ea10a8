// The PIN commands' cryptograms and MACs and the device-authentication cryptogram, against an oracle
// built here from OpenSSL's SHA-1 and SM4 (ECB, and CBC for the MAC).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "command_fixture.h"

namespace {

using namespace hidcmd;
using namespace hidtest;

// Padding is switched off, so `in` must already be a multiple of 16 bytes long; enc and mac pad
// before they call. An empty iv becomes a null pointer, as ECB uses none.
Bytes sm4(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// K_pin: SHA-1 over the PIN text cut or zero-filled to `width` bytes, first 16 bytes.
Bytes pinKey(const std::string& pin, size_t width) {
  Bytes text(pin.begin(), pin.begin() + std::min(pin.size(), width));
  text.resize(width, 0);
  unsigned char md[20];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
  return Bytes(md, md + 16);
}
// The hashed width follows the PIN's length between 16 and 32: 4 characters are zero-filled to 16,
// 17 are hashed as 17, and 40 are cut to 32.
Bytes verifyKey(const std::string& pin) { return pinKey(pin, std::clamp<size_t>(pin.size(), 16, 32)); }
// Unlike verifyKey, this ignores whatever follows the 16th character, so two long PINs with the
// same first 16 characters share a key.
Bytes fixedKey(const std::string& pin) { return pinKey(pin, 16); }

Bytes enc(const Bytes& key, const Bytes& m) {
  // The plaintext is a two-byte little-endian length, the message, 0x80 and zeros. Those three
  // extra bytes set the block count: a 13-byte message fills 16 bytes exactly, a 14-byte one needs
  // 32.
  Bytes block(((m.size() + 2) / 16 + 1) * 16, 0);
  block[0] = static_cast<uint8_t>(m.size() & 0xff);
  block[1] = static_cast<uint8_t>(m.size() >> 8);
  std::copy(m.begin(), m.end(), block.begin() + 2);
  block[2 + m.size()] = 0x80;
  return sm4(EVP_sm4_ecb(), key, {}, block);
}

Bytes mac(const Bytes& key, const Bytes& iv, const Bytes& m) {
  Bytes padded = m;
  padded.push_back(0x80);
  while (padded.size() % 16) padded.push_back(0);
  Bytes c = sm4(EVP_sm4_cbc(), key, iv, padded);
  // Only the first four bytes of the last CBC block are kept as the MAC.
  return Bytes(c.end() - 16, c.end() - 12);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes random(size_t n) {
  Bytes b(n);
  RAND_bytes(b.data(), static_cast<int>(n));
  return b;
}

// A PIN of n characters that differ from position to position.
std::string pinOf(size_t n) {
  std::string s;
  // 7 and 75 share no factor, so no character repeats within the first 75 positions, and the range
  // stays between '0' and 'z'.
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('0' + (i * 7 + n) % 75);
  return s;
}

// The length takes three bytes, a zero and then the 16-bit count: 18 gives 00 00 12, seven header
// bytes in all.
Bytes header(const std::string& h, size_t lc) {
  return cat({hx(h), {0, static_cast<uint8_t>(lc >> 8), static_cast<uint8_t>(lc)}});
}

class SecureMessaging : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    tok_ = token(hidsim::Transport::Report65, "sm");
  }
  // Expects exactly one command since the previous take, so call it after each command sent; a
  // forgotten call makes the next one fail.
  Bytes last() {
    auto a = take("sm");
    EXPECT_EQ(a.size(), 1u);
    return a.empty() ? Bytes{} : a.back();
  }
  Token tok_;
};

const size_t kPinLengths[] = {1, 4, 8, 13, 14, 16, 17, 29, 32, 40};

TEST_F(SecureMessaging, VerifyPinEncryptsTheChallengeUnderThePinKey) {
  for (size_t n : kPinLengths) {
    const std::string pin = pinOf(n);
    const Bytes challenge = random(8);
    ASSERT_EQ(cmd_VerifyPin(tok_.device, challenge.data(), 1, 0x0102, pin), CMD_OK);
    const Bytes data = cat({hx("01 02"), enc(verifyKey(pin), challenge)});
    EXPECT_EQ(data.size(), 18u);
    EXPECT_EQ(last(), cat({header("80 18 00 01", 18), data})) << n;
  }
}

TEST_F(SecureMessaging, NewPinCommandsCarryCryptogramAndMac) {
  for (size_t n : kPinLengths) {
    // The lengths have ten entries, so n % 10 is a valid index and pairs old and new PINs of
    // unlike lengths: n = 4 picks entry 4, 14 characters, and the "x" makes 15.
    const std::string oldPin = pinOf(n), newPin = pinOf(kPinLengths[n % 10]) + "x";
    const Bytes iv = cat({random(8), Bytes(8, 0)});
    block16 iv16;
    std::copy(iv.begin(), iv.end(), iv16.begin());
    const Bytes k = fixedKey(oldPin);
    // The MAC covers the new PIN in clear, not its cryptogram, and both use the old PIN's key.
    const Bytes protectedPin = cat({enc(k, text(newPin)), mac(k, iv, text(newPin))});

    ASSERT_EQ(cmd_ChangePin(tok_.device, iv16, 0, 0x0102, oldPin, newPin), CMD_OK);
    EXPECT_EQ(last(), cat({header("84 16 00 00", 2 + protectedPin.size()), hx("01 02"), protectedPin})) << n;

    ASSERT_EQ(cmd_UnblockPin(tok_.device, iv16, 0x0102, oldPin, newPin), CMD_OK);
    EXPECT_EQ(last(), cat({header("84 1a 00 00", 2 + protectedPin.size()), hx("01 02"), protectedPin})) << n;

    // No old PIN is given here, so the IV block itself is the key of both the cryptogram and the
    // MAC, and is the MAC's IV as well.
    const Bytes reloaded = cat({hx("01 02"), enc(iv, text(newPin)), mac(iv, iv, text(newPin))});
    ASSERT_EQ(cmd_ReloadPin(tok_.device, iv16, 0x0102, newPin), CMD_OK);
    EXPECT_EQ(last(), cat({header("c4 34 00 00", reloaded.size()), reloaded})) << n;
  }
}

TEST_F(SecureMessaging, SizesAtTheBlockBoundaries) {
  const Bytes challenge = hx("01 02 03 04 05 06 07 08");
  const block16 iv = challenge_iv(challenge.data());
  struct Case {
    size_t newPin;
    // Application id, cryptogram and MAC. 29 characters plus three bytes of framing fill 32
    // exactly; 30 spill into a third block.
    size_t dataBytes;
  } cases[] = {{13, 2 + 16 + 4}, {14, 2 + 32 + 4}, {16, 2 + 32 + 4}, {29, 2 + 32 + 4}, {30, 2 + 48 + 4}};
  for (const auto& c : cases) {
    ASSERT_EQ(cmd_ChangePin(tok_.device, iv, 1, 1, "1234", pinOf(c.newPin)), CMD_OK);
    EXPECT_EQ(last().size(), 7 + c.dataBytes) << c.newPin;
  }
  // A 16-character PIN: the MAC runs over the PIN and a whole padding block (two CBC steps).
  mac4 m;
  const std::string pin16 = pinOf(16);
  ASSERT_TRUE(sm_mac(iv, iv, reinterpret_cast<const uint8_t*>(pin16.data()), 16, &m));
  EXPECT_EQ(Bytes(m.begin(), m.end()),
            mac(Bytes(iv.begin(), iv.end()), Bytes(iv.begin(), iv.end()), text(pin16)));
  // The same challenge gives the same reload data.
  ASSERT_EQ(cmd_ReloadPin(tok_.device, iv, 1, "abcd"), CMD_OK);
  const Bytes first = last();
  ASSERT_EQ(cmd_ReloadPin(tok_.device, iv, 1, "abcd"), CMD_OK);
  EXPECT_EQ(last(), first);
  // The MAC's input is bounded.
  const std::string huge(kMacInputMax, 'p');
  EXPECT_FALSE(sm_mac(iv, iv, reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), &m));
  // The failure comes before anything is sent: the status is the host's own, and the token below
  // has recorded no command.
  EXPECT_EQ(cmd_ChangePin(tok_.device, iv, 1, 1, "1234", huge), CMD_EXCHANGE_FAILED);
  EXPECT_EQ(cmd_last_status(), SW_NOT_SERIALISED);
  EXPECT_TRUE(take("sm").empty());
}

TEST_F(SecureMessaging, DeviceAuthenticationCryptogram) {
  for (int i = 0; i < 5; ++i) {
    const Bytes key = random(16), challenge = random(8);
    block16 k;
    std::copy(key.begin(), key.end(), k.begin());
    const block16 c = devauth_cryptogram(k, challenge.data());
    // The 8-byte challenge is zero-filled to a single block.
    const Bytes expected = sm4(EVP_sm4_ecb(), key, {}, cat({challenge, Bytes(8, 0)}));
    EXPECT_EQ(Bytes(c.begin(), c.end()), expected);
    ASSERT_EQ(cmd_DevAuth(tok_.device, 0, c.data(), c.size()), CMD_OK);
    EXPECT_EQ(last(), cat({hx("80 10 00 00 00 00 10"), expected}));
  }
}

}  // namespace
