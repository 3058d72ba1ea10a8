// Key containers, chained certificate and key import, RSA generation, signing and decryption, with
// openssl on the other side of every signature and ciphertext.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <cstdio>
#include <fstream>

#include "card_fixture.h"

namespace {

using namespace cardtest;

class Keys : public CardTest {
 protected:
  void SetUp() override {
    hidsim::FirmwareConfig config;
    config.bufferSize = 1000 + 32;  // pieces of 1000 bytes
    reset(config);
    app_ = makeApp();
  }
  Bytes ids(uint16_t container) { return cat(be16(app_), be16(container)); }
  uint16_t userContainer(const std::string& name = "cont_1") {
    EXPECT_EQ(verify(app_, 1, kUserPin), 0x9000);
    return createContainer(app_, name);
  }
  Reply info(const std::string& name) {
    return send(apdu(0x80, 0x4A, 0, 0, cat(be16(app_), bytesOf(name)), 11));
  }
  // openssl, with the test's folder for files; the output on success.
  std::string openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    auto r = testsupport::runCommand(args);
    EXPECT_EQ(r.exitCode, 0) << r.describe();
    return r.out;
  }
  std::string file(const std::string& name, const Bytes& content) {
    std::string path = dir_.file(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return path;
  }
  Bytes readBack(const std::string& name) { return bytesOf(testsupport::readFile(dir_.file(name))); }
  // A PEM public key file of a modulus and exponent as the token gives them.
  std::string publicKeyFile(const Bytes& n, const Bytes& e) {
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(ctx);
    EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
    const std::string path = dir_.file("pub" + std::to_string(++files_) + ".pem");
    FILE* f = std::fopen(path.c_str(), "w");
    EXPECT_TRUE(key && f && PEM_write_PUBKEY(f, key));
    if (f) std::fclose(f);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(bn);
    BN_free(be);
    return path;
  }
  // Sends a payload as a chain: the first command with its header, then pieces of 1000 bytes, every
  // one but the last with the chaining bit. The statuses in order.
  std::vector<uint16_t> chain(uint8_t cla, uint8_t ins, uint8_t p1, const Bytes& header,
                              const Bytes& payload) {
    std::vector<uint16_t> out{sw(apdu(cla | 0x10, ins, p1, 0, header))};
    for (size_t at = 0; at < payload.size(); at += 1000) {
      const size_t n = std::min<size_t>(1000, payload.size() - at);
      const bool last = at + n == payload.size();
      out.push_back(sw(
          apdu(last ? cla : cla | 0x10, ins, p1, 0,
               Bytes(payload.begin() + static_cast<long>(at), payload.begin() + static_cast<long>(at + n)))));
    }
    return out;
  }

  testsupport::TempDir dir_{"hidkeys"};
  int files_ = 0;
  uint16_t app_ = 0;
};

TEST_F(Keys, ContainersAreMadeByTheUserAndListedWithoutTheSessionKeyContainer) {
  EXPECT_EQ(sw(apdu(0x80, 0x40, 0, 0, cat(be16(app_), bytesOf("c1")), 2)), 0x6982);
  const uint16_t c1 = userContainer("c1");
  const uint16_t c2 = createContainer(app_, "second-container");
  EXPECT_NE(c1, c2);
  const Bytes enumContainers = apdu(0x80, 0x46, 0, 0, be16(app_));
  EXPECT_EQ(readAll(enumContainers), bytesOf(std::string("c1\0second-container\0\0", 21)));

  Reply open = send(apdu(0x80, 0x42, 0, 0, cat(be16(app_), bytesOf("second-container")), 2));
  EXPECT_EQ(open.data, be16(c2));
  Reply hidden = send(apdu(0x80, 0x42, 0, 0, cat(be16(app_), bytesOf(hidsim::kSessionKeyContainer)), 2));
  EXPECT_EQ(hidden.sw, 0x9000);
  EXPECT_EQ(info("c1").data, Bytes(11, 0));  // empty: no type, no keys, no certificates

  // Extended information: zeros at first, written and read back at an offset.
  Reply ext = send(apdu(0xC0, 0x72, 0, 0, ids(c1), 264));
  EXPECT_EQ(ext.data, Bytes(264, 0));
  EXPECT_EQ(sw(apdu(0xC0, 0x70, 0, 4, cat(ids(c1), bytesOf("TNOC")))), 0x9000);
  EXPECT_EQ(send(apdu(0xC0, 0x72, 0, 2, ids(c1), 8)).data,
            cat(Bytes(2, 0), cat(bytesOf("TNOC"), Bytes(2, 0))));

  struct Case {
    const char* what;
    uint16_t got, want;
  } cases[] = {
      {"existing name", sw(apdu(0x80, 0x40, 0, 0, cat(be16(app_), bytesOf("c1")), 2)), 0x6A89},
      {"the session-key container's name",
       sw(apdu(0x80, 0x40, 0, 0, cat(be16(app_), bytesOf(hidsim::kSessionKeyContainer)), 2)), 0x6A89},
      {"name of 65 bytes", sw(apdu(0x80, 0x40, 0, 0, cat(be16(app_), Bytes(65, 'n')), 2)), 0x6A80},
      {"opening an unknown one", sw(apdu(0x80, 0x42, 0, 0, cat(be16(app_), bytesOf("nope")), 2)), 0x6A91},
      {"extended information past its end", sw(apdu(0xC0, 0x70, 0x01, 0xFF, cat(ids(c1), Bytes(2, 1)))),
       0x6A84},
      {"deleting the session-key container",
       sw(apdu(0x80, 0x48, 0, 0, cat(be16(app_), bytesOf(hidsim::kSessionKeyContainer)))), 0x6A80},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  EXPECT_EQ(sw(apdu(0x80, 0x44, 0, 0, ids(c1))), 0x9000);
  EXPECT_EQ(sw(apdu(0x80, 0x48, 0, 0, cat(be16(app_), bytesOf("c1")))), 0x9000);
  EXPECT_EQ(readAll(enumContainers), bytesOf(std::string("second-container\0\0", 18)));
  EXPECT_EQ(sw(apdu(0x80, 0x44, 0, 0, ids(c1))), 0x6A91);
}

TEST_F(Keys, ChainedCertificateImportAndExportInPieces) {
  const uint16_t c = userContainer();
  Bytes cert(2500);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 7);
  const Bytes header = cat(cat(ids(c), {1}), be32(2500));
  EXPECT_EQ(chain(0x80, 0x4C, 0, header, cert),
            (std::vector<uint16_t>(4, 0x9000)));  // header, 1000, 1000, 500
  EXPECT_EQ(info("cont_1").data, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}));

  // From the cursor at 0: the length, then the certificate; 6A9E while more follows.
  ASSERT_EQ(sw(apdu(0xC0, 0x52, 0, 0)), 0x9000);
  std::vector<size_t> pieces;
  Bytes all = readAll(apdu(0x80, 0x4E, 1, 0, ids(c), 0), &pieces);
  EXPECT_EQ(pieces, (std::vector<size_t>{1000, 1000, 504}));
  EXPECT_EQ(all, cat(be32(2500), cert));
  EXPECT_EQ(sw(apdu(0x80, 0x4E, 0, 0, ids(c), 0)), 0x6A96);  // none for the exchange key

  // A chain whose pieces do not add up, or that another command breaks, stores nothing.
  EXPECT_EQ(chain(0x80, 0x4C, 0, cat(cat(ids(c), {0}), be32(1500)), Bytes(1400, 1)).back(), 0x6700);
  EXPECT_EQ(sw(apdu(0x90, 0x4C, 0, 0, cat(cat(ids(c), {0}), be32(10)))), 0x9000);
  send(apdu(0x80, 0x04, 0, 0, {}, 0));
  EXPECT_EQ(sw(apdu(0x80, 0x4C, 0, 0, Bytes(10, 1))), 0x6700);
  EXPECT_EQ(sw(apdu(0x80, 0x4E, 0, 0, ids(c), 0)), 0x6A96);

  EXPECT_EQ(sw(apdu(0xC0, 0x24, 1, 0, ids(c))), 0x9000);
  EXPECT_EQ(sw(apdu(0xC0, 0x24, 1, 0, ids(c))), 0x6A96);
  EXPECT_EQ(sw(apdu(0x90, 0x4C, 0, 0, cat(cat(ids(c), {2}), be32(10)))), 0x6A86);  // key spec 2
}

