// Signing through tovelin11 over a simulated token; OpenSSL checks every signature.
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>

#include <atomic>
#include <thread>

#include "crypto_fixture.h"

using namespace p11test;

namespace {

// OpenSSL's verdict on an RSA signature: PKCS#1 v1.5 over a digest (md), or PSS (saltLength >= 0).
bool opensslVerifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, const Bytes& signature,
                     int saltLength = -1) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = EVP_PKEY_verify_init(c) == 1 && EVP_PKEY_CTX_set_signature_md(c, md) == 1;
  // A negative saltLength leaves the padding at OpenSSL's RSA default, PKCS#1 v1.5. Zero can't
  // serve as that marker because it is a valid PSS salt length, which the PSS test uses.
  if (ok && saltLength >= 0)
    ok = EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(c, saltLength) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(c, md) == 1;
  // EVP_PKEY_verify returns 0 for a mismatch and a negative value for some errors. Comparing with
  // 1 turns both into false, and the context is freed either way.
  ok = ok && EVP_PKEY_verify(c, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
  EVP_PKEY_CTX_free(c);
  return ok;
}

// r || s as OpenSSL's DER signature.
Bytes derSignature(const Bytes& raw) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // Both numbers are padded to the same width, so the split is at the middle: 64 bytes give r in
  // bytes 0 to 31 and s in 32 to 63.
  const int half = static_cast<int>(raw.size() / 2);
  // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so freeing sig frees them too.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), half, nullptr), BN_bin2bn(raw.data() + half, half, nullptr));
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which then has to be released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int n = i2d_ECDSA_SIG(sig, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// No digest is set on the context, so OpenSSL takes hash as the finished value to verify. The
// token's r || s has to become DER first, the form EVP_PKEY_verify reads.
bool opensslVerifiesEcdsa(EVP_PKEY* key, const Bytes& hash, const Bytes& raw) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  const Bytes der = derSignature(raw);
  bool ok = EVP_PKEY_verify_init(c) == 1 &&
            EVP_PKEY_verify(c, der.data(), der.size(), hash.data(), hash.size()) == 1;
  EVP_PKEY_CTX_free(c);
  return ok;
}

// CKM_RSA_PKCS pads the given bytes without naming a hash, so the caller supplies the DigestInfo.
// The fixed 19-byte prefix fits a 32-byte digest only, giving 51 bytes in total.
Bytes digestInfoSha256(const Bytes& digest) {
  Bytes info = hexBytes("3031300D060960864801650304020105000420");
  for (uint8_t b : digest) info.push_back(b);
  return info;
}

const Bytes kMessage = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'o', 'n', ' ',
                        't', 'h', 'e', ' ', 't', 'o', 'k', 'e', 'n'};

}  // namespace

class Sign : public CryptoTest {};

// The three mechanisms leave less and less to the caller or to the module: a ready DigestInfo, a
// message still to be hashed, and a full block with no padding added.
TEST_F(Sign, RsaMechanismsGiveSignaturesOpenSslAccepts) {
  startLoggedIn();
  Pkey key;
  auto [pub, priv] = rsaPair(2048, key);
  const Bytes sha256 = digestOf(EVP_sha256(), kMessage), sha1 = digestOf(EVP_sha1(), kMessage);

  Bytes sig;
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(sign(pkcs, priv, digestInfoSha256(sha256), sig), CKR_OK);
  // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
  EXPECT_EQ(sig.size(), 256u);
  EXPECT_TRUE(opensslVerifies(key.get(), EVP_sha256(), sha256, sig));

  CK_MECHANISM sha1Rsa{CKM_SHA1_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(sign(sha1Rsa, priv, kMessage, sig), CKR_OK);
  EXPECT_TRUE(opensslVerifies(key.get(), EVP_sha1(), sha1, sig));

  // Raw RSA: OpenSSL's public operation gives the block back.
  Bytes block(256, 0x5A);
  // Raw RSA needs a number below the modulus. A 2048-bit modulus has its top bit set, so a
  // 256-byte block starting with a zero byte is always smaller.
  block[0] = 0;
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  ASSERT_EQ(sign(raw, priv, block, sig), CKR_OK);
  Bytes back(256);
  size_t backLength = back.size();
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key.get(), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_recover_init(c), 1);
  // Without padding the recovered value keeps its full 256 bytes, leading zero included, so it can
  // be compared with the block directly.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING), 1);
  EXPECT_EQ(EVP_PKEY_verify_recover(c, back.data(), &backLength, sig.data(), sig.size()), 1);
  EVP_PKEY_CTX_free(c);
  EXPECT_EQ(back, block);
}

