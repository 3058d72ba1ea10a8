// Session keys and their ciphers: what the token encrypts equals `openssl enc`, and it decrypts it back.
#include "card_fixture.h"

namespace {

using namespace cardtest;

// Each test gets a new application and works in its session key container, whose id SetUp fetches
// by name. The helpers build the cipher commands, all of which start with the application and
// container ids.
class Ciphers : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    app_ = makeApp();
    Reply r = send(apdu(0x80, 0x42, 0, 0, cat(be16(app_), bytesOf(hidsim::kSessionKeyContainer)), 2));
    ASSERT_EQ(r.sw, 0x9000);
    // The token returns the id with its high byte first.
    container_ = static_cast<uint16_t>(r.data[0] << 8 | r.data[1]);
  }
  Bytes ids() { return cat(be16(app_), be16(container_)); }
  Reply setKey(uint32_t algorithm, Bytes key) {
    // The command's key field is 32 bytes long for every algorithm, so shorter keys are filled up.
    key.resize(32, 0);
    return send(apdu(0xC0, 0x12, 0, 0, cat(cat(ids(), be32(algorithm)), key), 0));
  }
  uint16_t init(bool encrypt, uint16_t key, const Bytes& iv, uint32_t padding) {
    // The IV is preceded by its length, so an empty one is sent as length 0 with nothing behind
    // it.
    return sw(apdu(
        0x80, encrypt ? 0xA4 : 0xAC, 0, 0,
        cat(cat(cat(cat(cat(ids(), be16(key)), be16(static_cast<unsigned>(iv.size()))), iv), be32(padding)),
            be32(0))));
  }
  Reply step(uint8_t ins, uint16_t key, const Bytes& data) {
    return send(apdu(0x80, ins, 0, 0, cat(cat(ids(), be16(key)), data), 0));
  }
  // Init, one Update of the whole blocks of the first `split` bytes, then Final with the rest.
  Bytes run(bool encrypt, uint16_t key, const Bytes& iv, bool padding, const Bytes& data, size_t split) {
    // EXPECT and not ASSERT, because a fatal assertion cannot stand in a function that returns a
    // value.
    EXPECT_EQ(init(encrypt, key, iv, padding ? 1 : 0), 0x9000);
    Reply a = step(encrypt ? 0xA8 : 0xB0, key, Bytes(data.begin(), data.begin() + static_cast<long>(split)));
    Reply b = step(encrypt ? 0xAA : 0xB2, key, Bytes(data.begin() + static_cast<long>(split), data.end()));
    EXPECT_EQ(a.sw, 0x9000);
    EXPECT_EQ(b.sw, 0x9000);
    return cat(a.data, b.data);
  }
  Bytes opensslEnc(const std::string& name, const Bytes& key, const Bytes& iv, bool padding,
                   const Bytes& data) {
    testsupport::TempDir dir("hidenc");
    testsupport::writeFile(dir.file("in"), std::string(data.begin(), data.end()));
    std::vector<std::string> args = {"openssl", "enc",          "-" + name, "-K",           hexOf(key),
                                     "-in",     dir.file("in"), "-out",     dir.file("out")};
    if (!iv.empty()) args.insert(args.end(), {"-iv", hexOf(iv)});
    if (!padding) args.push_back("-nopad");
    // OpenSSL 3 keeps single DES in its legacy provider. Naming a provider stops the default one
    // from loading by itself, so both are named.
    if (name.rfind("des-", 0) == 0 && name.find("ede") == std::string::npos)
      args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
    auto r = testsupport::runCommand(args);
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    return bytesOf(testsupport::readFile(dir.file("out")));
  }

  uint16_t app_ = 0, container_ = 0;
};

TEST_F(Ciphers, EveryAlgorithmEqualsOpensslAndDecryptsBack) {
  struct Algorithm {
    uint32_t id;
    const char* name;
    size_t key, block;
    bool cbc;
  } algorithms[] = {
      {0x401, "sm4-ecb", 16, 16, false},          {0x402, "sm4-cbc", 16, 16, true},
      {0x80000211, "des-ecb", 8, 8, false},       {0x80000212, "des-cbc", 8, 8, true},
      {0x80000221, "des-ede", 16, 8, false},      {0x80000222, "des-ede-cbc", 16, 8, true},
      {0x80000241, "des-ede3", 24, 8, false},     {0x80000242, "des-ede3-cbc", 24, 8, true},
      {0x80000111, "aes-128-ecb", 16, 16, false}, {0x80000112, "aes-128-cbc", 16, 16, true},
      {0x80000121, "aes-192-ecb", 24, 16, false}, {0x80000122, "aes-192-cbc", 24, 16, true},
      {0x80000141, "aes-256-ecb", 32, 16, false}, {0x80000142, "aes-256-cbc", 32, 16, true},
  };
  for (const auto& a : algorithms) {
    SCOPED_TRACE(a.name);
    // 100 bytes are no multiple of 8 or 16, so the padding has work to do: the result is 104 or
    // 112 bytes.
    Bytes key(a.key), iv(a.cbc ? a.block : 0), data(100);
    // The key bytes differ from part to part; with equal parts, triple DES would shrink to single
    // DES and the comparison would prove less.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x31 * i + a.key);
    for (size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<uint8_t>(0x17 * i + 3);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5);
    // The key field holds more than the algorithm's key: the rest is not the key.
    Bytes field = cat(key, Bytes(32 - key.size(), 0xEE));
    Reply k = send(apdu(0xC0, 0x12, 0, 0, cat(cat(ids(), be32(a.id)), field), 0));
    ASSERT_EQ(k.sw, 0x9000);
    const uint16_t id = static_cast<uint16_t>(k.data[0] << 8 | k.data[1]);

    const Bytes padded = opensslEnc(a.name, key, iv, true, data);
    // 64 is a multiple of both block sizes, so Update gets whole blocks and Final the odd 36
    // bytes.
    EXPECT_EQ(run(true, id, iv, true, data, 64), padded);
    // Decryption keeps nothing back: every block of an Update comes out, Final removes the padding.
    EXPECT_EQ(run(false, id, iv, true, padded, padded.size() - a.block), data);
    // 96 bytes are whole blocks for both sizes, as is needed without padding.
    const Bytes whole(data.begin(), data.begin() + 96);
    const Bytes plain = opensslEnc(a.name, key, iv, false, whole);
    EXPECT_EQ(run(true, id, iv, false, whole, 48), plain);
    // Update takes all the data here, so Final runs on no data at all and must still succeed.
    EXPECT_EQ(run(false, id, iv, false, plain, 96), whole);
    // Destroys the key. The loop creates fourteen, and the token holds only eight at a time.
    EXPECT_EQ(sw(apdu(0x80, 0xC4, 0, 0, cat(ids(), be16(id)))), 0x9000);
  }
}

