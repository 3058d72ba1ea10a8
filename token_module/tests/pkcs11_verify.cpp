// Verification through tovelin11: signatures OpenSSL made and the module's own, on the token (raw
// RSA) and on the host (PSS, ECDSA, HMAC).
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>

#include "crypto_fixture.h"

using namespace p11test;

namespace {

// Checks the verify functions with signatures from two sources: OpenSSL, using the same key as the
// simulated token, and the module itself. The key helpers return token handles and fill an OpenSSL
// key, so one pair serves both sides. For each mechanism a good signature must pass, a changed one
// must be invalid, and one of the wrong length must get the length error. Other tests cover login,
// firmware versions and when a verification ends.
const Bytes kMessage = {'v', 'e', 'r', 'i', 'f', 'y', ' ', 'm', 'e'};

// Signs a digest that is already computed; nothing is hashed here. A null md and a padding of 0
// skip those settings, which is how EC keys are used. The salt length matters only for PSS.
Bytes opensslSign(EVP_PKEY* key, const EVP_MD* md, const Bytes& digest, int padding, int saltLength = 0) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(c);
  if (md) EVP_PKEY_CTX_set_signature_md(c, md);
  if (padding) EVP_PKEY_CTX_set_rsa_padding(c, padding);
  if (padding == RSA_PKCS1_PSS_PADDING) {
    EVP_PKEY_CTX_set_rsa_pss_saltlen(c, saltLength);
    // The mask function uses the same hash as the signature, matching the parameters the tests
    // hand to the module.
    EVP_PKEY_CTX_set_rsa_mgf1_md(c, md);
  }
  size_t n = 0;
  // The first call, without a buffer, returns the largest possible size. An ECDSA signature can
  // turn out shorter, so the result is cut to the real length after the second call.
  EVP_PKEY_sign(c, nullptr, &n, digest.data(), digest.size());
  Bytes out(n);
  EVP_PKEY_sign(c, out.data(), &n, digest.data(), digest.size());
  out.resize(n);
  EVP_PKEY_CTX_free(c);
  return out;
}

// OpenSSL's ECDSA signature as r || s of the order's length.
Bytes opensslEcdsa(EVP_PKEY* key, const Bytes& hash, size_t orderBytes) {
  Bytes der = opensslSign(key, nullptr, hash, 0);
  // d2i_ECDSA_SIG moves the pointer it is given, so it gets a copy and not the buffer's own start.
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  Bytes out(2 * orderBytes);
  // DER drops leading zeros, but the module expects two halves of fixed length. Padding on the
  // left restores them: on P-521 each half has 66 bytes and the whole 132. r and s belong to sig,
  // so they are copied out before it is freed.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(orderBytes));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + orderBytes, static_cast<int>(orderBytes));
  ECDSA_SIG_free(sig);
  return out;
}

}  // namespace

class Verify : public CryptoTest {};