TEST_F(Sign, PssWithEachHashAndSaltLength) {
  startLoggedIn();
  struct Hash {
    // hash goes into the PSS parameters. own is the mechanism that hashes the message itself, and
    // it is paired with the same hash.
    CK_MECHANISM_TYPE hash, own;
    CK_RSA_PKCS_MGF_TYPE mgf;
    const EVP_MD* md;
  };
  const Hash hashes[] = {{CKM_SHA_1, CKM_SHA1_RSA_PKCS_PSS, CKG_MGF1_SHA1, EVP_sha1()},
                         {CKM_SHA256, CKM_SHA256_RSA_PKCS_PSS, CKG_MGF1_SHA256, EVP_sha256()},
                         {CKM_SHA384, CKM_SHA384_RSA_PKCS_PSS, CKG_MGF1_SHA384, EVP_sha384()},
                         {CKM_SHA512, CKM_SHA512_RSA_PKCS_PSS, CKG_MGF1_SHA512, EVP_sha512()}};
  // 2049 bits: the encoding skips the top byte (emBits a multiple of 8).
  for (int bits : {2048, 2049}) {
    Pkey key;
    auto [pub, priv] = rsaPair(bits, key);
    // PSS encodes into bits - 1 bits. For 2048 that is 2047 bits, so emLen = k = 256. For 2049 it
    // is 2048 bits, so emLen is still 256 while k is 257.
    const size_t k = (static_cast<size_t>(bits) + 7) / 8, emLen = bits % 8 == 1 ? k - 1 : k;
    for (const Hash& h : hashes) {
      const size_t hLen = static_cast<size_t>(EVP_MD_get_size(h.md));
      const Bytes digest = digestOf(h.md, kMessage);
      // No salt, the usual hash-sized salt, and the longest that fits. Two bytes of the encoding
      // are fixed, so SHA-256 leaves 256 - 32 - 2 = 222 and SHA-512 leaves 190.
      for (CK_ULONG salt : {CK_ULONG{0}, CK_ULONG(hLen), CK_ULONG(emLen - hLen - 2)}) {
        SCOPED_TRACE(testing::Message() << bits << " bits, hash " << h.hash << ", salt " << salt);
        CK_RSA_PKCS_PSS_PARAMS params{h.hash, h.mgf, salt};
        Bytes sig;
        CK_MECHANISM raw{CKM_RSA_PKCS_PSS, &params, sizeof params};
        // PSS signatures are salted at random, so they are verified rather than compared. This
        // mechanism gets the digest and the next one the message, yet both must verify against the
        // same digest.
        ASSERT_EQ(sign(raw, priv, digest, sig), CKR_OK);
        EXPECT_TRUE(opensslVerifies(key.get(), h.md, digest, sig, static_cast<int>(salt)));
        CK_MECHANISM hashed{h.own, &params, sizeof params};
        ASSERT_EQ(sign(hashed, priv, kMessage, sig), CKR_OK);
        EXPECT_TRUE(opensslVerifies(key.get(), h.md, digest, sig, static_cast<int>(salt)));
      }
      // One byte more salt than fits.
      CK_RSA_PKCS_PSS_PARAMS tooLong{h.hash, h.mgf, emLen - hLen - 1};
      CK_MECHANISM m{CKM_RSA_PKCS_PSS, &tooLong, sizeof tooLong};
      // The salt limit is enforced at init, before any data is handed over.
      EXPECT_EQ(f_->C_SignInit(session_, &m, priv), CKR_MECHANISM_PARAM_INVALID);
    }
  }
}

