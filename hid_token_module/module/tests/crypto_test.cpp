// The operation contexts through the module's entry points over a simulated token.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>

#include "objects_fixture.h"

namespace {

using namespace hidtest;
using Bytes = std::vector<uint8_t>;

// Each pair of digits becomes one byte, so "010001" gives 01 00 01. The bound i + 1 < h.size()
// drops an odd last digit, an empty string gives no bytes, and std::stoi throws on a pair that
// does not start with a hex digit.
Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Helpers that return a value check with EXPECT, because the ASSERT macros return from the
// function they stand in and compile only where it returns void. A failed check in a helper is
// recorded, but the calling test runs on.
class ModuleCrypto : public TokenWithPins {
 protected:
  // Opens a session on slot 0 and logs the normal user in. The handle is returned even when the
  // login failed, so later failures in a test may only follow from this one.
  CK_SESSION_HANDLE user() {
    CK_SESSION_HANDLE s = open(0);
    EXPECT_EQ(login(s, CKU_USER, kObjectsUser), CKR_OK);
    return s;
  }
  // Makes an RSA pair whose two halves are token objects, so they outlast the session and the
  // library's shutdown. The handles come back by reference because ASSERT_EQ needs a void
  // function. It ends only this helper, so callers start their handles at 0.
  void pair(CK_SESSION_HANDLE s, CK_ULONG bits, CK_OBJECT_HANDLE& pub, CK_OBJECT_HANDLE& priv,
            CK_MECHANISM_TYPE type = CKM_RSA_PKCS_KEY_PAIR_GEN) {
    CK_MECHANISM m = {type, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    // CKA_PRIVATE on the private half means that only a logged-in session finds it, so every
    // restart in a test has to be followed by a new login.
    CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    ASSERT_EQ(f_->C_GenerateKeyPair(s, &m, pt, 2, kt, 2, &pub, &priv), CKR_OK);
  }
  // Creates a key from known bytes, so that openssl can compute with the same value. The template
  // has no CKA_TOKEN, which makes it a session object that goes with its session. All four usage
  // flags are on, so one helper serves both the MAC and the cipher tests.
  CK_OBJECT_HANDLE secret(CK_SESSION_HANDLE s, CK_KEY_TYPE type, const Bytes& value) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()},
                        {CKA_EXTRACTABLE, &yes, 1},
                        {CKA_SIGN, &yes, 1},
                        {CKA_VERIFY, &yes, 1},
                        {CKA_ENCRYPT, &yes, 1},
                        {CKA_DECRYPT, &yes, 1}};
    CK_OBJECT_HANDLE h = 0;
    // The count 8 is the length of the template above and has to change with it.
    EXPECT_EQ(f_->C_CreateObject(s, t, 8, &h), CKR_OK);
    return h;
  }
  // One-shot encryption or decryption; the result code and the output.
  CK_RV crypt(bool encrypt, CK_SESSION_HANDLE s, CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& in,
              Bytes& out) {
    CK_RV rv = encrypt ? f_->C_EncryptInit(s, &m, key) : f_->C_DecryptInit(s, &m, key);
    // A refused set-up returns here with out untouched, and the caller sees the code of the Init
    // call rather than that of the cipher.
    if (rv != CKR_OK) return rv;
    // The 64 spare bytes leave room for a block of padding, so a short buffer never explains a
    // failure. The assignment also overwrites out before the input is read, so in and out must be
    // different vectors.
    out.assign(in.size() + 64, 0);
    CK_ULONG n = out.size();
    rv = encrypt ? f_->C_Encrypt(s, const_cast<uint8_t*>(in.data()), in.size(), out.data(), &n)
                 : f_->C_Decrypt(s, const_cast<uint8_t*>(in.data()), in.size(), out.data(), &n);
    // On success the buffer shrinks to the length the module reported. On failure it becomes
    // empty, so a test cannot compare bytes left from an earlier call.
    out.resize(rv == CKR_OK ? n : 0);
    return rv;
  }
  // Computes the expected ciphertext without the module. With pad off, the input has to be whole
  // blocks. That also lets a test encrypt a last block of its own choosing, including one whose
  // padding is wrong.
  static Bytes openssl_cipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in,
                              bool pad) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // ECB has no IV, so an empty vector is passed on as a null pointer.
    EVP_EncryptInit_ex(c, EVP_get_cipherbyname(name), nullptr, key.data(), iv.empty() ? nullptr : iv.data());
    EVP_CIPHER_CTX_set_padding(c, pad);
    // The padded result is at most one block longer than the input, which 32 spare bytes cover for
    // block sizes of 8 and 16. For 37 bytes of AES-CBC, the update writes 32 and the final call 16
    // more behind them.
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    EVP_EncryptUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    EVP_CIPHER_CTX_free(c);
    out.resize(n + m);
    return out;
  }
  // An empty template matches every object the session may see. One C_FindObjects call takes at
  // most 64 of them, so a test with more objects would get a cut count. The search has to be
  // closed before the session can start another.
  std::vector<CK_OBJECT_HANDLE> all(CK_SESSION_HANDLE s) {
    std::vector<CK_OBJECT_HANDLE> out(64);
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    EXPECT_EQ(f_->C_FindObjects(s, out.data(), out.size(), &n), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    out.resize(n);
    return out;
  }
};