TEST_F(Keys, GeneratedKeysSignForOpensslAndDecryptWhatItEncrypts) {
  const uint16_t c = userContainer();
  EXPECT_EQ(send(apdu(0xC0, 0x26, 1, 0, cat(ids(c), be16(1536)), 0)).sw, 0x6A80);
  Reply gen = send(apdu(0xC0, 0x26, 1, 0, cat(ids(c), be16(2048)), 0));
  ASSERT_EQ(gen.sw, 0x9000);
  ASSERT_EQ(gen.data.size(), 260u);
  const Bytes n(gen.data.begin(), gen.data.begin() + 256), e(gen.data.begin() + 256, gen.data.end());
  EXPECT_EQ(e, unhex("00010001"));
  EXPECT_EQ(send(apdu(0x80, 0x88, 1, 0, ids(c), 0)).data, cat(be32(2048), gen.data));
  EXPECT_EQ(sw(apdu(0x80, 0x88, 0, 0, ids(c), 0)), 0x6A8C);
  EXPECT_EQ(info("cont_1").data, cat(cat(Bytes{1}, be32(2048)), Bytes{0, 0, 0, 0, 0, 0}));
  const std::string pub = publicKeyFile(n, e);

  const Bytes message = bytesOf("data signed on the token");
  const std::string msgFile = file("message", message);
  struct Hash {
    uint8_t code;
    const char* name;
  } hashes[] = {{0x81, "md5"}, {0x02, "sha1"}, {0x03, "sha256"}, {0x82, "sha384"}, {0x83, "sha512"}};
  Bytes sha256Signature;
  for (const auto& h : hashes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(message.data(), message.size(), md, &len, EVP_get_digestbyname(h.name), nullptr);
    Reply sig = send(apdu(0xC0, 0x1C, 1, h.code, cat(ids(c), Bytes(md, md + len)), 0));
    ASSERT_EQ(sig.sw, 0x9000) << h.name;
    EXPECT_EQ(sig.data.size(), 256u);
    const std::string out = openssl(
        {"dgst", std::string("-") + h.name, "-verify", pub, "-signature", file("sig", sig.data), msgFile});
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << h.name << ": " << out;
    if (h.code == 0x03) sha256Signature = sig.data;
    // The token's own verification with the key given in the command.
    const Bytes block = cat(cat(be32(2048), n), e);
    const Bytes verify = cat(cat(cat(cat(block, be32(len)), Bytes(md, md + len)), be16(256)), sig.data);
    EXPECT_EQ(sw(apdu(0x80, 0x5E, 2, h.code, verify)), 0x9000) << h.name;
    Bytes bad = verify;
    bad.back() ^= 1;
    EXPECT_EQ(sw(apdu(0x80, 0x5E, 2, h.code, bad)), 0x6A98) << h.name;
  }
  // Hash code 80: the data is a DigestInfo already; the same signature as SHA-256's.
  unsigned char md[32];
  EVP_Digest(message.data(), message.size(), md, nullptr, EVP_sha256(), nullptr);
  const Bytes digestInfo = cat(unhex("3031300d060960864801650304020105000420"), Bytes(md, md + 32));
  EXPECT_EQ(send(apdu(0xC0, 0x1C, 1, 0x80, cat(ids(c), digestInfo), 0)).data, sha256Signature);
  EXPECT_EQ(sw(apdu(0xC0, 0x1C, 1, 0x04, cat(ids(c), Bytes(32, 1)), 0)), 0x6A86);  // 4 travels as 3
  EXPECT_EQ(sw(apdu(0xC0, 0x1C, 1, 0x03, cat(ids(c), Bytes(20, 1)), 0)), 0x6700);  // not a SHA-256 digest

  // The public-key operation opens the signature: 00 01 FF .. 00 DigestInfo.
  Reply opened =
      send(apdu(0x80, 0x60, 0, 0, cat(cat(cat(cat(be32(2048), n), e), be32(256)), sha256Signature), 0));
  ASSERT_EQ(opened.sw, 0x9000);
  EXPECT_EQ(Bytes(opened.data.begin(), opened.data.begin() + 2), unhex("0001"));
  EXPECT_EQ(Bytes(opened.data.end() - 51, opened.data.end()), digestInfo);
  // The raw private operation and the public one undo each other.
  Reply raw = send(apdu(0xC0, 0x16, 1, 0, cat(ids(c), opened.data), 0));
  EXPECT_EQ(raw.data, sha256Signature);

  // openssl encrypts; the token decrypts and takes the padding off.
  const Bytes secret = bytesOf("a session key wrapped for the token");
  openssl({"pkeyutl", "-encrypt", "-pubin", "-inkey", pub, "-in", file("secret", secret), "-out",
           dir_.file("ct")});
  Reply plain = send(apdu(0xC0, 0x1A, 1, 0, cat(ids(c), readBack("ct")), 0));
  EXPECT_EQ(plain.sw, 0x9000);
  EXPECT_EQ(plain.data, secret);
  EXPECT_EQ(sw(apdu(0xC0, 0x1A, 1, 0, cat(ids(c), Bytes(256, 0)), 0)), 0x6984);  // no type 2 block
  EXPECT_EQ(sw(apdu(0xC0, 0x1A, 1, 0, cat(ids(c), Bytes(255, 1)), 0)), 0x6700);

  // Key operations need the user's verification.
  EXPECT_EQ(sw(apdu(0x80, 0x1C, 0, 0, be16(app_))), 0x9000);
  EXPECT_EQ(sw(apdu(0xC0, 0x1C, 1, 0x03, cat(ids(c), Bytes(md, md + 32)), 0)), 0x6982);
  EXPECT_EQ(sw(apdu(0xC0, 0x22, 1, 0, ids(c))), 0x6982);
  ASSERT_EQ(verify(app_, 1, kUserPin), 0x9000);
  EXPECT_EQ(sw(apdu(0xC0, 0x22, 1, 0, ids(c))), 0x9000);
  EXPECT_EQ(sw(apdu(0xC0, 0x22, 1, 0, ids(c))), 0x6A8C);
}