TEST_F(Sign, PssParameterChecks) {
  startLoggedIn();
  Pkey key;
  auto [pub, priv] = rsaPair(2048, key);
  CK_RSA_PKCS_PSS_PARAMS p{CKM_SHA256, CKG_MGF1_SHA256, 32};
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    CK_RSA_PKCS_PSS_PARAMS params;
    // Passed as the parameter length whatever the real structure size is, so a row can declare a
    // wrong one.
    CK_ULONG length;
    CK_RV expected;
  };
  // With a 2048-bit key and SHA-256 the salt limit is 256 - 32 - 2 = 222, hence the 222 and 223
  // rows. Other rows pair a mechanism with a different hash, or a hash with a different MGF.
  const Case cases[] = {
      {CKM_SHA256_RSA_PKCS_PSS, p, sizeof p, CKR_OK},
      {CKM_SHA256_RSA_PKCS_PSS, p, 12, CKR_MECHANISM_PARAM_INVALID},  // not this ABI's structure
      {CKM_SHA1_RSA_PKCS_PSS, p, sizeof p, CKR_MECHANISM_PARAM_INVALID},
      {CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA1, 32}, sizeof p, CKR_MECHANISM_PARAM_INVALID},
      {CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 222}, sizeof p, CKR_OK},
      {CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 223}, sizeof p, CKR_MECHANISM_PARAM_INVALID},
      {CKM_RSA_PKCS_PSS, {CKM_MD5, 0, 0}, sizeof p, CKR_MECHANISM_PARAM_INVALID},
  };
  for (const Case& c : cases) {
    CK_RSA_PKCS_PSS_PARAMS params = c.params;
    CK_MECHANISM m{c.mechanism, &params, c.length};
    EXPECT_EQ(f_->C_SignInit(session_, &m, priv), c.expected) << c.mechanism;
    // An accepted init leaves an operation active in the session. Each such row must finish it
    // with C_Sign, or the next C_SignInit would report an active operation instead of its own
    // result.
    if (c.expected == CKR_OK) {
      // The data of PSS must be the hash's length.
      if (c.mechanism == CKM_RSA_PKCS_PSS) {
        // One byte short of SHA-256's 32. The failed C_Sign also ends the operation, so the
        // following row can start afresh.
        Bytes data(31, 1), out(256);
        CK_ULONG n = out.size();
        EXPECT_EQ(f_->C_Sign(session_, data.data(), data.size(), out.data(), &n), CKR_DATA_LEN_RANGE);
      } else {
        Bytes out(256);
        CK_ULONG n = out.size();
        EXPECT_EQ(
            f_->C_Sign(session_, const_cast<uint8_t*>(kMessage.data()), kMessage.size(), out.data(), &n),
            CKR_OK);
      }
    }
  }
}