// The count of two is taken once from the running module and once after C_Finalize and
// C_Initialize, when nothing held in the library's memory should help. Only the token objects that
// pair() makes can be found the second time.
TEST_F(ModuleCrypto, GeneratedPairIsFoundAgainAfterRestart) {
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  pair(s, 1024, pub, priv);
  EXPECT_EQ(all(s).size(), 2u);
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slots(CK_TRUE).size(), 1u);
  // C_Finalize ended the old session and its login, so the old handle is dead. Without a new
  // login, the private key would stay out of the count.
  s = user();
  EXPECT_EQ(all(s).size(), 2u);
}

// What a key made on the token says of itself: made here, by which mechanism, and for a private or
// secret key whether it was ever readable or could ever leave; the key pair read back after a restart,
// from the token's files.
TEST_F(ModuleCrypto, GeneratedKeysSayTheyWereMadeHereAndNeverLeft) {
  // Gives the attribute's one byte, or -1 for any other length. Since -1 equals neither CK_TRUE
  // nor CK_FALSE, an attribute that is missing fails both kinds of expectation.
  auto flag = [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    const Bytes v = attribute(s, h, type);
    return v.size() == 1 ? int{v[0]} : -1;
  };
  // An attribute of the wrong size leaves the number at all ones, which equals no mechanism
  // checked here. The bytes are copied with memcpy because the vector's storage is only bytes and
  // not a CK_ULONG.
  auto number = [&](CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    const Bytes v = attribute(s, h, type);
    CK_ULONG n = ~CK_ULONG{0};
    if (v.size() == sizeof n) memcpy(&n, v.data(), sizeof n);
    return n;
  };
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  pair(s, 1024, pub, priv);
  // The first round asks the handles that generation returned. The second restarts the library,
  // finds both keys again by class and asks the same questions, so a flag kept only in memory
  // would fail there.
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "as made");
    if (restarted) {
      ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
      ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
      ASSERT_EQ(slots(CK_TRUE).size(), 1u);
      s = user();
      CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE t = {CKA_CLASS, &cls, sizeof cls};
      CK_ULONG n = 0;
      ASSERT_EQ(f_->C_FindObjectsInit(s, &t, 1), CKR_OK);
      // The search asks for at most one handle, so n == 1 shows that a private key exists, not
      // that it is the only one.
      ASSERT_EQ(f_->C_FindObjects(s, &priv, 1, &n), CKR_OK);
      ASSERT_EQ(n, 1u);
      // The template holds a pointer to cls, so changing cls here turns the same template into a
      // search for the public key.
      cls = CKO_PUBLIC_KEY;
      ASSERT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
      ASSERT_EQ(f_->C_FindObjectsInit(s, &t, 1), CKR_OK);
      ASSERT_EQ(f_->C_FindObjects(s, &pub, 1, &n), CKR_OK);
      ASSERT_EQ(n, 1u);
      ASSERT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    }
    for (CK_OBJECT_HANDLE h : {pub, priv}) {
      EXPECT_EQ(flag(s, h, CKA_LOCAL), CK_TRUE);
      EXPECT_EQ(number(s, h, CKA_KEY_GEN_MECHANISM), CKM_RSA_PKCS_KEY_PAIR_GEN);
    }
    EXPECT_EQ(flag(s, priv, CKA_ALWAYS_SENSITIVE), CK_TRUE);
    EXPECT_EQ(flag(s, priv, CKA_NEVER_EXTRACTABLE), CK_TRUE);
  }

  // Secret keys: never extractable unless made extractable, always sensitive only when made sensitive.
  const struct {
    const char* made;
    // The attribute set to true in the template, or 0 for none. CKA_CLASS has the value 0 too, so
    // this table could not ask for that attribute.
    CK_ATTRIBUTE_TYPE set;
    int always_sensitive, never_extractable;
  } secrets[] = {
      {"by default", 0, CK_FALSE, CK_TRUE},
      {"sensitive", CKA_SENSITIVE, CK_TRUE, CK_TRUE},
      {"extractable", CKA_EXTRACTABLE, CK_FALSE, CK_FALSE},
  };
  for (const auto& c : secrets) {
    SCOPED_TRACE(c.made);
    CK_MECHANISM m = {CKM_AES_KEY_GEN, nullptr, 0};
    CK_ULONG length = 16;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE t[] = {{CKA_VALUE_LEN, &length, sizeof length}, {c.set, &yes, 1}};
    CK_OBJECT_HANDLE k = 0;
    // With no attribute to set, the count is 1, and the module never sees the second template
    // entry, whose type would be 0.
    ASSERT_EQ(f_->C_GenerateKey(s, &m, t, c.set ? 2 : 1, &k), CKR_OK);
    EXPECT_EQ(flag(s, k, CKA_LOCAL), CK_TRUE);
    EXPECT_EQ(number(s, k, CKA_KEY_GEN_MECHANISM), CKM_AES_KEY_GEN);
    EXPECT_EQ(flag(s, k, CKA_ALWAYS_SENSITIVE), c.always_sensitive);
    EXPECT_EQ(flag(s, k, CKA_NEVER_EXTRACTABLE), c.never_extractable);
  }
}

}  // namespace

