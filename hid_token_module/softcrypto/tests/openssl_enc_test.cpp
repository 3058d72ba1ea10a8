// Each cipher against the openssl program on the same key, IV and data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "softcrypto/aes.h"
#include "softcrypto/des.h"
#include "softcrypto/rc2.h"
#include "softcrypto/rc4.h"
#include "cbc_ciphers.h"
#include "testsupport/process.h"
#include "testsupport/util.h"

namespace {

using namespace softcrypto;
using Bytes = std::vector<uint8_t>;

Bytes counting(size_t n, uint8_t start) {
  Bytes b(n);
  // The i / 7 term breaks the 256-byte cycle of 13 * i: byte 256 is start + 36, not start again,
  // so a repeated or swapped stretch of data is noticed.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 13 + i / 7);
  return b;
}

// Returns what the program writes for binary data on its standard input. A non-zero exit is
// recorded as a test failure, but the output is still returned.
Bytes opensslEnc(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                 bool decrypt) {
  // With -nopad the output is as long as the input, which must then be whole blocks for a block
  // cipher. An empty iv leaves out -iv, as ECB and RC4 take none.
  std::vector<std::string> argv{
      OPENSSL_BIN, "enc", "-" + cipher, decrypt ? "-d" : "-e", "-nopad", "-K", testsupport::hexEncode(key)};
  if (!iv.empty()) argv.insert(argv.end(), {"-iv", testsupport::hexEncode(iv)});
  // Both are named because asking for legacy alone would leave out the default provider, which has
  // AES.
  argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
  const auto result = testsupport::runCommand(argv, std::string(data.begin(), data.end()));
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  return Bytes(result.out.begin(), result.out.end());
}

TEST(OpensslEnc, BlockCiphersInCbcBothWays) {
  const Bytes data = counting(1024, 0x17), iv = counting(16, 0x80);
  for (const auto& c : softcrypto_test::cbcCiphers()) {
    SCOPED_TRACE(c.name);
    const Bytes key = counting(c.keyLength, 0x31), blockIv(iv.begin(), iv.begin() + c.block);
    auto cipher = c.keyed(key);
    ASSERT_TRUE(cipher);
    cipher->setIv(blockIv.data());
    Bytes mine = data;
    ASSERT_TRUE(c.encrypt(*cipher, mine.data(), mine.data(), mine.size()));
    EXPECT_EQ(mine, opensslEnc(c.name, key, blockIv, data, false));
    // Encryption moved the chaining value to the last ciphertext block, so the IV is set again
    // before decrypting.
    cipher->setIv(blockIv.data());
    ASSERT_TRUE(c.decrypt(*cipher, mine.data(), mine.data(), mine.size()));
    EXPECT_EQ(mine, data);
  }

  // RC2 keeps its chaining value with the caller.
  const Bytes key = counting(16, 0x31);
  const Bytes blockIv(iv.begin(), iv.begin() + 8);
  Rc2Key rc2;
  ASSERT_TRUE(soft_rc2_set_key(rc2, key.size(), key.data(), 128));
  Bytes mine = data, chain = blockIv;
  ASSERT_TRUE(soft_rc2_cbc_crypt(mine.data(), mine.data(), mine.size(), rc2, chain.data(), 1));
  EXPECT_EQ(mine, opensslEnc("rc2-cbc", key, blockIv, data, false));
  chain = blockIv;
  ASSERT_TRUE(soft_rc2_cbc_crypt(mine.data(), mine.data(), mine.size(), rc2, chain.data(), 0));
  EXPECT_EQ(mine, data);
}

TEST(OpensslEnc, AesEcbAndRc4) {
  const Bytes data = counting(4096, 0x05), key = counting(32, 0x90);
  AesContext aes;
  ASSERT_TRUE(soft_aes_setkey(aes, key.data(), 256));
  Bytes mine = data;
  // 256 separate block calls have to equal one ECB run of the program.
  for (size_t i = 0; i < mine.size(); i += 16)
    ASSERT_TRUE(soft_aes_encrypt_block(aes, mine.data() + i, mine.data() + i));
  EXPECT_EQ(mine, opensslEnc("aes-256-ecb", key, {}, data, false));

  const Bytes rc4Key(key.begin(), key.begin() + 16);  // the openssl program's RC4 key length
  Rc4State rc4;
  ASSERT_TRUE(soft_rc4_set_key(rc4, rc4Key.size(), rc4Key.data()));
  mine = data;
  // 1000 and then 3096 bytes must match the program's single run, and 1000 is no multiple of 16.
  ASSERT_TRUE(soft_rc4_crypt(rc4, 1000, mine.data(), mine.data()));
  ASSERT_TRUE(soft_rc4_crypt(rc4, mine.size() - 1000, mine.data() + 1000, mine.data() + 1000));
  EXPECT_EQ(mine, opensslEnc("rc4", rc4Key, {}, data, false));
}

}  // namespace