// One C_SignInit serves three C_Sign calls. The null-buffer query and the short buffer both report
// the needed 256 bytes and keep the operation, and the call that delivers the signature ends it.
TEST_F(Sign, LengthQueryAndShortBufferKeepTheOperation) {
  startLoggedIn();
  Pkey key;
  auto [pub, priv] = rsaPair(2048, key);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(session_, &m, priv), CKR_OK);
  Bytes data(35, 7), sig(256);
  CK_ULONG n = 0;
  ASSERT_EQ(f_->C_Sign(session_, data.data(), data.size(), nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 256u);
  n = 100;
  ASSERT_EQ(f_->C_Sign(session_, data.data(), data.size(), sig.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 256u);
  n = sig.size();
  ASSERT_EQ(f_->C_Sign(session_, data.data(), data.size(), sig.data(), &n), CKR_OK);
  // Ended now.
  EXPECT_EQ(f_->C_Sign(session_, data.data(), data.size(), sig.data(), &n), CKR_OPERATION_NOT_INITIALIZED);
  // No multi-part raw RSA: the update ends the operation.
  ASSERT_EQ(f_->C_SignInit(session_, &m, priv), CKR_OK);
  EXPECT_EQ(f_->C_SignUpdate(session_, data.data(), data.size()), CKR_MECHANISM_INVALID);
  // If the failed update had left the operation active, this init would be refused.
  EXPECT_EQ(f_->C_SignInit(session_, &m, priv), CKR_OK);
}

TEST_F(Sign, KeyAndLoginChecks) {
  startWith(5, 120);
  // The session is opened by hand, without a login, so that the same key can be tried before and
  // after C_Login.
  session_ = open();
  Pkey key;
  auto [pub, priv] = rsaPair(1024, key);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f_->C_SignInit(session_, &m, priv), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(session_, CKU_USER, "12345678"), CKR_OK);
  EXPECT_EQ(f_->C_SignInit(session_, &m, pub), CKR_KEY_TYPE_INCONSISTENT);
  // A handle this test never received from the module.
  EXPECT_EQ(f_->C_SignInit(session_, &m, 0x7777), CKR_KEY_HANDLE_INVALID);
  CK_MECHANISM ecdsa{CKM_ECDSA, nullptr, 0};
  EXPECT_EQ(f_->C_SignInit(session_, &ecdsa, priv), CKR_KEY_TYPE_INCONSISTENT);
  // The module doesn't offer this mechanism. A SHA-256 signature goes through CKM_RSA_PKCS with a
  // DigestInfo built by the caller, as in the first test.
  CK_MECHANISM unknown{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f_->C_SignInit(session_, &unknown, priv), CKR_MECHANISM_INVALID);
}

TEST_F(Sign, EcdsaOnEveryCurveFamily) {
  startLoggedIn();
  struct Curve {
    const char* name;
    const char* oid;
    const EVP_MD* md;  // a hash no longer than the order
  };
  const Curve curves[] = {{"P-256", "06082A8648CE3D030107", EVP_sha256()},
                          {"P-384", "06052B81040022", EVP_sha384()},
                          {"P-521", "06052B81040023", EVP_sha512()},
                          {"brainpoolP160r1", "06092B2403030208010101", EVP_sha1()},
                          {"brainpoolP256r1", "06092B2403030208010107", EVP_sha256()},
                          {"brainpoolP384r1", "06092B240303020801010B", EVP_sha384()},
                          {"brainpoolP512r1", "06092B240303020801010D", EVP_sha512()}};
  for (const Curve& c : curves) {
    SCOPED_TRACE(c.name);
    Pkey key;
    auto [pub, priv] = ecPair(c.name, hexBytes(c.oid), key);
    const Bytes hash = digestOf(c.md, kMessage);
    Bytes sig;
    CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(sign(m, priv, hash, sig), CKR_OK);
    EXPECT_TRUE(opensslVerifiesEcdsa(key.get(), hash, sig));
    // This mechanism hashes the message with SHA-1 whatever the curve's md is, so verification
    // needs the SHA-1 digest. Its 20 bytes fit even the 160-bit curve.
    CK_MECHANISM sha1{CKM_ECDSA_SHA1, nullptr, 0};
    ASSERT_EQ(sign(sha1, priv, kMessage, sig), CKR_OK);
    EXPECT_TRUE(opensslVerifiesEcdsa(key.get(), digestOf(EVP_sha1(), kMessage), sig));
  }
}

