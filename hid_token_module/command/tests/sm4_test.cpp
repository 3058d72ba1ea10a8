// SM4 against the standard's example and against OpenSSL's SM4 on random keys and blocks.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "hidcmd/sm4.h"
#include "testsupport/util.h"

namespace {

using hidcmd::sm4_ecb_crypt;
using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& h) {
  std::string raw = testsupport::hexDecode(h);
  return Bytes(raw.begin(), raw.end());
}

Bytes openssl_ecb(const Bytes& key, const Bytes& in, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Room for one block beyond the input, the most EVP_CipherUpdate may write; the resize below
  // trims to what was written.
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
  // With padding left on, encrypting would append a whole extra block and decrypting would reject
  // plain data, so neither result could match the unpadded in-place function.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST(Sm4, StandardExampleBothWays) {
  const Bytes key = hex("0123456789abcdeffedcba9876543210");
  // The example encrypts the key itself, so one constant serves as key, plaintext and expected
  // decryption.
  Bytes block = key;
  sm4_ecb_crypt(key.data(), block.data(), 16, 1);
  EXPECT_EQ(block, hex("681edf34d206965e86b3e94f536e4246"));
  sm4_ecb_crypt(key.data(), block.data(), 16, 0);
  EXPECT_EQ(block, key);
}

TEST(Sm4, EqualsOpenSslOnRandomKeysAndData) {
  for (int i = 0; i < 50; ++i) {
    // Data lengths cycle through 16, 32, 48, 64 and 80 bytes as i % 5 goes from 0 to 4.
    Bytes key(16), data(16 * (1 + i % 5));
    RAND_bytes(key.data(), 16);
    RAND_bytes(data.data(), static_cast<int>(data.size()));
    Bytes mine = data;
    sm4_ecb_crypt(key.data(), mine.data(), static_cast<long>(mine.size()), 1);
    ASSERT_EQ(mine, openssl_ecb(key, data, true)) << i;
    sm4_ecb_crypt(key.data(), mine.data(), static_cast<long>(mine.size()), 0);
    ASSERT_EQ(mine, data) << i;
  }
}

TEST(Sm4, BlockFunctionWorksInPlaceWithReversedKeysDecrypting) {
  const Bytes key = hex("0123456789abcdeffedcba9876543210");
  uint32_t rk[hidcmd::kSm4Rounds];
  hidcmd::sm4_setkey(rk, key.data());
  Bytes block = key;
  hidcmd::sm4_crypt_block(rk, block.data(), block.data());
  EXPECT_EQ(block, hex("681edf34d206965e86b3e94f536e4246"));
  // SM4 decrypts with the same rounds as it encrypts, taking the round keys last to first.
  std::reverse(rk, rk + hidcmd::kSm4Rounds);
  hidcmd::sm4_crypt_block(rk, block.data(), block.data());
  EXPECT_EQ(block, key);
}

TEST(Sm4, EcbCoversWholeBlocksOfTheLengthAndAnyOtherModeDecrypts) {
  const Bytes key = hex("00112233445566778899aabbccddeeff");
  Bytes plain(48);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
  const Bytes cipher = openssl_ecb(key, plain, true);
  // A positive length is rounded up to whole blocks: 20 changes 32 bytes and 1 changes 16. Zero
  // and negative lengths change nothing.
  struct Case {
    long length;
    size_t changed;  // bytes from the start that are encrypted
  } cases[] = {{20, 32}, {16, 16}, {1, 16}, {0, 0}, {-5, 0}};
  for (const auto& c : cases) {
    Bytes b = plain;
    sm4_ecb_crypt(key.data(), b.data(), c.length, 1);
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + c.changed, cipher.begin())) << c.length;
    // The rest must still be plaintext, which catches a block too many.
    EXPECT_TRUE(std::equal(b.begin() + c.changed, b.end(), plain.begin() + c.changed)) << c.length;
  }
  // Only mode 1 is used for encrypting here; 0, 2 and -1 must all decrypt.
  for (int mode : {0, 2, -1}) {
    Bytes b = cipher;
    sm4_ecb_crypt(key.data(), b.data(), 48, mode);
    EXPECT_EQ(b, plain) << mode;
  }
}

}  // namespace