TEST_F(Ciphers, EightKeysAtMostAndTheyEndWithThePower) {
  std::vector<uint16_t> keys;
  for (int i = 0; i < 8; ++i) {
    Reply r = setKey(0x80000111, Bytes(16, static_cast<uint8_t>(i)));
    ASSERT_EQ(r.sw, 0x9000);
    keys.push_back(static_cast<uint16_t>(r.data[0] << 8 | r.data[1]));
  }
  EXPECT_EQ(keys, (std::vector<uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The ninth key is refused while eight are held.
  EXPECT_EQ(setKey(0x80000111, Bytes(16, 9)).sw, 0x6A84);
  EXPECT_EQ(sw(apdu(0x80, 0xC4, 0, 0, cat(ids(), be16(8)))), 0x9000);
  // Destroying the same key again fails, which shows that the first call really removed it.
  EXPECT_EQ(sw(apdu(0x80, 0xC4, 0, 0, cat(ids(), be16(8)))), 0x6A8C);
  // The freed id 8 is given out again.
  EXPECT_EQ(setKey(0x80000111, Bytes(16, 9)).data, be16(8));
  // A key belongs to its container.
  EXPECT_EQ(sw(apdu(0x80, 0xC4, 0, 0, cat(cat(be16(app_), be16(0x99)), be16(1)))), 0x6A8C);

  // Stands for the loss of power: key 1, held until now, is unknown afterwards and numbering
  // starts again at 1. The application and container remain, as the last setKey shows.
  fw_->unplugged();
  EXPECT_EQ(init(true, 1, {}, 0), 0x6A8C);
  EXPECT_EQ(setKey(0x80000111, Bytes(16, 1)).data, be16(1));
}

TEST_F(Ciphers, RefusalsOfKeysAndSteps) {
  EXPECT_EQ(setKey(0x101, Bytes(16, 1)).sw, 0x6A80);   // SM1: not on this token
  EXPECT_EQ(setKey(0x4001, Bytes(16, 1)).sw, 0x6A80);  // the caller's ids travel mapped
  const Bytes r = setKey(0x80000112, Bytes(16, 1)).data;
  const uint16_t key = static_cast<uint16_t>(r[0] << 8 | r[1]);
  EXPECT_EQ(step(0xA8, key, Bytes(16, 0)).sw, 0x6985);  // no Init yet
  EXPECT_EQ(init(true, key, Bytes(8, 0), 0), 0x6A80);   // CBC with an IV of the wrong size
  EXPECT_EQ(init(true, key, Bytes(16, 0), 2), 0x6A80);  // padding type 2
  // The two refused Inits above did no lasting harm to the key: a valid one still works.
  ASSERT_EQ(init(true, key, Bytes(16, 0), 0), 0x9000);
  EXPECT_EQ(step(0xB0, key, Bytes(16, 0)).sw, 0x6985);  // encrypting, not decrypting
  // A refused Update leaves the operation running; otherwise the Final below would answer 0x6985
  // and not 0x6700.
  EXPECT_EQ(step(0xA8, key, Bytes(15, 0)).sw, 0x6700);  // not whole blocks
  EXPECT_EQ(step(0xAA, key, Bytes(15, 0)).sw, 0x6700);  // nor at the end without padding
  EXPECT_EQ(step(0xAA, key, Bytes(16, 0)).sw, 0x6985);  // the failed Final ended the operation

  // The same key can start a new operation, now in the other direction, after the failed one.
  ASSERT_EQ(init(false, key, Bytes(16, 0), 1), 0x9000);
  // Sixteen zero bytes were never encrypted with padding, and under this key they decrypt to a
  // block that does not end in a valid one.
  EXPECT_EQ(step(0xB2, key, Bytes(16, 0)).sw, 0x6984);  // no valid padding inside
}

}  // namespace