TEST_F(Sign, EcdsaSignatureLengths) {
  startLoggedIn();
  struct Case {
    const char* name;
    const char* oid;
    // Twice the byte length of the group order. P-521 needs 66 bytes per number, so 132. secp224k1
    // has a 225-bit order, one bit more than its field, so 29 bytes each and 58 in total.
    CK_ULONG length;
  };
  for (const Case& c : {Case{"P-256", "06082A8648CE3D030107", 64}, Case{"P-521", "06052B81040023", 132},
                        Case{"secp224k1", "06052B81040020", 58}}) {
    Pkey key;
    auto [pub, priv] = ecPair(c.name, hexBytes(c.oid), key);
    CK_MECHANISM m{CKM_ECDSA, nullptr, 0};
    ASSERT_EQ(f_->C_SignInit(session_, &m, priv), CKR_OK);
    // For secp224k1 this hash is longer than the 29-byte order, and signing must still succeed.
    Bytes hash(32, 3);
    CK_ULONG n = 0;
    ASSERT_EQ(f_->C_Sign(session_, hash.data(), hash.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, c.length) << c.name;
    Bytes sig(n);
    EXPECT_EQ(f_->C_Sign(session_, hash.data(), hash.size(), sig.data(), &n), CKR_OK) << c.name;
  }
}

TEST_F(Sign, HmacEqualsOpenSsl) {
  startLoggedIn();
  const Bytes keyValue(40, 0x4B);
  CK_OBJECT_HANDLE key = secretKey(CKK_GENERIC_SECRET, keyValue);
  struct Case {
    // The general form takes the wanted MAC length as its parameter and returns that many leading
    // bytes.
    CK_MECHANISM_TYPE plain, general;
    const EVP_MD* md;
  };
  const Case cases[] = {{CKM_MD5_HMAC, CKM_MD5_HMAC_GENERAL, EVP_md5()},
                        {CKM_SHA_1_HMAC, CKM_SHA_1_HMAC_GENERAL, EVP_sha1()},
                        {CKM_SHA256_HMAC, CKM_SHA256_HMAC_GENERAL, EVP_sha256()},
                        {CKM_SHA384_HMAC, CKM_SHA384_HMAC_GENERAL, EVP_sha384()},
                        {CKM_SHA512_HMAC, CKM_SHA512_HMAC_GENERAL, EVP_sha512()}};
  // Long enough to cross several blocks, in uneven parts.
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    unsigned int n = 0;
    Bytes expected(EVP_MAX_MD_SIZE);
    HMAC(c.md, keyValue.data(), static_cast<int>(keyValue.size()), data.data(), data.size(), expected.data(),
         &n);
    // HMAC reports the real length in n. The buffer started at the largest digest size, so it is
    // cut before comparing.
    expected.resize(n);
    Bytes mac;
    ASSERT_EQ(sign({c.plain, nullptr, 0}, key, data, mac), CKR_OK);
    EXPECT_EQ(mac, expected);

    CK_MECHANISM m{c.plain, nullptr, 0};
    ASSERT_EQ(f_->C_SignInit(session_, &m, key), CKR_OK);
    // The parts are 1, 200 and 799 bytes. The first leaves a block partly filled, so the later
    // parts must continue from buffered data and still give the one-shot MAC.
    ASSERT_EQ(f_->C_SignUpdate(session_, data.data(), 1), CKR_OK);
    ASSERT_EQ(f_->C_SignUpdate(session_, data.data() + 1, 200), CKR_OK);
    ASSERT_EQ(f_->C_SignUpdate(session_, data.data() + 201, data.size() - 201), CKR_OK);
    CK_ULONG len = expected.size();
    mac.assign(len, 0);
    ASSERT_EQ(f_->C_SignFinal(session_, mac.data(), &len), CKR_OK);
    EXPECT_EQ(mac, expected);

    CK_ULONG requested = 10;
    CK_MECHANISM general{c.general, &requested, sizeof requested};
    ASSERT_EQ(sign(general, key, data, mac), CKR_OK);
    EXPECT_EQ(mac, Bytes(expected.begin(), expected.begin() + 10));
    // The mechanism holds a pointer to requested, so changing the variable changes the parameter.
    // One byte above the digest size, such as 33 for SHA-256, is refused.
    requested = expected.size() + 1;
    EXPECT_EQ(f_->C_SignInit(session_, &general, key), CKR_MECHANISM_PARAM_INVALID);
  }
  // Requested length 0: an empty MAC without asking the token.
  CK_ULONG zero = 0;
  CK_MECHANISM general{CKM_SHA256_HMAC_GENERAL, &zero, sizeof zero};
  ASSERT_EQ(f_->C_SignInit(session_, &general, key), CKR_OK);
  // Starts at a nonzero size so that the check for 0 proves the call wrote the length.
  CK_ULONG len = 5;
  Bytes out(5);
  EXPECT_EQ(f_->C_Sign(session_, data.data(), data.size(), out.data(), &len), CKR_OK);
  EXPECT_EQ(len, 0u);
}

