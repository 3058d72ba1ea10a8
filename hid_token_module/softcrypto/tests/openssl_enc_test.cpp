// Each cipher against the openssl program on the same key, IV and data.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "softcrypto/aes.h"
#include "softcrypto/des.h"
#include "softcrypto/rc2.h"
#include "softcrypto/rc4.h"
#include "testsupport/process.h"
#include "testsupport/util.h"

namespace {

using namespace softcrypto;
using Bytes = std::vector<uint8_t>;

Bytes counting(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 13 + i / 7);
  return b;
}

Bytes opensslEnc(const std::string& cipher, const Bytes& key, const Bytes& iv, const Bytes& data,
                 bool decrypt) {
  std::vector<std::string> argv{
      OPENSSL_BIN, "enc", "-" + cipher, decrypt ? "-d" : "-e", "-nopad", "-K", testsupport::hexEncode(key)};
  if (!iv.empty()) argv.insert(argv.end(), {"-iv", testsupport::hexEncode(iv)});
  argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
  const auto result = testsupport::runCommand(argv, std::string(data.begin(), data.end()));
  EXPECT_EQ(result.exitCode, 0) << result.describe();
  return Bytes(result.out.begin(), result.out.end());
}

TEST(OpensslEnc, BlockCiphersInCbcBothWays) {
  const Bytes data = counting(1024, 0x17), iv = counting(16, 0x80);
  struct Case {
    const char* cipher;
    size_t keyLength;
    std::function<bool(const Bytes& key, const Bytes& iv, Bytes& data, bool decrypt)> run;
  } cases[] = {
      {"aes-128-cbc", 16,
       [](const Bytes& k, const Bytes& v, Bytes& d, bool dec) {
         AesContext c;
         c.setIv(v.data());
         return soft_aes_setkey(c, k.data(), 128) &&
                (dec ? soft_aes_cbc_decrypt : soft_aes_cbc_encrypt)(c, d.data(), d.data(), d.size());
       }},
      {"aes-192-cbc", 24,
       [](const Bytes& k, const Bytes& v, Bytes& d, bool dec) {
         AesContext c;
         c.setIv(v.data());
         return soft_aes_setkey(c, k.data(), 192) &&
                (dec ? soft_aes_cbc_decrypt : soft_aes_cbc_encrypt)(c, d.data(), d.data(), d.size());
       }},
      {"aes-256-cbc", 32,
       [](const Bytes& k, const Bytes& v, Bytes& d, bool dec) {
         AesContext c;
         c.setIv(v.data());
         return soft_aes_setkey(c, k.data(), 256) &&
                (dec ? soft_aes_cbc_decrypt : soft_aes_cbc_encrypt)(c, d.data(), d.data(), d.size());
       }},
      {"des-cbc", 8,
       [](const Bytes& k, const Bytes& v, Bytes& d, bool dec) {
         DesContext c;
         c.setIv(v.data());
         return soft_des_setkey(c, k.data()) &&
                (dec ? soft_des_cbc_decrypt : soft_des_cbc_encrypt)(c, d.data(), d.data(), d.size());
       }},
      {"des-ede3-cbc", 24,
       [](const Bytes& k, const Bytes& v, Bytes& d, bool dec) {
         Des3Context c;
         c.setIv(v.data());
         return soft_des3_setkey(c, k.data(), 24) &&
                (dec ? soft_des3_cbc_decrypt : soft_des3_cbc_encrypt)(c, d.data(), d.data(), d.size());
       }},
      {"des-ede-cbc", 16,
       [](const Bytes& k, const Bytes& v, Bytes& d, bool dec) {
         Des3Context c;
         c.setIv(v.data());
         return soft_des3_setkey(c, k.data(), 16) &&
                (dec ? soft_des3_cbc_decrypt : soft_des3_cbc_encrypt)(c, d.data(), d.data(), d.size());
       }},
      {"rc2-cbc", 16,
       [](const Bytes& k, const Bytes& v, Bytes& d, bool dec) {
         Rc2Key c;
         Bytes chain = v;
         return soft_rc2_set_key(c, k.size(), k.data(), 128) &&
                soft_rc2_cbc_crypt(d.data(), d.data(), d.size(), c, chain.data(), dec ? 0 : 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cipher);
    const Bytes key = counting(c.keyLength, 0x31);
    const Bytes blockIv(iv.begin(), iv.begin() + (std::string(c.cipher).rfind("aes", 0) == 0 ? 16 : 8));
    Bytes mine = data;
    ASSERT_TRUE(c.run(key, blockIv, mine, false));
    EXPECT_EQ(mine, opensslEnc(c.cipher, key, blockIv, data, false));
    Bytes back = mine;
    ASSERT_TRUE(c.run(key, blockIv, back, true));
    EXPECT_EQ(back, data);
  }
}

TEST(OpensslEnc, AesEcbAndRc4) {
  const Bytes data = counting(4096, 0x05), key = counting(32, 0x90);
  AesContext aes;
  ASSERT_TRUE(soft_aes_setkey(aes, key.data(), 256));
  Bytes mine = data;
  for (size_t i = 0; i < mine.size(); i += 16)
    ASSERT_TRUE(soft_aes_encrypt_block(aes, mine.data() + i, mine.data() + i));
  EXPECT_EQ(mine, opensslEnc("aes-256-ecb", key, {}, data, false));

  const Bytes rc4Key(key.begin(), key.begin() + 16);  // the openssl program's RC4 key length
  Rc4State rc4;
  ASSERT_TRUE(soft_rc4_set_key(rc4, rc4Key.size(), rc4Key.data()));
  mine = data;
  ASSERT_TRUE(soft_rc4_crypt(rc4, 1000, mine.data(), mine.data()));
  ASSERT_TRUE(soft_rc4_crypt(rc4, mine.size() - 1000, mine.data() + 1000, mine.data() + 1000));
  EXPECT_EQ(mine, opensslEnc("rc4", rc4Key, {}, data, false));
}

}  // namespace
