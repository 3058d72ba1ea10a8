// Published test vectors of each cipher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "softcrypto/aes.h"
#include "softcrypto/des.h"
#include "softcrypto/rc2.h"
#include "softcrypto/rc4.h"
#include "testsupport/util.h"

namespace {

using namespace softcrypto;
using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& h) {
  const std::string raw = testsupport::hexDecode(h);
  return Bytes(raw.begin(), raw.end());
}

// Takes the characters without a terminating zero, so "Key" gives 3 bytes.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Vectors, AesFips197) {
  const Bytes plain = hex("00112233445566778899aabbccddeeff");
  struct Case {
    const char* key;
    const char* cipher;
    int rounds;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089",
       14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Bytes key = hex(c.key);
    AesContext ctx;
    // The bit count follows from the hex: 32 digits are 16 bytes, so 128 bits and 10 rounds; 48
    // and 64 digits give 192 and 256 bits with 12 and 14 rounds.
    ASSERT_TRUE(soft_aes_setkey(ctx, key.data(), static_cast<unsigned>(key.size() * 8)));
    EXPECT_EQ(ctx.rounds, c.rounds);
    Bytes block = plain;
    ASSERT_TRUE(soft_aes_encrypt_block(ctx, block.data(), block.data()));
    EXPECT_EQ(block, hex(c.cipher));
    // One key set-up serves both directions, and input and output are the same buffer.
    ASSERT_TRUE(soft_aes_decrypt_block(ctx, block.data(), block.data()));
    EXPECT_EQ(block, plain);
  }
}

TEST(Vectors, DesAndTripleDes) {
  // Single DES: the classic worked example, and the modes standard's "Now is the time for all " in CBC.
  DesContext des;
  Bytes block = hex("0123456789abcdef");
  // The temporary key vector lives until the end of the full expression, so its pointer stays
  // valid during the call.
  ASSERT_TRUE(soft_des_setkey(des, hex("133457799bbcdff1").data()));
  ASSERT_TRUE(soft_des_crypt_block(des, Direction::Encrypt, block.data(), block.data()));
  EXPECT_EQ(block, hex("85e813540f0ab405"));
  ASSERT_TRUE(soft_des_crypt_block(des, Direction::Decrypt, block.data(), block.data()));
  EXPECT_EQ(block, hex("0123456789abcdef"));

  // Keys the context already used above: the new key must fully replace the old one, and the IV
  // goes in after it.
  ASSERT_TRUE(soft_des_setkey(des, hex("0123456789abcdef").data()));
  des.setIv(hex("1234567890abcdef").data());
  // The trailing blank counts: 24 characters make three whole DES blocks, 23 would not.
  Bytes data = text("Now is the time for all ");
  ASSERT_TRUE(soft_des_cbc_encrypt(des, data.data(), data.data(), data.size()));
  EXPECT_EQ(data, hex("e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"));

  // Triple DES, three keys, ECB: the block cipher standard's example.
  Des3Context des3;
  ASSERT_TRUE(soft_des3_set3key(des3, hex("0123456789abcdef23456789abcdef01456789abcdef0123").data()));
  // The odd spelling belongs to the vector; correcting it would change the ciphertext. Its 24
  // bytes go through as three independent blocks, which is ECB.
  data = text("The qufck brown fox jump");
  for (size_t i = 0; i < data.size(); i += 8)
    ASSERT_TRUE(soft_des3_crypt_block(des3, Direction::Encrypt, data.data() + i, data.data() + i));
  EXPECT_EQ(data, hex("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"));
  for (size_t i = 0; i < data.size(); i += 8)
    ASSERT_TRUE(soft_des3_crypt_block(des3, Direction::Decrypt, data.data() + i, data.data() + i));
  EXPECT_EQ(data, text("The qufck brown fox jump"));
}

// Key length and effective bits vary separately: keys run from 1 to 33 bytes, and the same 16-byte
// key gives different ciphertext at 64 and 128 bits. 63 and 129 are no multiples of 8, so counts
// that end inside a byte are covered.
TEST(Vectors, Rc2WithEffectiveKeyBits) {
  struct Case {
    const char* key;
    int effectiveBits;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
      {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
      {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
      {"88", 64, "0000000000000000", "61a8a244adacccf0"},
      {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
      {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
      {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
      {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129, "0000000000000000",
       "5b78d3a43dfff1f1"},
  };
  for (const auto& c : cases) {
    // The trace needs the bit count as well because one key occurs twice.
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.effectiveBits));
    const Bytes key = hex(c.key);
    Rc2Key rc2;
    ASSERT_TRUE(soft_rc2_set_key(rc2, key.size(), key.data(), c.effectiveBits));
    Bytes block(8);
    ASSERT_TRUE(soft_rc2_ecb_crypt(hex(c.plain).data(), block.data(), rc2, 1));
    EXPECT_EQ(block, hex(c.cipher));
    ASSERT_TRUE(soft_rc2_ecb_crypt(block.data(), block.data(), rc2, 0));
    EXPECT_EQ(block, hex(c.plain));
  }
}

// Keys of 3, 4 and 6 bytes depend on newKeyedContext setting the length, as RC4 contexts start at
// 16. Ciphertext is as long as plaintext: the 9 letters of "Plaintext" give 18 hex digits.
TEST(Vectors, Rc4CommonVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Bytes key = text(c.key);
    // A state is made per case because the keystream position moves on with the data.
    Rc4State rc4;
    ASSERT_TRUE(soft_rc4_set_key(rc4, key.size(), key.data()));
    Bytes data = text(c.plain);
    ASSERT_TRUE(soft_rc4_crypt(rc4, data.size(), data.data(), data.data()));
    EXPECT_EQ(data, hex(c.cipher));
  }
}

}  // namespace
