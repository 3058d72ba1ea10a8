/*
 * Runs key generation, import, signing and decryption through the card interface and judges the
 * results with OpenSSL. The card side speaks little-endian and OpenSSL big-endian, so the helpers
 * reverse bytes at the border and test bodies can mostly compare without caring. KeyTest starts
 * from an acquired and authenticated context on token 0, creates keys in numbered containers, and
 * owns the OpenSSL keys it hands out. Refusals are checked by exact status code, because what the
 * token cannot do and what the caller got wrong must stay distinguishable.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "card_fixture.h"
#include "testsupport/util.h"

namespace quill_test {
namespace {

using Bytes = std::vector<uint8_t>;

// A public key rebuilt from the minidriver's little-endian public-key blob.
EVP_PKEY* keyFromBlob(const uint8_t* blob, DWORD len) {
  // The exponent sits at offset 16 and the modulus runs from offset 20 to the end, so a 148-byte
  // blob yields 128 modulus bytes. len must therefore be at least 20.
  std::vector<uint8_t> mod(blob + 20, blob + len);
  std::reverse(mod.begin(), mod.end());
  uint32_t e = 0;
  // Copied as it lies, which gives the right number on a little-endian host.
  memcpy(&e, blob + 16, 4);
  BIGNUM* n = BN_bin2bn(mod.data(), static_cast<int>(mod.size()), nullptr);
  BIGNUM* eb = BN_new();
  BN_set_word(eb, e);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  // The builder keeps references to the numbers until OSSL_PARAM_BLD_to_param runs, so n and eb
  // may be freed only after that.
  OSSL_PARAM_BLD_push_BN(b, "n", n);
  OSSL_PARAM_BLD_push_BN(b, "e", eb);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  // If OpenSSL rejects the numbers, key stays null and that is what the caller receives.
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  BN_free(n);
  BN_free(eb);
  return key;
}

Bytes sha(const EVP_MD* md, const std::string& data) {
  Bytes out(EVP_MD_get_size(md));
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
  return out;
}

// OpenSSL's verdict on a big-endian signature; PSS when saltLength is not negative.
bool verifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& hash, const Bytes& sig, int saltLength = -1) {
  EVP_PKEY_CTX* v = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_verify_init(v);
  // A salt length of 0 is a real PSS choice, used by the SHA384 case below, so the PKCS #1 default
  // has to be a negative number.
  if (saltLength >= 0) {
    // The padding mode goes first: OpenSSL accepts the salt length and MGF1 digest only once a
    // mode that uses them is set.
    EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(v, saltLength);
    EVP_PKEY_CTX_set_rsa_mgf1_md(v, md);
  } else {
    EVP_PKEY_CTX_set_rsa_padding(v, RSA_PKCS1_PADDING);
  }
  // Naming the digest makes OpenSSL take the input as a finished hash and, for PKCS #1 v1.5,
  // expect it wrapped in a DigestInfo.
  EVP_PKEY_CTX_set_signature_md(v, md);
  // The call can also answer with a negative error code, so only 1 counts as valid and a malformed
  // signature simply becomes false.
  bool ok = EVP_PKEY_verify(v, sig.data(), sig.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(v);
  return ok;
}

// A block encrypted to the key, little-endian as the card layer hands it over; OAEP with md when given.
Bytes encryptTo(EVP_PKEY* key, const std::string& secret, const EVP_MD* oaep = nullptr,
                const std::string& label = "") {
  EVP_PKEY_CTX* e = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(e);
  if (oaep) {
    EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(e, oaep);
    EVP_PKEY_CTX_set_rsa_mgf1_md(e, oaep);
    if (!label.empty()) {
      // The set0 call takes ownership of the label and frees it later with the context. It needs a
      // heap copy of its own, not the caller's string.
      auto* l = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
      EVP_PKEY_CTX_set0_rsa_oaep_label(e, l, static_cast<int>(label.size()));
    }
  } else {
    EVP_PKEY_CTX_set_rsa_padding(e, RSA_PKCS1_PADDING);
  }
  // An RSA ciphertext is as long as the modulus, 128 bytes for a 1024-bit key, however short the
  // secret is.
  Bytes block(EVP_PKEY_get_size(key));
  size_t outLen = block.size();
  EXPECT_EQ(EVP_PKEY_encrypt(e, block.data(), &outLen, reinterpret_cast<const unsigned char*>(secret.data()),
                             secret.size()),
            1);
  EVP_PKEY_CTX_free(e);
  std::reverse(block.begin(), block.end());
  return block;
}

// A CardTest with the user already authenticated, plus helpers that fill the card layer's request
// structures and turn its answers into OpenSSL's byte order. Keys collected in keys_ are freed at
// teardown, so tests must not free them.
class KeyTest : public CardTest {
 protected:
  void SetUp() override {
    CardTest::SetUp();
    acquireUnit0();
    std::string pin = kUserPin;
    ASSERT_EQ(card_.pfnCardAuthenticatePin(&card_, u"user", reinterpret_cast<PBYTE>(pin.data()),
                                           static_cast<DWORD>(pin.size()), nullptr),
              SCARD_S_SUCCESS);
  }
  void TearDown() override {
    for (EVP_PKEY* k : keys_) EVP_PKEY_free(k);
    CardTest::TearDown();
  }
  // Generates a key pair into a container and returns its public key as the card shows it.
  EVP_PKEY* generate(BYTE index, DWORD keySpec, DWORD bits) {
    // For generation the size argument is a bit count, and 0 asks for the default. The key stays
    // on the token; what is returned is its public half, read back from the container.
    EXPECT_EQ(
        card_.pfnCardCreateContainer(&card_, index, CARD_CREATE_CONTAINER_KEY_GEN, keySpec, bits, nullptr),
        SCARD_S_SUCCESS);
    return publicKey(index);
  }
  // The container's public key.
  EVP_PKEY* publicKey(BYTE index) {
    CONTAINER_INFO ci{};
    EXPECT_EQ(card_.pfnCardGetContainerInfo(&card_, index, 0, &ci), SCARD_S_SUCCESS);
    // A container made here has one key, shown either as key exchange or as signature. Whichever
    // blob is present is used, with the key-exchange one preferred.
    const uint8_t* blob = ci.pbKeyExPublicKey ? ci.pbKeyExPublicKey : ci.pbSigPublicKey;
    DWORD len = ci.pbKeyExPublicKey ? ci.cbKeyExPublicKey : ci.cbSigPublicKey;
    EXPECT_NE(blob, nullptr);
    EVP_PKEY* k = blob ? keyFromBlob(blob, len) : nullptr;
    // Both blobs come from the malloc callback. The absent one is null, which free accepts.
    free(ci.pbKeyExPublicKey);
    free(ci.pbSigPublicKey);
    if (k) keys_.push_back(k);
    return k;
  }
  // Signs a hash; the signature comes back big-endian.
  DWORD sign(BYTE index, const Bytes& hash, CARD_SIGNING_INFO si, Bytes* sig = nullptr) {
    // pbData is not const, so the request gets a copy and the caller's hash cannot change.
    Bytes data = hash;
    // si was passed by value, so these settings do not leak back and a test can reuse one
    // structure for several signatures.
    si.dwVersion = 2;
    si.bContainerIndex = index;
    // Zero stands for a signature key; tests on a key-exchange container have to set the key spec
    // themselves.
    if (si.dwKeySpec == 0) si.dwKeySpec = AT_SIGNATURE;
    si.pbData = data.data();
    si.cbData = static_cast<DWORD>(data.size());
    DWORD rv = card_.pfnCardSignData(&card_, &si);
    if (rv == SCARD_S_SUCCESS && sig) {
      // The answer is reversed only when the caller asked for it. A test that expects a refusal
      // can leave sig out.
      sig->assign(si.pbSignedData, si.pbSignedData + si.cbSignedData);
      std::reverse(sig->begin(), sig->end());
    }
    free(si.pbSignedData);
    return rv;
  }
  // Works in place: the plaintext replaces the ciphertext in block. Version 2 answers with the
  // bare message and version 1 with the whole padded block.
  DWORD decrypt(BYTE index, Bytes* block, DWORD version, DWORD padding = 0, void* info = nullptr) {
    CARD_RSA_DECRYPT_INFO di{};
    di.dwVersion = version;
    di.bContainerIndex = index;
    di.dwKeySpec = AT_KEYEXCHANGE;
    di.pbData = block->data();
    di.cbData = static_cast<DWORD>(block->size());
    di.dwPaddingType = padding;
    di.pPaddingInfo = info;
    DWORD rv = card_.pfnCardRSADecrypt(&card_, &di);
    // After success the vector takes the length the card reported, for example 128 down to 32 for
    // a 32-byte secret under version 2. After a failure it keeps its size, so the same block can
    // be tried again.
    if (rv == SCARD_S_SUCCESS) block->resize(di.cbData);
    return rv;
  }

  std::vector<EVP_PKEY*> keys_;
};

TEST_F(KeyTest, GenerateSignAndDecrypt) {
  EXPECT_EQ(
      card_.pfnCardCreateContainer(&card_, 0, CARD_CREATE_CONTAINER_KEY_GEN, AT_KEYEXCHANGE, 8192, nullptr),
      SCARD_E_INVALID_PARAMETER);
  EXPECT_EQ(card_.pfnCardCreateContainer(&card_, 0, 3, AT_KEYEXCHANGE, 1024, nullptr),
            SCARD_E_INVALID_PARAMETER);
  // A size of 0 selects the default, which the next check pins to 1024 bits.
  EVP_PKEY* key = generate(0, AT_KEYEXCHANGE, 0);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 1024);

  // SHA-256 hash without padding information: a PKCS #1 signature over the DigestInfo, little-endian.
  Bytes hash = sha(EVP_sha256(), "data"), sig;
  CARD_SIGNING_INFO si{};
  si.dwKeySpec = AT_KEYEXCHANGE;
  si.aiHashAlg = CALG_SHA_256;
  ASSERT_EQ(sign(0, hash, si, &sig), SCARD_S_SUCCESS);
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_TRUE(verifies(key, EVP_sha256(), hash, sig));

  // Padding information naming MD4 is refused.
  BCRYPT_PKCS1_PADDING_INFO pad{u"MD4"};
  si.dwSigningFlags = CARD_PADDING_INFO_PRESENT;
  si.dwPaddingType = CARD_PADDING_PKCS1;
  // The request keeps a pointer to pad, so changing pad.pszAlgId below changes the next request as
  // well. aiHashAlg still says SHA-256 here, so the refusal shows that the padding information
  // decides.
  si.pPaddingInfo = &pad;
  EXPECT_EQ(sign(0, hash, si), SCARD_E_UNSUPPORTED_FEATURE);
  pad.pszAlgId = u"SHA256";
  ASSERT_EQ(sign(0, hash, si, &sig), SCARD_S_SUCCESS);
  EXPECT_TRUE(verifies(key, EVP_sha256(), hash, sig));

  // Decryption of a block encrypted to the public key, both answer forms.
  const std::string secret(32, 'k');
  const std::string reversed(secret.rbegin(), secret.rend());
  Bytes block = encryptTo(key, secret);
  // A key-exchange container does not answer for a signature key. The refused call must leave the
  // block intact, because the next decryption uses it.
  CARD_RSA_DECRYPT_INFO wrongSpec{1, 0, AT_SIGNATURE, block.data(), 128, nullptr, 0};
  EXPECT_EQ(card_.pfnCardRSADecrypt(&card_, &wrongSpec), SCARD_E_INVALID_PARAMETER);
  ASSERT_EQ(decrypt(0, &block, 2), SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(block.begin(), block.end()), reversed);

  // The earlier call overwrote and shortened the block, so a fresh one is needed.
  block = encryptTo(key, secret);
  ASSERT_EQ(decrypt(0, &block, 1), SCARD_S_SUCCESS);
  ASSERT_EQ(block.size(), 128u);
  // Version 1 returns the PKCS #1 block reversed: 32 message bytes, the zero separator at 32, 93
  // padding bytes at 33 to 125, then 02 and 00. That is 32 + 1 + 93 + 2 = 128. The padding reads
  // as ones, not as the random bytes that were encrypted.
  EXPECT_EQ(std::string(block.begin(), block.begin() + 32), reversed);
  EXPECT_EQ(block[32], 0x00);
  EXPECT_TRUE(std::all_of(block.begin() + 33, block.begin() + 126, [](uint8_t b) { return b == 1; }));
  EXPECT_EQ(block[126], 0x02);
  EXPECT_EQ(block[127], 0x00);
}

TEST_F(KeyTest, SizeOnlyAnswersTheModulusLength) {
  generate(0, AT_SIGNATURE, 2048);
  generate(1, AT_SIGNATURE, 1024);
  CARD_SIGNING_INFO si{};
  si.dwVersion = 1;
  si.dwKeySpec = AT_SIGNATURE;
  si.dwSigningFlags = CARD_BUFFER_SIZE_ONLY;
  uint8_t hash[32] = {};
  si.pbData = hash;
  si.cbData = sizeof hash;
  struct Case {
    BYTE index;
    // Two key sizes show that the answer follows the container asked about, 2048 / 8 = 256 and
    // 1024 / 8 = 128. Container 2 was not created and must leave the length at 0.
    DWORD rv, length;
  } cases[] = {{0, SCARD_S_SUCCESS, 256}, {1, SCARD_S_SUCCESS, 128}, {2, SCARD_E_NO_KEY_CONTAINER, 0}};
  for (const auto& c : cases) {
    si.bContainerIndex = c.index;
    // Cleared so that a length left by the previous case cannot pass for this one's answer.
    si.cbSignedData = 0;
    EXPECT_EQ(card_.pfnCardSignData(&card_, &si), c.rv) << int(c.index);
    EXPECT_EQ(si.cbSignedData, c.length) << int(c.index);
  }
  // The answer is what a signature then takes.
  Bytes sig;
  // Without the size-only flag the same request yields a real signature. The hash algorithm has to
  // be named now, since there is no padding information to do it.
  si.dwSigningFlags = 0;
  si.aiHashAlg = CALG_SHA_256;
  ASSERT_EQ(sign(0, Bytes(hash, hash + 32), si, &sig), SCARD_S_SUCCESS);
  EXPECT_EQ(sig.size(), 256u);
}

TEST_F(KeyTest, PssSignsTheBareHashAsPss) {
  EVP_PKEY* key = generate(0, AT_SIGNATURE, 1024);
  ASSERT_NE(key, nullptr);
  struct Case {
    const char16_t* name;
    const EVP_MD* md;
    // The salt need not match the digest. For SHA512 it could not: a 1024-bit key leaves 128
    // bytes, and 64 + 64 + 2 = 130 would not fit, while 64 + 20 + 2 = 86 does.
    DWORD salt;
  } cases[] = {{u"SHA1", EVP_sha1(), 20},
               {u"SHA256", EVP_sha256(), 32},
               {u"SHA384", EVP_sha384(), 0},
               {u"SHA512", EVP_sha512(), 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(EVP_MD_get0_name(c.md));
    // aiHashAlg stays zero in these requests, so the hash is named by the padding information
    // alone.
    BCRYPT_PSS_PADDING_INFO pss{c.name, c.salt};
    CARD_SIGNING_INFO si{};
    si.dwSigningFlags = CARD_PADDING_INFO_PRESENT;
    si.dwPaddingType = CARD_PADDING_PSS;
    si.pPaddingInfo = &pss;
    Bytes hash = sha(c.md, "message"), sig;
    ASSERT_EQ(sign(0, hash, si, &sig), SCARD_S_SUCCESS);
    EXPECT_TRUE(verifies(key, c.md, hash, sig, static_cast<int>(c.salt)));
    EXPECT_FALSE(verifies(key, c.md, hash, sig));  // not PKCS #1 v1.5
  }

  // What the token cannot do is unsupported; a hash of the wrong length is the caller's fault.
  BCRYPT_PSS_PADDING_INFO md5{u"MD5", 16}, none{nullptr, 20}, sha256{u"SHA256", 32};
  BCRYPT_PKCS1_PADDING_INFO pkcs{u"SHA256"};
  struct Refusal {
    DWORD padding;
    void* info;
    size_t hashLength;
    // The rows separate the two kinds of refusal. An unusable algorithm or padding type is
    // unsupported, whereas 20 bytes offered as a SHA256 hash, which takes 32, is an invalid
    // parameter.
    DWORD rv;
  } refusals[] = {{CARD_PADDING_PSS, &md5, 16, SCARD_E_UNSUPPORTED_FEATURE},
                  {CARD_PADDING_PSS, &none, 20, SCARD_E_UNSUPPORTED_FEATURE},
                  {CARD_PADDING_OAEP, &pkcs, 32, SCARD_E_UNSUPPORTED_FEATURE},
                  {16, &pkcs, 32, SCARD_E_UNSUPPORTED_FEATURE},
                  {CARD_PADDING_PSS, &sha256, 20, SCARD_E_INVALID_PARAMETER}};
  for (const auto& r : refusals) {
    CARD_SIGNING_INFO si{};
    si.dwSigningFlags = CARD_PADDING_INFO_PRESENT;
    si.dwPaddingType = r.padding;
    si.pPaddingInfo = r.info;
    // The content of the hash does not matter here, only its length.
    EXPECT_EQ(sign(0, Bytes(r.hashLength, 7), si), r.rv) << r.padding << " " << r.hashLength;
  }
}

TEST_F(KeyTest, OaepDecryptsRealOaep) {
  EVP_PKEY* key = generate(0, AT_KEYEXCHANGE, 1024);
  ASSERT_NE(key, nullptr);
  const std::string secret = "session key bytes";
  const std::string reversed(secret.rbegin(), secret.rend());
  std::string label = "label";
  // OAEP binds the label into the block, so the decrypting side must pass the same bytes that
  // encryptTo used. The sha1 variant passes none, matching a block made without a label.
  BCRYPT_OAEP_PADDING_INFO sha256{u"SHA256", reinterpret_cast<PBYTE>(label.data()),
                                  static_cast<DWORD>(label.size())},
      sha1{u"SHA1", nullptr, 0}, md5{u"MD5", nullptr, 0};
  Bytes block = encryptTo(key, secret, EVP_sha256(), label);
  ASSERT_EQ(decrypt(0, &block, 2, CARD_PADDING_OAEP, &sha256), SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(block.begin(), block.end()), reversed);
  block = encryptTo(key, secret, EVP_sha1());
  ASSERT_EQ(decrypt(0, &block, 2, CARD_PADDING_OAEP, &sha1), SCARD_S_SUCCESS);
  EXPECT_EQ(std::string(block.begin(), block.end()), reversed);

  // One block serves the three refusals that follow, as the helper does not resize it when a call
  // fails.
  block = encryptTo(key, secret, EVP_sha1());
  EXPECT_EQ(decrypt(0, &block, 2, CARD_PADDING_OAEP, &md5), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(decrypt(0, &block, 2, 16, &md5), SCARD_E_UNSUPPORTED_FEATURE);
  EXPECT_EQ(decrypt(0, &block, 2, CARD_PADDING_OAEP, nullptr), SCARD_E_INVALID_PARAMETER);
  // A PKCS #1 block is no OAEP block.
  block = encryptTo(key, secret);
  // The request itself is well formed; what fails is the padding check after the RSA step, and it
  // is reported as the caller's fault.
  EXPECT_EQ(decrypt(0, &block, 2, CARD_PADDING_OAEP, &sha1), SCARD_E_INVALID_PARAMETER);
}

TEST_F(KeyTest, DecryptionKeepsToItsBufferAndTracesLengthsOnly) {
  EVP_PKEY* key = generate(0, AT_KEYEXCHANGE, 1024);
  ASSERT_NE(key, nullptr);
  const std::string secret = "TOP-SECRET-PLAINTEXT-0123456789";
  Bytes block = encryptTo(key, secret);
  // Taken from the block as it is handed over, so a dump of the input in that byte order would
  // match it.
  const std::string cipherHex = testsupport::hexEncode(block);
  // The block sits in a larger buffer whose tail must stay untouched.
  Bytes buffer(block);
  // 128 block bytes plus 16 guard bytes make 144. The request below declares only the first 128.
  buffer.resize(block.size() + 16, 0xEE);
  // The card function is called directly because the decrypt helper passes the size of the whole
  // vector and would leave no undeclared tail.
  CARD_RSA_DECRYPT_INFO di{1, 0, AT_KEYEXCHANGE, buffer.data(), static_cast<DWORD>(block.size()), nullptr, 0};
  ASSERT_EQ(card_.pfnCardRSADecrypt(&card_, &di), SCARD_S_SUCCESS);
  // Version 1 reports the full block length even though the message has 31 bytes. The message
  // length shows up in the trace line checked below.
  EXPECT_EQ(di.cbData, block.size());
  EXPECT_TRUE(std::all_of(buffer.begin() + 128, buffer.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(buffer[127], 0x00);
  EXPECT_EQ(buffer[126], 0x02);

  std::string text = trace();
  EXPECT_NE(text.find("decrypted data(31)"), std::string::npos);
  EXPECT_NE(text.find("Data to be decrypted (inverted): 128 bytes"), std::string::npos);
  std::string reversed(secret.rbegin(), secret.rend());
  // The plaintext could appear in either byte order, raw or as hex. The last entry, the first 16
  // ciphertext bytes in hex, also catches a dump that was cut short.
  for (const std::string& secretForm :
       {secret, reversed, testsupport::hexEncode(secret), testsupport::hexEncode(reversed), cipherHex,
        cipherHex.substr(0, 32)}) {
    EXPECT_EQ(text.find(secretForm), std::string::npos) << secretForm;
  }
}

// A private-key blob of the card layer for the key (little-endian parts).
Bytes privateKeyBlob(EVP_PKEY* pk, size_t bits) {
  // The parts have fixed widths, but a number may happen to be shorter. BN_bn2binpad fills with
  // leading zeros, which end up last once the bytes are reversed; without them the parts that
  // follow would shift.
  auto bn = [&](const char* name, size_t width) {
    BIGNUM* v = nullptr;
    EVP_PKEY_get_bn_param(pk, name, &v);
    Bytes out(width);
    BN_bn2binpad(v, out.data(), static_cast<int>(width));
    BN_free(v);
    std::reverse(out.begin(), out.end());
    return out;
  };
  // A 20-byte header whose bit length, at offset 12, is filled in just below. The exponent written
  // here is 65537, which is what EVP_RSA_gen uses, so it is not read from the key.
  Bytes blob = {7, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '2', 0, 0, 0, 0, 0x01, 0x00, 0x01, 0};
  uint32_t b = static_cast<uint32_t>(bits);
  memcpy(blob.data() + 12, &b, 4);
  // The order and widths are fixed by the blob format. For 1024 bits that is 20 + 128 + 5 * 64 +
  // 128 = 596 bytes.
  for (auto [name, width] : {std::pair<const char*, size_t>{"n", bits / 8},
                             {"rsa-factor1", bits / 16},
                             {"rsa-factor2", bits / 16},
                             {"rsa-exponent1", bits / 16},
                             {"rsa-exponent2", bits / 16},
                             {"rsa-coefficient1", bits / 16},
                             {"d", bits / 8}}) {
    Bytes part = bn(name, width);
    blob.insert(blob.end(), part.begin(), part.end());
  }
  return blob;
}

TEST_F(KeyTest, AnImportedKeySignsAndNeverLeavesTheToken) {
  EVP_PKEY* pk = EVP_RSA_gen(1024);
  keys_.push_back(pk);
  Bytes blob = privateKeyBlob(pk, 1024);
  // On import the size argument carries the blob's length in bytes, where generation takes a bit
  // count.
  ASSERT_EQ(card_.pfnCardCreateContainer(&card_, 1, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_SIGNATURE,
                                         static_cast<DWORD>(blob.size()), blob.data()),
            SCARD_S_SUCCESS);
  EVP_PKEY* pub = publicKey(1);
  ASSERT_NE(pub, nullptr);
  // The public half read back from the card must equal the one of the key made outside, which
  // shows that the modulus arrived in the right byte order.
  EXPECT_EQ(EVP_PKEY_eq(pub, pk), 1);
  Bytes hash = sha(EVP_sha1(), "imported"), sig;
  CARD_SIGNING_INFO si{};
  si.aiHashAlg = CALG_SHA1;
  ASSERT_EQ(sign(1, hash, si, &sig), SCARD_S_SUCCESS);
  EXPECT_TRUE(verifies(pk, EVP_sha1(), hash, sig));

  // A host logged in on the token reads none of the key's secret parts.
  openToken();
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE find = {CKA_CLASS, &cls, sizeof cls};
  CK_OBJECT_HANDLE priv = 0;
  CK_ULONG n = 0;
  ASSERT_EQ(f_->C_FindObjectsInit(s_, &find, 1), CKR_OK);
  ASSERT_EQ(f_->C_FindObjects(s_, &priv, 1, &n), CKR_OK);
  // A session runs one search at a time, so it is closed before going on.
  f_->C_FindObjectsFinal(s_);
  ASSERT_EQ(n, 1u);
  for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2}) {
    // 256 bytes is more than the 128 of the exponent or the 64 of a prime, so a short buffer
    // cannot be the reason for the error.
    Bytes value(256);
    CK_ATTRIBUTE a = {type, value.data(), value.size()};
    EXPECT_EQ(f_->C_GetAttributeValue(s_, priv, &a, 1), CKR_ATTRIBUTE_SENSITIVE) << type;
  }
  // Both start with the opposite of the expected value, so an attribute left unwritten fails the
  // checks.
  CK_BBOOL sensitive = CK_FALSE, extractable = CK_TRUE;
  CK_ATTRIBUTE flags[] = {{CKA_SENSITIVE, &sensitive, 1}, {CKA_EXTRACTABLE, &extractable, 1}};
  ASSERT_EQ(f_->C_GetAttributeValue(s_, priv, flags, 2), CKR_OK);
  EXPECT_EQ(sensitive, CK_TRUE);
  EXPECT_EQ(extractable, CK_FALSE);
}

TEST_F(KeyTest, KeyBlobsThatLieAboutThemselvesAreRefused) {
  EVP_PKEY* pk = EVP_RSA_gen(1024);
  keys_.push_back(pk);
  const Bytes good = privateKeyBlob(pk, 1024);
  struct Case {
    const char* what;
    Bytes blob;
  };
  // Copies the good blob and overwrites bytes from the given offset, leaving the rest valid. b.at
  // throws if a case reaches past the end.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes b = good;
    for (uint8_t v : bytes) b.at(at++) = v;
    return b;
  };
  // Bit lengths are little-endian at offset 12. The bytes 00 08 mean 2048 bits, which would need
  // 1172 bytes where 596 are present. The bytes 08 04 mean 1032 bits, whose half-width parts would
  // be 64.5 bytes. The largest value would overflow a 32-bit size calculation.
  const Case cases[] = {
      {"shorter than its header", Bytes(good.begin(), good.begin() + 12)},
      {"shorter than its bit length says", Bytes(good.begin(), good.end() - 1)},
      {"bit length beyond the data", with(12, {0x00, 0x08})},
      {"bit length of zero", with(12, {0, 0, 0, 0})},
      {"bit length of odd bytes", with(12, {0x08, 0x04})},
      {"huge bit length", with(12, {0xFF, 0xFF, 0xFF, 0xFF})},
      {"public-key blob type", with(0, {6})},
      {"public-key magic", with(8, {'R', 'S', 'A', '1'})},
  };
  for (const auto& c : cases) {
    // The blob argument is not const, so each call gets its own copy.
    Bytes blob = c.blob;
    EXPECT_EQ(card_.pfnCardCreateContainer(&card_, 2, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_SIGNATURE,
                                           static_cast<DWORD>(blob.size()), blob.data()),
              SCARD_E_INVALID_PARAMETER)
        << c.what;
  }
  // A size of 0 is no blob (it asks for the default size only when generating).
  Bytes blob = good;
  EXPECT_EQ(
      card_.pfnCardCreateContainer(&card_, 2, CARD_CREATE_CONTAINER_KEY_IMPORT, AT_SIGNATURE, 0, blob.data()),
      SCARD_E_INVALID_PARAMETER);
  // Nothing reached the token.
  CONTAINER_INFO ci{};
  // Asking about the empty container still succeeds, with both key lengths at 0, so the sum tells
  // whether a refused import left a key behind.
  ASSERT_EQ(card_.pfnCardGetContainerInfo(&card_, 2, 0, &ci), SCARD_S_SUCCESS);
  EXPECT_EQ(ci.cbSigPublicKey + ci.cbKeyExPublicKey, 0u);
}

}  // namespace
}  // namespace quill_test