namespace {

// The key is created from known bytes, so openssl can compute the same MAC and digest outside the
// module. The one key then serves as the MAC key and as the base key of the derivations.
TEST_F(ModuleCrypto, HmacAndDerivationEqualOpenssl) {
  CK_SESSION_HANDLE s = user();
  const Bytes key(20, 0x0b), data = {'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'};
  CK_OBJECT_HANDLE k = secret(s, CKK_GENERIC_SECRET, key);
  CK_MECHANISM m = {CKM_SHA256_HMAC, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(s, &m, k), CKR_OK);
  uint8_t mac[64];
  CK_ULONG n = sizeof mac;
  ASSERT_EQ(f_->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), mac, &n), CKR_OK);
  unsigned theirs_len = 0;
  uint8_t theirs[64];
  HMAC(EVP_sha256(), key.data(), key.size(), data.data(), data.size(), theirs, &theirs_len);
  ASSERT_EQ(n, theirs_len);
  EXPECT_EQ(Bytes(mac, mac + n), Bytes(theirs, theirs + n));
  ASSERT_EQ(f_->C_VerifyInit(s, &m, k), CKR_OK);
  EXPECT_EQ(f_->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), mac, n), CKR_OK);
  // A finished C_Verify ends the operation whatever its result, so each check needs its own
  // C_VerifyInit.
  ASSERT_EQ(f_->C_VerifyInit(s, &m, k), CKR_OK);
  // The first 16 bytes of the right MAC are refused: this mechanism takes the full 32 bytes and no
  // shortened form.
  EXPECT_EQ(f_->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), mac, 16), CKR_SIGNATURE_INVALID);
  // One flipped bit at the full length shows that the content is compared as well as the length.
  mac[0] ^= 1;
  ASSERT_EQ(f_->C_VerifyInit(s, &m, k), CKR_OK);
  EXPECT_EQ(f_->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), mac, n), CKR_SIGNATURE_INVALID);

  // Derivation takes the digest of the base key's value, cut to the new key's length.
  uint8_t digest[32];
  SHA256(key.data(), key.size(), digest);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  // The length comes from CKA_VALUE_LEN or else from the key type. SHA-256 gives 32 bytes: DES3
  // takes 24 of them and a length of 10 takes 10, but 40 is too many. MD5 gives 16, which is too
  // few for the 24 of DES3.
  struct Case {
    CK_MECHANISM_TYPE mech;
    CK_KEY_TYPE type;  // ~0 for none
    CK_ULONG length;   // 0 for none
    CK_RV rv;
    size_t expect;
  } cases[] = {{CKM_SHA256_KEY_DERIVATION, CKK_DES3, 0, CKR_OK, 24},
               {CKM_SHA256_KEY_DERIVATION, ~0ul, 10, CKR_OK, 10},
               {CKM_SHA256_KEY_DERIVATION, ~0ul, 40, CKR_KEY_SIZE_RANGE, 0},
               {CKM_MD5_KEY_DERIVATION, CKK_DES3, 0, CKR_KEY_SIZE_RANGE, 0}};
  for (const Case& c : cases) {
    CK_MECHANISM dm = {c.mech, nullptr, 0};
    // The case is const while a template entry wants a plain pointer, so type and length are
    // copied into locals that live through the call.
    CK_KEY_TYPE type = c.type;
    CK_ULONG length = c.length;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> t = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
    if (c.type != ~0ul) t.push_back({CKA_KEY_TYPE, &type, sizeof type});
    if (c.length) t.push_back({CKA_VALUE_LEN, &length, sizeof length});
    CK_OBJECT_HANDLE d = 0;
    ASSERT_EQ(f_->C_DeriveKey(s, &dm, k, t.data(), t.size(), &d), c.rv) << c.mech << " " << c.length;
    if (c.rv == CKR_OK) {
      // The value equals the start of the digest byte for byte, so a DES key derived this way
      // keeps the digest's bits with no parity correction. It can be read only because the
      // template turned CKA_SENSITIVE off.
      EXPECT_EQ(attribute(s, d, CKA_VALUE), Bytes(digest, digest + c.expect));
    }
  }
}