// The 1164-byte private key blob: 0x10000, bits, n, e, d, p, q, dP, dQ, qInv right-aligned.
Bytes privateKeyBlob(EVP_PKEY* key) {
  Bytes blob = cat(le32(0x10000), le32(static_cast<uint32_t>(EVP_PKEY_get_bits(key))));
  blob.resize(1164, 0);
  struct {
    const char* name;
    size_t end, width;
  } fields[] = {{OSSL_PKEY_PARAM_RSA_N, 264, 256},          {OSSL_PKEY_PARAM_RSA_E, 268, 4},
                {OSSL_PKEY_PARAM_RSA_D, 524, 256},          {OSSL_PKEY_PARAM_RSA_FACTOR1, 652, 128},
                {OSSL_PKEY_PARAM_RSA_FACTOR2, 780, 128},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, 908, 128},
                {OSSL_PKEY_PARAM_RSA_EXPONENT2, 1036, 128}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 1164, 128}};
  for (const auto& f : fields) {
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(key, f.name, &b);
    BN_bn2binpad(b, blob.data() + f.end - f.width, static_cast<int>(f.width));
    BN_clear_free(b);
  }
  return blob;
}

TEST_F(Keys, ImportedKeyPairsSignAsTheirOriginal) {
  const uint16_t c = userContainer();
  const std::string keyFile = dir_.file("key.pem");
  openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", keyFile});
  FILE* f = std::fopen(keyFile.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(key, nullptr);
  const Bytes blob = privateKeyBlob(key);
  EVP_PKEY_free(key);

  // The first command carries the ids with CLA D0, the blob follows in 1000 and 164 bytes.
  EXPECT_EQ(chain(0xC0, 0x20, 0, ids(c), blob), (std::vector<uint16_t>(3, 0x9000)));
  EXPECT_EQ(info("cont_1").data, cat(cat(cat(Bytes{1}, be32(0)), be32(1024)), Bytes{0, 0}));

  const Bytes message = bytesOf("signed with an imported key");
  unsigned char md[20];
  EVP_Digest(message.data(), message.size(), md, nullptr, EVP_sha1(), nullptr);
  Reply sig = send(apdu(0xC0, 0x1C, 0, 0x02, cat(ids(c), Bytes(md, md + 20)), 0));
  ASSERT_EQ(sig.sw, 0x9000);
  const std::string out = openssl(
      {"dgst", "-sha1", "-prverify", keyFile, "-signature", file("sig", sig.data), file("message", message)});
  EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

  // A blob whose numbers do not belong together, or that is cut short, is refused.
  Bytes broken = blob;
  broken[600] ^= 0x40;  // a bit of p
  EXPECT_EQ(chain(0xC0, 0x20, 1, ids(c), broken).back(), 0x6A80);
  EXPECT_EQ(chain(0xC0, 0x20, 1, ids(c), Bytes(blob.begin(), blob.end() - 1)).back(), 0x6700);
  EXPECT_EQ(sw(apdu(0x80, 0x88, 1, 0, ids(c), 0)), 0x6A8C);
}

}  // namespace