// Firmware 2.54: the old signing form only, and no multi-part signing.
TEST_F(Sign, OldFirmware) {
  startLoggedIn(2, 54);
  Pkey key;
  auto [pub, priv] = rsaPair(1024, key);
  CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
  // The same mechanism succeeds in the first test, where startLoggedIn gets no version. Here the
  // caller has to hash and build the DigestInfo itself.
  EXPECT_EQ(f_->C_SignInit(session_, &sha1, priv), CKR_MECHANISM_INVALID);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  const Bytes digest = digestOf(EVP_sha256(), kMessage);
  Bytes sig;
  ASSERT_EQ(sign(m, priv, digestInfoSha256(digest), sig), CKR_OK);
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_TRUE(opensslVerifies(key.get(), EVP_sha256(), digest, sig));
  ASSERT_EQ(f_->C_SignInit(session_, &m, priv), CKR_OK);
  // The bytes are just convenient input. The error differs from the CKR_MECHANISM_INVALID that the
  // length query test gets for the same mechanism and call.
  EXPECT_EQ(f_->C_SignUpdate(session_, sig.data(), 4), CKR_FUNCTION_NOT_SUPPORTED);
}

// Sessions of several threads sign at once; each signature is its own.
TEST_F(Sign, ThreadsSignOnTheirOwnSessions) {
  startLoggedIn();
  Pkey key;
  const CK_OBJECT_HANDLE priv = rsaPair(1024, key).second;
  constexpr int kThreads = 4, kRounds = 5;
  std::vector<std::thread> threads;
  // Workers count successes instead of asserting. Any failed step leaves the total short, which
  // the final comparison catches.
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest can be captured by reference
    // since all threads are joined before those locals go away.
    threads.emplace_back([&, t] {
      CK_SESSION_HANDLE h = 0;
      // A signing operation belongs to a session, so threads sharing one would disturb each other.
      // Login applies to all of the application's sessions on the token, so none is needed here.
      if (f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h) != CKR_OK) return;
      for (int round = 0; round < kRounds; ++round) {
        // Rounds stay below 16, so t * 16 + round is unique: thread 3, round 4 gives 52. Each
        // signature covers different data, and one delivered to the wrong thread would fail to
        // verify.
        Bytes data = digestInfoSha256(digestOf(EVP_sha256(), Bytes(1, static_cast<uint8_t>(t * 16 + round))));
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        Bytes sig(128);
        CK_ULONG n = sig.size();
        if (f_->C_SignInit(h, &m, priv) != CKR_OK ||
            f_->C_Sign(h, data.data(), data.size(), sig.data(), &n) != CKR_OK)
          continue;
        // The digest is the last 32 of the 51 DigestInfo bytes.
        if (opensslVerifies(key.get(), EVP_sha256(), Bytes(data.end() - 32, data.end()), sig)) ++good;
      }
      f_->C_CloseSession(h);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kRounds);
}