TEST_F(ModuleCrypto, HostBlockCiphersEqualOpenssl) {
  CK_SESSION_HANDLE s = user();
  // The published AES-128 example block.
  const Bytes aes_key = hex("009e604a6e419cd6a010ed980eea3d8a");
  CK_OBJECT_HANDLE aes = secret(s, CKK_AES, aes_key);
  Bytes out;
  ASSERT_EQ(crypt(true, s, {CKM_AES_ECB, nullptr, 0}, aes, hex("00112233445566778899aabbccddeeff"), out),
            CKR_OK);
  EXPECT_EQ(out, hex("69c4e0d86a7b0430d8cdb78070b4c55a"));

  // 37 bytes are no whole number of blocks, so padding adds 11 to make 48. The bytes i * 7 reach
  // 252 at most and therefore all differ, which shows up any block that is swapped or repeated.
  Bytes iv(16, 0x5a), data(37);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(crypt(true, s, {CKM_AES_CBC_PAD, iv.data(), 16}, aes, data, out), CKR_OK);
  EXPECT_EQ(out, openssl_cipher("AES-128-CBC", aes_key, iv, data, true));
  Bytes back;
  ASSERT_EQ(crypt(false, s, {CKM_AES_CBC_PAD, iv.data(), 16}, aes, out, back), CKR_OK);
  EXPECT_EQ(back, data);
  // A last block whose padding is wrong anywhere is refused whole.
  Bytes bad = openssl_cipher("AES-128-CBC", aes_key, iv, Bytes(32, 17), false);
  EXPECT_EQ(crypt(false, s, {CKM_AES_CBC_PAD, iv.data(), 16}, aes, bad, back), CKR_ENCRYPTED_DATA_INVALID);
  // The last byte says two bytes of padding, a length that is allowed, but the byte before it is 9
  // instead of 2. A check of the last byte alone would accept this block.
  Bytes nearly(32, 3);
  nearly[31] = 2;
  nearly[30] = 9;
  bad = openssl_cipher("AES-128-CBC", aes_key, iv, nearly, false);
  EXPECT_EQ(crypt(false, s, {CKM_AES_CBC_PAD, iv.data(), 16}, aes, bad, back), CKR_ENCRYPTED_DATA_INVALID);

  // Multi-part CBC-PAD decryption keeps the last block back for the padding.
  ASSERT_EQ(crypt(true, s, {CKM_AES_CBC_PAD, iv.data(), 16}, aes, Bytes(32, 1), out), CKR_OK);
  ASSERT_EQ(out.size(), 48u);
  CK_MECHANISM pad = {CKM_AES_CBC_PAD, iv.data(), 16};
  ASSERT_EQ(f_->C_DecryptInit(s, &pad, aes), CKR_OK);
  uint8_t part[64];
  // The expected lengths are 0, 16 and 16. The first block is held back because it might be the
  // last, and each further block releases the one before it. The third, which is all padding,
  // stays inside for the final call.
  for (size_t i = 0, expect = 0; i < 3; ++i, expect = 16) {
    CK_ULONG n = sizeof part;
    ASSERT_EQ(f_->C_DecryptUpdate(s, out.data() + 16 * i, 16, part, &n), CKR_OK);
    EXPECT_EQ(n, expect) << i;
  }
  // A null buffer only asks for the length and leaves the operation open. The answer is 16, the
  // most the held block could give, while the real call then finds a full block of padding and
  // returns 0 bytes.
  CK_ULONG n = 0;
  ASSERT_EQ(f_->C_DecryptFinal(s, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  ASSERT_EQ(f_->C_DecryptFinal(s, part, &n), CKR_OK);
  EXPECT_EQ(n, 0u);

  // Two-key triple DES is K1 K2 K1; DES and 3DES CBC against openssl.
  Bytes k2 = hex("0123456789abcdeffedcba9876543210"), iv8(8, 0x11);
  Bytes k3 = k2;
  // The first 8 bytes of the 16-byte key are appended, which gives openssl the 24 bytes it wants.
  // The module gets only the 16 bytes of a CKK_DES2 key and has to do the same itself.
  k3.insert(k3.end(), k2.begin(), k2.begin() + 8);
  CK_OBJECT_HANDLE des3 = secret(s, CKK_DES2, k2);
  ASSERT_EQ(crypt(true, s, {CKM_DES3_CBC, iv8.data(), 8}, des3, Bytes(24, 9), out), CKR_OK);
  EXPECT_EQ(out, openssl_cipher("DES-EDE3-CBC", k3, iv8, Bytes(24, 9), false));
  CK_OBJECT_HANDLE des = secret(s, CKK_DES, hex("133457799bbcdff1"));
  ASSERT_EQ(crypt(true, s, {CKM_DES_ECB, nullptr, 0}, des, hex("0123456789abcdef"), out), CKR_OK);
  EXPECT_EQ(out, hex("85e813540f0ab405"));
  CK_OBJECT_HANDLE rc4 = secret(s, CKK_RC4, hex("0102030405"));
  // RC4 combines its key stream with the data by exclusive or, so a plaintext of zeros makes the
  // output the key stream itself.
  ASSERT_EQ(crypt(true, s, {CKM_RC4, nullptr, 0}, rc4, Bytes(16, 0), out), CKR_OK);
  EXPECT_EQ(out, hex("b2396305f03dc027ccc3524a0a1118a8"));

  // RC2 with 128 effective bits, the published example; a CBC parameter of the wrong size is refused.
  CK_OBJECT_HANDLE rc2 = secret(s, CKK_RC2, hex("88333dd7dc0698b55168795b5e37d6ba"));
  // For RC2 in ECB mode, the mechanism parameter is the number of effective key bits, passed as a
  // CK_ULONG.
  CK_ULONG effective = 128;
  ASSERT_EQ(crypt(true, s, {CKM_RC2_ECB, &effective, sizeof effective}, rc2, Bytes(8, 0), out), CKR_OK);
  EXPECT_EQ(out, hex("2269552ab0f85ca6"));
  // The CBC parameter of RC2 is a structure with the effective bits and an IV of 8 bytes. Ten
  // bytes are not its size.
  uint8_t ten[10] = {};
  CK_MECHANISM rc2_short = {CKM_RC2_CBC, ten, sizeof ten};
  EXPECT_EQ(f_->C_EncryptInit(s, &rc2_short, rc2), CKR_MECHANISM_PARAM_INVALID);

  // Refused set-ups.
  CK_MECHANISM no_iv = {CKM_AES_CBC, nullptr, 0}, short_iv = {CKM_AES_CBC, iv.data(), 8};
  EXPECT_EQ(f_->C_EncryptInit(s, &no_iv, aes), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(f_->C_EncryptInit(s, &short_iv, aes), CKR_MECHANISM_PARAM_INVALID);
  CK_OBJECT_HANDLE mac_only = secret(s, CKK_GENERIC_SECRET, Bytes(16, 1));
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE off = {CKA_ENCRYPT, &no, 1};
  ASSERT_EQ(f_->C_SetAttributeValue(s, mac_only, &off, 1), CKR_OK);
  CK_MECHANISM ecb16 = {CKM_AES_ECB, nullptr, 0};
  // The key has the wrong type and has also lost CKA_ENCRYPT. The code expected here is the one
  // for the type, so the module has to check the type before the permission.
  EXPECT_EQ(f_->C_EncryptInit(s, &ecb16, mac_only), CKR_KEY_TYPE_INCONSISTENT);
  // The module stores an AES key of 20 bytes without complaint. Its length is checked only when a
  // cipher is set up with it, and the DES3 key of 20 bytes below behaves the same way.
  CK_OBJECT_HANDLE odd = secret(s, CKK_AES, Bytes(20, 1));
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  EXPECT_EQ(f_->C_EncryptInit(s, &ecb, odd), CKR_KEY_SIZE_RANGE);
  CK_OBJECT_HANDLE short3 = secret(s, CKK_DES3, Bytes(20, 1));
  CK_MECHANISM e3 = {CKM_DES3_ECB, nullptr, 0};
  EXPECT_EQ(f_->C_EncryptInit(s, &e3, short3), CKR_KEY_SIZE_RANGE);
  // This set-up succeeds only if the refused ones above left no operation open in the session.
  // Otherwise the answer would be CKR_OPERATION_ACTIVE.
  ASSERT_EQ(f_->C_EncryptInit(s, &ecb, aes), CKR_OK);
  uint8_t b[16];
  n = sizeof b;
  // ECB adds no padding, so 15 bytes cannot make a block and are refused.
  EXPECT_EQ(f_->C_Encrypt(s, b, 15, b, &n), CKR_DATA_LEN_RANGE);
}

// AES without a length gets 16 bytes and accepts 32, but refuses 20. DES has one fixed length: a
// request for 16 is not an error and still gives 8. The generic secret has an upper bound, which
// 129 exceeds.
TEST_F(ModuleCrypto, TokenSecretKeysTakeTheirLengths) {
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  struct Case {
    CK_MECHANISM_TYPE mech;
    CK_ULONG asked;  // 0 for no CKA_VALUE_LEN
    CK_RV rv;
    size_t length;
  } cases[] = {{CKM_AES_KEY_GEN, 0, CKR_OK, 16},
               {CKM_AES_KEY_GEN, 32, CKR_OK, 32},
               {CKM_AES_KEY_GEN, 20, CKR_KEY_SIZE_RANGE, 0},
               {CKM_DES_KEY_GEN, 16, CKR_OK, 8},
               {CKM_DES3_KEY_GEN, 0, CKR_OK, 24},
               {CKM_GENERIC_SECRET_KEY_GEN, 129, CKR_KEY_SIZE_RANGE, 0}};
  for (const Case& c : cases) {
    CK_MECHANISM m = {c.mech, nullptr, 0};
    CK_ULONG asked = c.asked;
    CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> t = {
        {CKA_CLASS, &cls, sizeof cls}, {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
    if (asked) t.push_back({CKA_VALUE_LEN, &asked, sizeof asked});
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(f_->C_GenerateKey(s, &m, t.data(), t.size(), &k), c.rv) << c.mech << " " << c.asked;
    if (c.rv == CKR_OK) {
      // The length is measured on the value itself, which can be read because the template makes
      // the key neither sensitive nor unextractable.
      EXPECT_EQ(attribute(s, k, CKA_VALUE).size(), c.length) << c.mech;
    }
  }
}

TEST_F(ModuleCrypto, X931SignaturesAndKeySizes) {
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  pair(s, 1024, pub, priv, CKM_RSA_X9_31_KEY_PAIR_GEN);
  // The template names no public exponent, so this is the module's default, 65537, stored in three
  // bytes without leading zeros.
  const Bytes exponent = attribute(s, pub, CKA_PUBLIC_EXPONENT);
  EXPECT_EQ(exponent, hex("010001"));

  // A short buffer keeps the operation for the repeated call.
  CK_MECHANISM pkcs = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  uint8_t one[1], full[128];
  CK_ULONG length = sizeof one;
  ASSERT_EQ(f_->C_SignInit(s, &pkcs, priv), CKR_OK);
  // The refused call writes the needed length, 128, into length. The repeated call passes that
  // back with the larger buffer and succeeds, which ends the operation, so the C_SignUpdate after
  // it finds none.
  EXPECT_EQ(f_->C_Sign(s, one, 1, one, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(f_->C_Sign(s, one, 1, full, &length), CKR_OK);
  EXPECT_EQ(f_->C_SignUpdate(s, one, 1), CKR_OPERATION_NOT_INITIALIZED);

  Bytes data = {'x', '9', '3', '1'};
  CK_MECHANISM m = {CKM_SHA1_RSA_X9_31, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(s, &m, priv), CKR_OK);
  uint8_t sig[128];
  CK_ULONG n = sizeof sig;
  ASSERT_EQ(f_->C_Sign(s, data.data(), data.size(), sig, &n), CKR_OK);
  ASSERT_EQ(n, 128u);
  ASSERT_EQ(f_->C_VerifyInit(s, &m, pub), CKR_OK);
  EXPECT_EQ(f_->C_Verify(s, data.data(), data.size(), sig, n), CKR_OK);
  // The public operation shows the block: 6B, 104 x BB, BA, the SHA-1 digest, 33, CC.
  Bytes block;
  // Raw RSA with the public key undoes the signature and shows the padded block as it was signed.
  // A sign-and-verify round trip alone would miss a padding mistake made the same way on both
  // sides.
  ASSERT_EQ(crypt(true, s, {CKM_RSA_X_509, nullptr, 0}, pub, Bytes(sig, sig + 128), block), CKR_OK);
  Bytes expect = {0x6B};
  // The key has 128 bytes. The digest takes 20 and the bytes 6B, BA, 33 and CC take 4, so 104 are
  // left for the filler.
  expect.insert(expect.end(), 104, 0xBB);
  expect.push_back(0xBA);
  uint8_t d[20];
  SHA1(data.data(), data.size(), d);
  expect.insert(expect.end(), d, d + 20);
  expect.push_back(0x33);
  expect.push_back(0xCC);
  EXPECT_EQ(block, expect);
  data[0] ^= 1;
  ASSERT_EQ(f_->C_VerifyInit(s, &m, pub), CKR_OK);
  EXPECT_EQ(f_->C_Verify(s, data.data(), data.size(), sig, n), CKR_SIGNATURE_INVALID);

  // Data of k - 3 bytes pads to 6B BA data CC, which the module verifies again.
  CK_MECHANISM plain = {CKM_RSA_X9_31, nullptr, 0};
  // With k = 128, the 125 data bytes and the three fixed ones fill the block exactly, which leaves
  // no room for BB filler.
  Bytes long_data(125, 0x42);
  ASSERT_EQ(f_->C_SignInit(s, &plain, priv), CKR_OK);
  n = sizeof sig;
  ASSERT_EQ(f_->C_Sign(s, long_data.data(), long_data.size(), sig, &n), CKR_OK);
  ASSERT_EQ(f_->C_VerifyInit(s, &plain, pub), CKR_OK);
  EXPECT_EQ(f_->C_Verify(s, long_data.data(), long_data.size(), sig, n), CKR_OK);

  // Key sizes the token cannot make, and identifiers that disagree.
  CK_MECHANISM gen = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  // This size lies below the 2048 bits above which pairs are made in the host, so the host path
  // does not step in and the request is refused.
  CK_ULONG bits = 1536;
  CK_ATTRIBUTE pt[] = {{CKA_TOKEN, &yes, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_ID, (void*)"a", 1}};
  CK_ATTRIBUTE kt[] = {{CKA_TOKEN, &yes, 1}, {CKA_ID, (void*)"a", 1}};
  EXPECT_EQ(f_->C_GenerateKeyPair(s, &gen, pt, 3, kt, 2, &pub, &priv), CKR_ATTRIBUTE_VALUE_INVALID);
  // The template points to bits, so the size becomes a valid one. The identifiers "a" and "b" are
  // then the only reason left for a refusal.
  bits = 1024;
  kt[1].pValue = (void*)"b";
  EXPECT_EQ(f_->C_GenerateKeyPair(s, &gen, pt, 3, kt, 2, &pub, &priv), CKR_TEMPLATE_INCONSISTENT);
}

// A 3072-bit key lives in its object file and signs in the host; openssl checks the signature.
TEST_F(ModuleCrypto, LargeImportedKeySignsInTheHostAndWrapsKeys) {
  CK_SESSION_HANDLE s = user();
  EVP_PKEY* pkey = EVP_RSA_gen(3072);
  ASSERT_NE(pkey, nullptr);
  // openssl allocates the number because bn starts as null, and the lambda frees it after copying.
  // BN_bn2bin writes the highest byte first and no leading zeros, the form PKCS #11 uses for big
  // integers.
  auto number = [&](const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    Bytes v(BN_num_bytes(bn));
    BN_bn2bin(bn, v.data());
    BN_free(bn);
    return v;
  };
  Bytes nn = number(OSSL_PKEY_PARAM_RSA_N), e = number(OSSL_PKEY_PARAM_RSA_E),
        d = number(OSSL_PKEY_PARAM_RSA_D);
  CK_OBJECT_CLASS pc = CKO_PRIVATE_KEY, uc = CKO_PUBLIC_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  // The private key is given by modulus and exponents alone, without its primes, so signing has to
  // work from these three values.
  CK_ATTRIBUTE kt[] = {{CKA_CLASS, &pc, sizeof pc},
                       {CKA_KEY_TYPE, &rsa, sizeof rsa},
                       {CKA_TOKEN, &yes, 1},
                       {CKA_PRIVATE, &yes, 1},
                       {CKA_MODULUS, nn.data(), nn.size()},
                       {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                       {CKA_PRIVATE_EXPONENT, d.data(), d.size()}};
  // The public key has no CKA_TOKEN and so lasts only as long as the session, unlike the private
  // key above it.
  CK_ATTRIBUTE pt[] = {{CKA_CLASS, &uc, sizeof uc},
                       {CKA_KEY_TYPE, &rsa, sizeof rsa},
                       {CKA_MODULUS, nn.data(), nn.size()},
                       {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
  CK_OBJECT_HANDLE priv = 0, pub = 0;
  ASSERT_EQ(f_->C_CreateObject(s, kt, 7, &priv), CKR_OK);
  ASSERT_EQ(f_->C_CreateObject(s, pt, 4, &pub), CKR_OK);

  const Bytes data = {'b', 'i', 'g', ' ', 'k', 'e', 'y'};
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(s, &m, priv), CKR_OK);
  uint8_t sig[384];
  CK_ULONG n = sizeof sig;
  ASSERT_EQ(f_->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), sig, &n), CKR_OK);
  ASSERT_EQ(n, 384u);
  EVP_MD_CTX* v = EVP_MD_CTX_new();
  // openssl checks the signature with its own key object, so the module's verification cannot hide
  // a mistake in its signing.
  ASSERT_EQ(EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, pkey), 1);
  EXPECT_EQ(EVP_DigestVerify(v, sig, n, data.data(), data.size()), 1);
  EVP_MD_CTX_free(v);
  EVP_PKEY_free(pkey);
  // A signature that does not verify in the host is a bad signature, whatever the padding turned into.
  ASSERT_EQ(f_->C_VerifyInit(s, &m, pub), CKR_OK);
  EXPECT_EQ(f_->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), sig, n), CKR_OK);
  sig[100] ^= 0x40;
  ASSERT_EQ(f_->C_VerifyInit(s, &m, pub), CKR_OK);
  EXPECT_EQ(f_->C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), sig, n), CKR_SIGNATURE_INVALID);

  // X9.31 has no host form: a key larger than the token's is refused, not cut down.
  CK_MECHANISM x931 = {CKM_RSA_X9_31, nullptr, 0};
  // The set-up accepts the large key, and the refusal comes only with C_Sign. That failure ends
  // the operation, which the next C_SignInit on the same session relies on.
  ASSERT_EQ(f_->C_SignInit(s, &x931, priv), CKR_OK);
  n = sizeof sig;
  EXPECT_EQ(f_->C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), sig, &n), CKR_KEY_SIZE_RANGE);

  // CKM_RSA_PKCS data of 256 bytes in parts fits the buffer; one byte more does not.
  CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_SignInit(s, &raw, priv), CKR_OK);
  // PKCS #1 padding would let a 3072-bit key take 384 - 11 = 373 bytes. The refusal at 257
  // therefore comes from the size of the collecting buffer and not from the key.
  Bytes part(128, 1);
  EXPECT_EQ(f_->C_SignUpdate(s, part.data(), 128), CKR_OK);
  EXPECT_EQ(f_->C_SignUpdate(s, part.data(), 128), CKR_OK);
  EXPECT_EQ(f_->C_SignUpdate(s, part.data(), 1), CKR_DATA_LEN_RANGE);

  // An AES key wrapped with the RSA key unwraps to the same value.
  const Bytes value = hex("00112233445566778899aabbccddeeff");
  CK_OBJECT_HANDLE aes = secret(s, CKK_AES, value);
  uint8_t wrapped[384];
  n = sizeof wrapped;
  ASSERT_EQ(f_->C_WrapKey(s, &raw, pub, aes, wrapped, &n), CKR_OK);
  CK_OBJECT_CLASS sc = CKO_SECRET_KEY;
  CK_KEY_TYPE at = CKK_AES;
  CK_BBOOL no = CK_FALSE;
  // No length is given, so the new key's length follows from the recovered data. CKA_SENSITIVE is
  // off to let the test read the value back.
  CK_ATTRIBUTE ut[] = {{CKA_CLASS, &sc, sizeof sc},
                       {CKA_KEY_TYPE, &at, sizeof at},
                       {CKA_SENSITIVE, &no, 1},
                       {CKA_EXTRACTABLE, &yes, 1}};
  CK_OBJECT_HANDLE back = 0;
  ASSERT_EQ(f_->C_UnwrapKey(s, &raw, priv, wrapped, n, ut, 4, &back), CKR_OK);
  EXPECT_EQ(attribute(s, back, CKA_VALUE), value);
}

}  // namespace