TEST_F(Verify, RsaOnTheTokenAndPssOnTheHost) {
  startLoggedIn();
  Pkey key;
  auto [pub, priv] = rsaPair(2048, key);
  const Bytes sha1 = digestOf(EVP_sha1(), kMessage);

  Bytes sig = opensslSign(key.get(), EVP_sha1(), sha1, RSA_PKCS1_PADDING);
  EXPECT_EQ(verify({CKM_SHA1_RSA_PKCS, nullptr, 0}, pub, kMessage, sig), CKR_OK);
  Bytes bad = sig;
  // One flipped bit keeps the length at 256 bytes, so the mismatch is found by the RSA check. The
  // next call removes a byte and must get the length error instead.
  bad[100] ^= 1;
  EXPECT_EQ(verify({CKM_SHA1_RSA_PKCS, nullptr, 0}, pub, kMessage, bad), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(verify({CKM_SHA1_RSA_PKCS, nullptr, 0}, pub, kMessage, Bytes(sig.begin(), sig.end() - 1)),
            CKR_SIGNATURE_LEN_RANGE);

  // The module's own signature verifies, multi-part too.
  ASSERT_EQ(sign({CKM_SHA1_RSA_PKCS, nullptr, 0}, priv, kMessage, sig), CKR_OK);
  CK_MECHANISM m{CKM_SHA1_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_VerifyInit(session_, &m, pub), CKR_OK);
  ASSERT_EQ(f_->C_VerifyUpdate(session_, const_cast<uint8_t*>(kMessage.data()), 3), CKR_OK);
  // The nine-byte message is split into 3 and 6, and the result must equal that of the single
  // call.
  ASSERT_EQ(f_->C_VerifyUpdate(session_, const_cast<uint8_t*>(kMessage.data()) + 3, kMessage.size() - 3),
            CKR_OK);
  EXPECT_EQ(f_->C_VerifyFinal(session_, sig.data(), sig.size()), CKR_OK);

  // Ties together the names one hash has in the parameters, in the combined mechanism, in the mask
  // function and in OpenSSL.
  struct Hash {
    CK_MECHANISM_TYPE hash, own;
    CK_RSA_PKCS_MGF_TYPE mgf;
    const EVP_MD* md;
  };
  for (const Hash& h : {Hash{CKM_SHA_1, CKM_SHA1_RSA_PKCS_PSS, CKG_MGF1_SHA1, EVP_sha1()},
                        Hash{CKM_SHA256, CKM_SHA256_RSA_PKCS_PSS, CKG_MGF1_SHA256, EVP_sha256()},
                        Hash{CKM_SHA384, CKM_SHA384_RSA_PKCS_PSS, CKG_MGF1_SHA384, EVP_sha384()},
                        Hash{CKM_SHA512, CKM_SHA512_RSA_PKCS_PSS, CKG_MGF1_SHA512, EVP_sha512()}}) {
    SCOPED_TRACE(h.hash);
    const Bytes digest = digestOf(h.md, kMessage);
    // The salt is as long as the digest, 32 bytes for SHA-256, and the parameters must state the
    // length used in signing.
    const int salt = EVP_MD_get_size(h.md);
    CK_RSA_PKCS_PSS_PARAMS params{h.hash, h.mgf, static_cast<CK_ULONG>(salt)};
    sig = opensslSign(key.get(), h.md, digest, RSA_PKCS1_PSS_PADDING, salt);
    // One signature is checked in two ways: CKM_RSA_PKCS_PSS takes the finished digest, and the
    // combined mechanism hashes the message itself.
    EXPECT_EQ(verify({CKM_RSA_PKCS_PSS, &params, sizeof params}, pub, digest, sig), CKR_OK);
    EXPECT_EQ(verify({h.own, &params, sizeof params}, pub, kMessage, sig), CKR_OK);
    bad = sig;
    bad[10] ^= 0x80;
    EXPECT_EQ(verify({h.own, &params, sizeof params}, pub, kMessage, bad), CKR_SIGNATURE_INVALID);
    // Here the first byte is dropped, so a short signature is refused whichever end is missing.
    EXPECT_EQ(
        verify({CKM_RSA_PKCS_PSS, &params, sizeof params}, pub, digest, Bytes(sig.begin() + 1, sig.end())),
        CKR_SIGNATURE_LEN_RANGE);
  }
}

TEST_F(Verify, RawRsaNeedsNoLogin) {
  startWith(5, 120);
  session_ = open();
  Pkey key;
  auto [pub, priv] = rsaPair(1024, key);
  const Bytes digest = digestOf(EVP_sha256(), kMessage);
  // CKM_RSA_PKCS adds no hash identifier, so the caller supplies it: a 19-byte SHA-256 prefix plus
  // the 32-byte digest makes 51 bytes. OpenSSL adds the same prefix itself because it is told the
  // hash.
  Bytes info = hexBytes("3031300D060960864801650304020105000420");
  for (uint8_t b : digest) info.push_back(b);
  const Bytes sig = opensslSign(key.get(), EVP_sha256(), digest, RSA_PKCS1_PADDING);
  EXPECT_EQ(verify({CKM_RSA_PKCS, nullptr, 0}, pub, info, sig), CKR_OK);
  CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
  // The same public key needs a login as soon as the mechanism includes hashing.
  EXPECT_EQ(f_->C_VerifyInit(session_, &sha1, pub), CKR_USER_NOT_LOGGED_IN);
  // The private key is not visible to a public session.
  CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f_->C_VerifyInit(session_, &raw, priv), CKR_KEY_HANDLE_INVALID);
  ASSERT_EQ(login(session_, CKU_USER, "12345678"), CKR_OK);
  // After the login the handle is found, so the error changes from an unknown handle to a key of
  // the wrong kind for verifying.
  EXPECT_EQ(f_->C_VerifyInit(session_, &raw, priv), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(Verify, EcdsaAcceptsOpenSslSignatures) {
  startLoggedIn();
  // orderBytes is the length of r and of s: the order's bits rounded up to bytes, so 521 bits give
  // 66.
  struct Curve {
    const char* name;
    const char* oid;
    const EVP_MD* md;
    size_t orderBytes;
  };
  for (const Curve& c : {Curve{"P-256", "06082A8648CE3D030107", EVP_sha256(), 32},
                         Curve{"P-384", "06052B81040022", EVP_sha384(), 48},
                         Curve{"P-521", "06052B81040023", EVP_sha512(), 66},
                         Curve{"brainpoolP256r1", "06092B2403030208010107", EVP_sha256(), 32},
                         Curve{"brainpoolP512r1", "06092B240303020801010D", EVP_sha512(), 64},
                         Curve{"secp256k1", "06052B8104000A", EVP_sha256(), 32}}) {
    SCOPED_TRACE(c.name);
    Pkey key;
    auto [pub, priv] = ecPair(c.name, hexBytes(c.oid), key);
    const Bytes hash = digestOf(c.md, kMessage);
    Bytes sig = opensslEcdsa(key.get(), hash, c.orderBytes);
    EXPECT_EQ(verify({CKM_ECDSA, nullptr, 0}, pub, hash, sig), CKR_OK);
    Bytes changed = hash;
    // Changes the hash and leaves the signature intact, so the lengths are right and only the
    // curve arithmetic can reject it.
    changed[0] ^= 1;
    EXPECT_EQ(verify({CKM_ECDSA, nullptr, 0}, pub, changed, sig), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(verify({CKM_ECDSA, nullptr, 0}, pub, hash, Bytes(sig.begin(), sig.end() - 1)),
              CKR_SIGNATURE_LEN_RANGE);
    // r = 0 and s = n are out of range, whatever the arithmetic would say.
    Bytes zeroR = sig;
    // Clears the first half, which is r, and keeps s and the total length.
    std::fill(zeroR.begin(), zeroR.begin() + static_cast<long>(c.orderBytes), 0);
    EXPECT_EQ(verify({CKM_ECDSA, nullptr, 0}, pub, hash, zeroR), CKR_SIGNATURE_INVALID);
    // The module's own ECDSA_SHA1 signature.
    ASSERT_EQ(sign({CKM_ECDSA_SHA1, nullptr, 0}, priv, kMessage, sig), CKR_OK);
    EXPECT_EQ(verify({CKM_ECDSA_SHA1, nullptr, 0}, pub, kMessage, sig), CKR_OK);
  }
}

TEST_F(Verify, HmacComparesAndEndsAsItShould) {
  startLoggedIn();
  // The same bytes go to the token as a key and to OpenSSL's HMAC, so both must compute the same
  // value.
  const Bytes keyValue(20, 0x0B);
  CK_OBJECT_HANDLE key = secretKey(CKK_GENERIC_SECRET, keyValue);
  Bytes mac(20);
  unsigned int n = 0;
  HMAC(EVP_sha1(), keyValue.data(), 20, kMessage.data(), kMessage.size(), mac.data(), &n);
  CK_MECHANISM m{CKM_SHA_1_HMAC, nullptr, 0};
  EXPECT_EQ(verify(m, key, kMessage, mac), CKR_OK);
  EXPECT_EQ(verify(m, key, kMessage, Bytes(mac.begin(), mac.end() - 1)), CKR_SIGNATURE_LEN_RANGE);
  Bytes bad = mac;
  // The change is in the last byte, so a comparison that stops early would miss it.
  bad[19] ^= 1;
  EXPECT_EQ(verify(m, key, kMessage, bad), CKR_SIGNATURE_INVALID);
  // C_Verify ended it either way.
  EXPECT_EQ(
      f_->C_Verify(session_, const_cast<uint8_t*>(kMessage.data()), kMessage.size(), mac.data(), mac.size()),
      CKR_OPERATION_NOT_INITIALIZED);

  // Multi-part: a mismatch keeps the verification.
  ASSERT_EQ(f_->C_VerifyInit(session_, &m, key), CKR_OK);
  ASSERT_EQ(f_->C_VerifyUpdate(session_, const_cast<uint8_t*>(kMessage.data()), kMessage.size()), CKR_OK);
  // C_Verify ended its operation on a mismatch, but C_VerifyFinal does not. The next C_VerifyInit
  // therefore finds this session still busy.
  EXPECT_EQ(f_->C_VerifyFinal(session_, bad.data(), bad.size()), CKR_SIGNATURE_INVALID);
  EXPECT_EQ(f_->C_VerifyInit(session_, &m, key), CKR_OPERATION_ACTIVE);

  // A general HMAC of length 0 verifies an empty signature.
  CK_SESSION_HANDLE other = open();
  // The first session still has its verification open, so this case runs in a second one. The
  // parameter is the length of the MAC in bytes.
  CK_ULONG zero = 0;
  CK_MECHANISM general{CKM_SHA256_HMAC_GENERAL, &zero, sizeof zero};
  ASSERT_EQ(f_->C_VerifyInit(other, &general, key), CKR_OK);
  // A null signature pointer is accepted because the agreed length is 0 and nothing is read from
  // it.
  EXPECT_EQ(f_->C_Verify(other, const_cast<uint8_t*>(kMessage.data()), kMessage.size(), nullptr, 0), CKR_OK);
}

TEST_F(Verify, FirmwareConditions) {
  {
    startLoggedIn(4, 10);
    Pkey key;
    auto [pub, priv] = rsaPair(1024, key);
    CK_RSA_PKCS_PSS_PARAMS params{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM m{CKM_SHA256_RSA_PKCS_PSS, &params, sizeof params};
    // On 4.10 the limit applies to one direction: the same mechanism and parameters are refused
    // for verifying and accepted for signing.
    EXPECT_EQ(f_->C_VerifyInit(session_, &m, pub), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f_->C_SignInit(session_, &m, priv), CKR_OK);
  }
  // Firmware 2.54 needs a new start; the inner block has ended, so its key is freed before this.
  TearDown();
  SetUp();
  startLoggedIn(2, 54);
  Pkey key;
  auto [pub, priv] = rsaPair(1024, key);
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  EXPECT_EQ(f_->C_VerifyInit(session_, &raw, pub), CKR_MECHANISM_INVALID);
  CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_VerifyInit(session_, &m, pub), CKR_OK);
  // On this firmware the mechanism can be started but does not take the message in parts.
  EXPECT_EQ(f_->C_VerifyUpdate(session_, const_cast<uint8_t*>(kMessage.data()), 2),
            CKR_FUNCTION_NOT_SUPPORTED);
  // The old firmware verifies on the token (command 13, no mechanism field).
  session_ = open();
  // A newly opened session keeps the following calls apart from the verification started above.
  Bytes sig;
  ASSERT_EQ(sign(m, priv, kMessage, sig), CKR_OK);
  EXPECT_EQ(verify(m, pub, kMessage, sig), CKR_OK);
  // The length stays right, so the old command must also report a wrong signature and not a length
  // error.
  sig[3] ^= 4;
  EXPECT_EQ(verify(m, pub, kMessage, sig), CKR_SIGNATURE_INVALID);
}