namespace {

TEST_F(ModuleCrypto, TokenCipherThroughTheSessionKeyContainer) {
  // The container is put straight into the simulated token's state before the session opens. It
  // takes its id from the application's counter and advances it, so a container made later gets a
  // different one.
  fw_->withState([](hidsim::TokenState& st) {
    auto& app = st.applications[0];
    hidsim::ContainerRecord c;
    c.name = "\xF0\xF1\xF2\xF3\xF4\xF5\xF6\xF7";
    c.id = app.nextContainerId++;
    c.hidden = true;
    app.containers.push_back(c);
  });
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_SENSITIVE, &no, 1}, {CKA_EXTRACTABLE, &yes, 1}};
  CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE k = 0;
  ASSERT_EQ(f_->C_GenerateKey(s, &gen, t, 3, &k), CKR_OK);
  const Bytes value = attribute(s, k, CKA_VALUE);
  ASSERT_EQ(value.size(), 16u);

  Bytes data(32);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  Bytes out, back;
  // The mechanism is the one for key generation, used here to set up a cipher. The comparison with
  // openssl shows what it does in that role: AES-128 in ECB mode without padding.
  ASSERT_EQ(crypt(true, s, gen, k, data, out), CKR_OK);
  EXPECT_EQ(out, openssl_cipher("AES-128-ECB", value, {}, data, false));
  ASSERT_EQ(crypt(false, s, gen, k, out, back), CKR_OK);
  EXPECT_EQ(back, data);

  // A token key wraps another token key and unwraps it to the same value; a session key is not wrapped.
  CK_ATTRIBUTE on_token[] = {{CKA_CLASS, &cls, sizeof cls},
                             {CKA_SENSITIVE, &no, 1},
                             {CKA_EXTRACTABLE, &yes, 1},
                             {CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE stored = 0, session_key = 0, back_key = 0;
  ASSERT_EQ(f_->C_GenerateKey(s, &gen, on_token, 4, &stored), CKR_OK);
  ASSERT_EQ(f_->C_GenerateKey(s, &gen, t, 3, &session_key), CKR_OK);
  uint8_t wrapped[64];
  CK_ULONG n = sizeof wrapped;
  // The wrapped key has 16 bytes, which is one whole block, so the result has 16 bytes too and
  // carries no padding.
  ASSERT_EQ(f_->C_WrapKey(s, &gen, k, stored, wrapped, &n), CKR_OK);
  ASSERT_EQ(n, 16u);
  CK_KEY_TYPE aes_type = CKK_AES;
  CK_ATTRIBUTE ut[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &aes_type, sizeof aes_type}, {CKA_SENSITIVE, &no, 1}};
  ASSERT_EQ(f_->C_UnwrapKey(s, &gen, k, wrapped, n, ut, 3, &back_key), CKR_OK);
  EXPECT_EQ(attribute(s, back_key, CKA_VALUE), attribute(s, stored, CKA_VALUE));
  n = sizeof wrapped;
  // The only difference between this key and the one wrapped above is the missing CKA_TOKEN, so
  // the refusal depends on where the key lives.
  EXPECT_EQ(f_->C_WrapKey(s, &gen, k, session_key, wrapped, &n), CKR_FUNCTION_NOT_SUPPORTED);

  // Only secret keys reach the token's cipher.
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  pair(s, 1024, pub, priv);
  EXPECT_EQ(f_->C_EncryptInit(s, &gen, pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

}  // namespace

namespace {

// One session holds an encryption and a digest at the same time. The combined call has to hash the
// plaintext and return the ciphertext, and the two results are compared with openssl separately.
TEST_F(ModuleCrypto, DualFunctionsFeedTheSecondOperationWithThePlaintext) {
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_HANDLE aes = secret(s, CKK_AES, Bytes(16, 7));
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0}, sha = {CKM_SHA256, nullptr, 0};
  Bytes plain(32, 0x21), cipher(32), digest(32);
  ASSERT_EQ(f_->C_EncryptInit(s, &ecb, aes), CKR_OK);
  ASSERT_EQ(f_->C_DigestInit(s, &sha), CKR_OK);
  CK_ULONG n = cipher.size();
  ASSERT_EQ(f_->C_DigestEncryptUpdate(s, plain.data(), plain.size(), cipher.data(), &n), CKR_OK);
  EXPECT_EQ(n, 32u);
  // The key's own value goes into the same digest.
  ASSERT_EQ(f_->C_DigestKey(s, aes), CKR_OK);
  n = digest.size();
  ASSERT_EQ(f_->C_DigestFinal(s, digest.data(), &n), CKR_OK);
  // The digest covers 48 bytes in the order of the calls: the 32 of plaintext, then the key's 16
  // bytes of value 7.
  Bytes both = plain;
  both.insert(both.end(), 16, 7);
  uint8_t expect[32];
  SHA256(both.data(), both.size(), expect);
  EXPECT_EQ(digest, Bytes(expect, expect + 32));
  EXPECT_EQ(cipher, openssl_cipher("AES-128-ECB", Bytes(16, 7), {}, plain, false));
}

}  // namespace

namespace {

TEST_F(ModuleCrypto, UnwrappedPrivateKeyTakesItsComponents) {
  CK_SESSION_HANDLE s = user();
  Bytes aes_key(16, 0x33), iv(16, 0x44);
  CK_OBJECT_HANDLE aes = secret(s, CKK_AES, aes_key);
  CK_BBOOL yes = CK_TRUE;
  // The secret() helper does not set CKA_UNWRAP, so the permission is added to the key before it
  // is used for unwrapping.
  CK_ATTRIBUTE unwrap = {CKA_UNWRAP, &yes, 1};
  ASSERT_EQ(f_->C_SetAttributeValue(s, aes, &unwrap, 1), CKR_OK);
  EVP_PKEY* pkey = EVP_RSA_gen(1024);
  ASSERT_NE(pkey, nullptr);
  // The first call only measures. The second writes the key and moves the pointer it is given past
  // the end, which is why p is a separate variable.
  int len = i2d_PrivateKey(pkey, nullptr);
  Bytes der(len);
  uint8_t* p = der.data();
  i2d_PrivateKey(pkey, &p);
  BIGNUM* n = nullptr;
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  Bytes modulus(BN_num_bytes(n));
  BN_bn2bin(n, modulus.data());
  BN_free(n);
  EVP_PKEY_free(pkey);
  Bytes wrapped = openssl_cipher("AES-128-CBC", aes_key, iv, der, true);

  CK_MECHANISM m = {CKM_AES_CBC_PAD, iv.data(), 16};
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  // The template says only that this is an RSA private key. The modulus and exponent read back
  // below can therefore come only from the unwrapped bytes.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &rsa, sizeof rsa}};
  CK_OBJECT_HANDLE k = 0;
  ASSERT_EQ(f_->C_UnwrapKey(s, &m, aes, wrapped.data(), wrapped.size(), t, 2, &k), CKR_OK);
  EXPECT_EQ(attribute(s, k, CKA_MODULUS), modulus);
  EXPECT_EQ(attribute(s, k, CKA_PUBLIC_EXPONENT), hex("010001"));

  // Bytes that are no key are refused.
  Bytes junk = openssl_cipher("AES-128-CBC", aes_key, iv, Bytes(40, 5), true);
  EXPECT_EQ(f_->C_UnwrapKey(s, &m, aes, junk.data(), junk.size(), t, 2, &k), CKR_DATA_INVALID);
}

}  // namespace

namespace {

// Key pairs over 2048 bits are made in the host and live in their object files.
TEST_F(ModuleCrypto, LargeKeyPairIsMadeInTheHost) {
  CK_SESSION_HANDLE s = user();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  // 2304 bits are over the limit of 2048 and give a modulus and signatures of 2304 / 8 = 288
  // bytes.
  pair(s, 2304, pub, priv);
  EXPECT_EQ(attribute(s, pub, CKA_MODULUS).size(), 288u);
  EXPECT_EQ(attribute(s, pub, CKA_PUBLIC_EXPONENT), hex("010001"));
  CK_MECHANISM m = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  uint8_t data[3] = {1, 2, 3}, sig[288];
  CK_ULONG n = sizeof sig;
  ASSERT_EQ(f_->C_SignInit(s, &m, priv), CKR_OK);
  ASSERT_EQ(f_->C_Sign(s, data, 3, sig, &n), CKR_OK);
  ASSERT_EQ(f_->C_VerifyInit(s, &m, pub), CKR_OK);
  EXPECT_EQ(f_->C_Verify(s, data, 3, sig, n), CKR_OK);
}

}  // namespace
