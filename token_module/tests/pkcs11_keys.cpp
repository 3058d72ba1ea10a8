// Key generation, token and PIN initialisation, digests and random data over a simulated token.
#include <openssl/sha.h>

#include "pkcs11_fixture.h"

namespace {

using p11test::ModuleTest;

// Both PINs are eight characters, the length the C_SetPIN calls below pass as a literal 8. The
// first logs in CKU_USER, the second CKU_SO, and C_InitToken takes the second as well.
const std::string kUserPin = "12345678", kSoPin = "87654321";

// The tests call the module through its function list f_ and then look at sim_, the simulated
// token, to compare what the caller asked for with what the token received or stored. A
// CK_ATTRIBUTE only points to its value, so the variables behind a template must outlive the call.
class P11Keys : public ModuleTest {
 protected:
  // Starts the module against a token of the given firmware and returns a session with the user
  // logged in. Versions are passed as two numbers, so 3.93 is (3, 93). The login uses EXPECT
  // because an ASSERT cannot be used in a function that returns a value; after a failed login the
  // test runs on.
  CK_SESSION_HANDLE userSession(uint8_t major = 5, uint8_t minor = 120) {
    startWith(major, minor);
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(login(h, CKU_USER, kUserPin), CKR_OK);
    return h;
  }
  // The template comes in by value, which gives the call a mutable array without touching the
  // caller's vector. An empty list passes a count of 0.
  CK_RV genKey(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE m, std::vector<CK_ATTRIBUTE> t, CK_OBJECT_HANDLE* key) {
    CK_MECHANISM mech{m, nullptr, 0};
    return f_->C_GenerateKey(h, &mech, t.data(), t.size(), key);
  }
  CK_RV genPair(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE m, std::vector<CK_ATTRIBUTE> pub,
                std::vector<CK_ATTRIBUTE> priv, CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* privKey) {
    CK_MECHANISM mech{m, nullptr, 0};
    return f_->C_GenerateKeyPair(h, &mech, pub.data(), pub.size(), priv.data(), priv.size(), pubKey, privKey);
  }
  // The attributes of the last generation request, in order, as the token received them.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> lastTemplate(uint8_t command) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    auto requests = sim_->requests("t");
    // Runs from the newest request backwards, so the first match is the latest one with this
    // command.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->command != command) continue;
      const auto& p = it->plain;
      // Reads four bytes as a little-endian number: 32, 0, 0, 0 gives 32. The request must hold
      // all four bytes from this position on.
      auto u32 = [&](size_t at) {
        return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
               uint32_t(p[at + 3]) << 24;
      };
      // The attribute count is the four bytes at offset 6 and the entries begin at offset 10. Each
      // entry is a 4-byte type, a 4-byte length and then the value.
      uint32_t count = u32(6);
      size_t at = 10;
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = u32(at), len = u32(at + 4);
        out.emplace_back(type, std::vector<uint8_t>(p.begin() + at + 8, p.begin() + at + 8 + len));
        // Steps over the two header fields and the value. A first entry with a 4-byte value covers
        // bytes 10 to 21, so the next one starts at 22.
        at += 8 + len;
      }
      // Without this stop the attributes of older requests with the same command would be
      // appended. If no request matches, the result is empty.
      break;
    }
    return out;
  }
  // The expected form of a number on the wire, four bytes with the lowest first, whatever the
  // width of CK_ULONG on the host: 32 becomes {32, 0, 0, 0}.
  static std::vector<uint8_t> u32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
};

TEST_F(P11Keys, SecretKeyTemplatesAreCompleted) {
  CK_SESSION_HANDLE h = userSession();
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_ULONG len = 32;
  CK_BBOOL yes = CK_TRUE;
  CK_OBJECT_HANDLE key = 0;
  ASSERT_EQ(
      genKey(h, CKM_AES_KEY_GEN,
             {{CKA_CLASS, &cls, sizeof cls}, {CKA_VALUE_LEN, &len, sizeof len}, {CKA_SENSITIVE, &yes, 1}},
             &key),
      CKR_OK);
  // The vectors are compared element by element, so order counts: the caller's three attributes
  // come first and unchanged, then the four that the module adds. The numbers arrive as 4 bytes
  // although the caller passed CK_ULONG values.
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> expected = {{CKA_CLASS, u32(CKO_SECRET_KEY)},
                                                                     {CKA_VALUE_LEN, u32(32)},
                                                                     {CKA_SENSITIVE, {1}},
                                                                     {CKA_KEY_TYPE, u32(CKK_AES)},
                                                                     {CKA_EXTRACTABLE, {0}},
                                                                     {CKA_ENCRYPT, {1}},
                                                                     {CKA_DECRYPT, {1}}};
  EXPECT_EQ(lastTemplate(24), expected);
  // The simulated token made a value as long as CKA_VALUE_LEN asked for, 32 bytes.
  EXPECT_EQ(sim_->state("t").objects.at(key).attributes.at(CKA_VALUE).size(), 32u);

  // An AES key type contradicts the DES3 mechanism. The next two calls fail for other reasons:
  // CKM_RSA_PKCS generates no keys, and the key handle has nowhere to go.
  CK_KEY_TYPE aes = CKK_AES;
  EXPECT_EQ(genKey(h, CKM_DES3_KEY_GEN, {{CKA_KEY_TYPE, &aes, sizeof aes}}, &key), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(genKey(h, CKM_RSA_PKCS, {}, &key), CKR_MECHANISM_INVALID);
  EXPECT_EQ(genKey(h, CKM_AES_KEY_GEN, {}, nullptr), CKR_ARGUMENTS_BAD);
  // Generic secrets from firmware 3.93, without encryption defaults.
  CK_ULONG glen = 20;
  ASSERT_EQ(genKey(h, CKM_GENERIC_SECRET_KEY_GEN, {{CKA_VALUE_LEN, &glen, sizeof glen}}, &key), CKR_OK);
  for (const auto& a : lastTemplate(24)) EXPECT_TRUE(a.first != CKA_ENCRYPT && a.first != CKA_DECRYPT);
  // A read-only or public session generates nothing.
  CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
  // The user is still logged in through h, so it is the missing CKF_RW_SESSION flag that decides
  // here.
  EXPECT_EQ(genKey(ro, CKM_DES_KEY_GEN, {}, &key), CKR_SESSION_READ_ONLY);
}

TEST_F(P11Keys, GenericSecretsNeedFirmware393) {
  // 3.92 is one step below the version generic secrets need, yet above 3.76, so the same session
  // shows one mechanism refused and the X9.31 one accepted.
  CK_SESSION_HANDLE h = userSession(3, 92);
  CK_ULONG glen = 20;
  CK_OBJECT_HANDLE key;
  EXPECT_EQ(genKey(h, CKM_GENERIC_SECRET_KEY_GEN, {{CKA_VALUE_LEN, &glen, sizeof glen}}, &key),
            CKR_MECHANISM_INVALID);
  // X9.31 pairs from above 3.76.
  CK_ULONG bits = 1024;
  CK_OBJECT_HANDLE pub, priv;
  EXPECT_EQ(genPair(h, CKM_RSA_X9_31_KEY_PAIR_GEN, {{CKA_MODULUS_BITS, &bits, sizeof bits}}, {}, &pub, &priv),
            CKR_OK);
  EXPECT_EQ(genPair(h, CKM_EC_KEY_PAIR_GEN, {}, {}, &pub, &priv), CKR_MECHANISM_INVALID);
}

// With firmware 2.54 the module makes the key value itself and stores it as an ordinary object. It
// therefore has to check the length on the host, before there is a value to send.
TEST_F(P11Keys, OldFirmwareDrawsSecretKeysOnTheHost) {
  CK_SESSION_HANDLE h = userSession(2, 54);
  CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
  CK_KEY_TYPE type = CKK_AES;
  CK_ULONG len = 20;
  CK_OBJECT_HANDLE key = 0;
  // The third entry points to len, so assigning len later changes this template without rebuilding
  // it.
  std::vector<CK_ATTRIBUTE> t = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_VALUE_LEN, &len, sizeof len}};
  // 20 bytes is no AES key size; AES takes 16, 24 or 32.
  EXPECT_EQ(genKey(h, CKM_AES_KEY_GEN, t, &key), CKR_ATTRIBUTE_VALUE_INVALID);
  // Only the class and key type are passed. An AES mechanism does not fix the key size, so a
  // template without CKA_VALUE_LEN is incomplete.
  EXPECT_EQ(genKey(h, CKM_AES_KEY_GEN, {t[0], t[1]}, &key), CKR_TEMPLATE_INCOMPLETE);
  len = 24;
  ASSERT_EQ(genKey(h, CKM_AES_KEY_GEN, t, &key), CKR_OK);
  // Created with command 6: the length entry became the value.
  auto created = lastTemplate(6);
  ASSERT_EQ(created.size(), 3u);
  // Three attributes went in and three came out: the third changed its type from CKA_VALUE_LEN to
  // CKA_VALUE and its content from the number 24 to 24 bytes of key.
  EXPECT_EQ(created[2].first, static_cast<uint32_t>(CKA_VALUE));
  EXPECT_EQ(created[2].second.size(), 24u);
  CK_KEY_TYPE des = CKK_DES;
  // DES has one key size, so no length is needed and the stored value has 8 bytes.
  ASSERT_EQ(genKey(h, CKM_DES_KEY_GEN, {t[0], {CKA_KEY_TYPE, &des, sizeof des}}, &key), CKR_OK);
  EXPECT_EQ(sim_->state("t").objects.at(key).attributes.at(CKA_VALUE).size(), 8u);
  EXPECT_EQ(genKey(h, CKM_GENERIC_SECRET_KEY_GEN, {}, &key), CKR_MECHANISM_INVALID);
  // X9.31 pairs only above 3.76.
  CK_ULONG bits = 1024;
  CK_OBJECT_HANDLE pub, priv;
  EXPECT_EQ(genPair(h, CKM_RSA_X9_31_KEY_PAIR_GEN, {{CKA_MODULUS_BITS, &bits, sizeof bits}}, {}, &pub, &priv),
            CKR_MECHANISM_INVALID);
}

TEST_F(P11Keys, RsaPairsGetTheirDefaultsAndTheirSize) {
  CK_SESSION_HANDLE h = userSession();
  // The braces give all three entries the type CK_ULONG, so &bits points to a value of the width
  // that sizeof bits states. The modulus then takes bits / 8 bytes: 128, 256 and 512.
  for (CK_ULONG bits : {CK_ULONG{1024}, CK_ULONG{2048}, CK_ULONG{4096}}) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    CK_BBOOL no = CK_FALSE;
    ASSERT_EQ(genPair(h, CKM_RSA_PKCS_KEY_PAIR_GEN, {{CKA_MODULUS_BITS, &bits, sizeof bits}},
                      {{CKA_EXTRACTABLE, &no, 1}}, &pub, &priv),
              CKR_OK);
    std::vector<uint8_t> modulus(bits / 8);
    CK_ATTRIBUTE read[] = {{CKA_MODULUS, modulus.data(), modulus.size()}};
    ASSERT_EQ(f_->C_GetAttributeValue(h, pub, read, 1), CKR_OK);
    EXPECT_EQ(read[0].ulValueLen, bits / 8);
    // The modulus read through the module from the public key must equal the one stored with the
    // private key, which shows that the two handles belong to one pair.
    EXPECT_EQ(modulus, sim_->state("t").objects.at(priv).attributes.at(CKA_MODULUS));
    // A copy of the token state with a name of its own, because pubA and privA refer into it until
    // the end of the loop body.
    const auto st = sim_->state("t");
    const auto& pubA = st.objects.at(pub).attributes;
    const auto& privA = st.objects.at(priv).attributes;
    // None of the attributes checked from here on was in the request, which named only the modulus
    // size and CKA_EXTRACTABLE; they are the defaults of a new pair.
    EXPECT_EQ(pubA.at(CKA_PRIVATE), std::vector<uint8_t>{0});
    EXPECT_EQ(pubA.at(CKA_VERIFY), std::vector<uint8_t>{1});
    EXPECT_EQ(pubA.at(CKA_ENCRYPT), std::vector<uint8_t>{1});
    EXPECT_EQ(privA.at(CKA_SIGN), std::vector<uint8_t>{1});
    EXPECT_EQ(privA.at(CKA_DECRYPT), std::vector<uint8_t>{1});
    EXPECT_EQ(privA.at(CKA_SENSITIVE), std::vector<uint8_t>{1});
  }
}

TEST_F(P11Keys, TokenAndPinInitialisation) {
  startWith(5, 120);
  // The label goes in as a plain C string without a length. Labels of other lengths than the 32
  // characters of the token's field are cut or padded with blanks, as the two successful calls
  // below show.
  auto init = [&](const std::string& pin, const char* label) {
    return f_->C_InitToken(0, (CK_UTF8CHAR_PTR)pin.data(), pin.size(), (CK_UTF8CHAR_PTR)label);
  };
  // The count is compared again after the three bad calls, so PINs of 3 and 33 characters and a
  // null label must be refused without any command to the token.
  const size_t before = sim_->requests("t").size();
  EXPECT_EQ(init("123", "x"), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(init(std::string(33, '1'), "x"), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_InitToken(0, (CK_UTF8CHAR_PTR)kSoPin.data(), kSoPin.size(), nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(sim_->requests("t").size(), before);

  // A certificate goes with the old token: waiters learn of it.
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER, kUserPin), CKR_OK);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  std::string value(80, 'c');
  CK_ATTRIBUTE cert[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &yes, 1}, {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE o;
  ASSERT_EQ(f_->C_CreateObject(h, cert, 3, &o), CKR_OK);
  // The function list holds vendor entries without their signature, so entry 9 is cast to the
  // event wait: flags, slot, a count and the event.
  auto wait = reinterpret_cast<CK_RV (*)(CK_FLAGS, CK_SLOT_ID*, CK_ULONG, CK_ULONG*)>(
      reinterpret_cast<p11test::ExtendedList*>(f_)->vendor[9]);
  CK_SLOT_ID slot;
  CK_ULONG event;
  // Takes the event of the certificate just created. Otherwise the wait after the initialisation
  // could return this one instead.
  ASSERT_EQ(wait(CKF_DONT_BLOCK, &slot, 1, &event), CKR_OK);
  // The token cannot be initialised while a session is open, so h is closed before the next
  // attempt.
  EXPECT_EQ(init(kSoPin, "Busy"), CKR_SESSION_EXISTS);
  f_->C_CloseSession(h);

  ASSERT_EQ(init(kSoPin, "A label of forty characters, cut at 32"), CKR_OK);
  EXPECT_EQ(p11test::text(sim_->state("t").label.data(), 32), "A label of forty characters, cut");
  ASSERT_EQ(wait(CKF_DONT_BLOCK, &slot, 1, &event), CKR_OK);
  // The same event number that destroying a certificate gives; creating one gives 40.
  EXPECT_EQ(event, 50u);
  ASSERT_EQ(init(kSoPin, "abc"), CKR_OK);
  CK_TOKEN_INFO info;
  ASSERT_EQ(f_->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(p11test::text(info.label, 32), p11test::padded("abc", 32));

  // The user PIN is set by the security officer only.
  h = open();
  const std::string newPin = "24242424";
  // Nobody is logged in on the new session yet. The same call succeeds once the security officer
  // is.
  EXPECT_EQ(f_->C_InitPIN(h, (CK_UTF8CHAR_PTR)newPin.data(), newPin.size()), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(h, CKU_SO, kSoPin), CKR_OK);
  ASSERT_EQ(f_->C_InitPIN(h, (CK_UTF8CHAR_PTR)newPin.data(), newPin.size()), CKR_OK);
  // Back to a public session, so that C_SetPIN has to do its own login.
  ASSERT_EQ(f_->C_Logout(h), CKR_OK);

  // C_SetPIN on a public session logs in for the change and out again; a wrong old PIN changes nothing.
  const std::string wrong = "00000000", changed = "13131313";
  EXPECT_EQ(f_->C_SetPIN(h, (CK_UTF8CHAR_PTR)wrong.data(), 8, (CK_UTF8CHAR_PTR)changed.data(), 8),
            CKR_PIN_INCORRECT);
  // Success with newPin as the old PIN shows two things: C_InitPIN took effect, and the failed
  // attempt before left the PIN alone.
  ASSERT_EQ(f_->C_SetPIN(h, (CK_UTF8CHAR_PTR)newPin.data(), 8, (CK_UTF8CHAR_PTR)changed.data(), 8), CKR_OK);
  EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(sim_->state("t").pins[tovsim::kUser].pin, changed);
  EXPECT_EQ(f_->C_SetPIN(h, nullptr, 8, (CK_UTF8CHAR_PTR)changed.data(), 8), CKR_ARGUMENTS_BAD);
  CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
  // The old PIN is the right one here, so only the read-only session can be the reason for the
  // refusal.
  EXPECT_EQ(f_->C_SetPIN(ro, (CK_UTF8CHAR_PTR)changed.data(), 8, (CK_UTF8CHAR_PTR)newPin.data(), 8),
            CKR_SESSION_READ_ONLY);
}

TEST_F(P11Keys, DigestsAndRandomData) {
  CK_SESSION_HANDLE h = userSession();
  CK_MECHANISM sha224{CKM_SHA224, nullptr, 0}, sha1{CKM_SHA_1, nullptr, 0}, sha384{CKM_SHA384, nullptr, 0};
  std::string data = "abc";
  CK_BYTE out[64];
  CK_ULONG len = sizeof out;
  ASSERT_EQ(f_->C_DigestInit(h, &sha224), CKR_OK);
  // The refused second init must leave the first digest running, since the update and final below
  // continue it.
  EXPECT_EQ(f_->C_DigestInit(h, &sha224), CKR_OPERATION_ACTIVE);
  ASSERT_EQ(f_->C_DigestUpdate(h, (CK_BYTE_PTR)data.data(), data.size()), CKR_OK);
  ASSERT_EQ(f_->C_DigestFinal(h, out, &len), CKR_OK);
  EXPECT_EQ(len, 28u);
  CK_BYTE ref[64];
  // OpenSSL computes the reference value independently of the module.
  SHA224(reinterpret_cast<const unsigned char*>(data.data()), data.size(), ref);
  EXPECT_EQ(0, std::memcmp(out, ref, 28));
  ASSERT_EQ(f_->C_DigestInit(h, &sha384), CKR_OK);
  // C_DigestFinal left 28 in len, which would be too small for the 48 bytes of SHA-384.
  len = sizeof out;
  ASSERT_EQ(f_->C_Digest(h, (CK_BYTE_PTR)data.data(), data.size(), out, &len), CKR_OK);
  EXPECT_EQ(len, 48u);

  // An empty input ends the digest.
  ASSERT_EQ(f_->C_DigestInit(h, &sha1), CKR_OK);
  EXPECT_EQ(f_->C_Digest(h, (CK_BYTE_PTR)data.data(), 0, out, &len), CKR_ARGUMENTS_BAD);
  // The input is valid this time, so the error shows that the failed call before it ended the
  // operation.
  EXPECT_EQ(f_->C_Digest(h, (CK_BYTE_PTR)data.data(), 3, out, &len), CKR_OPERATION_NOT_INITIALIZED);
  // Length queries and short buffers keep it.
  ASSERT_EQ(f_->C_DigestInit(h, &sha1), CKR_OK);
  // The length query must not hash its input. The update below adds "abc" once, and the result is
  // compared with SHA-1 of a single "abc"; had the query counted, it would be that of "abcabc".
  ASSERT_EQ(f_->C_Digest(h, (CK_BYTE_PTR)data.data(), 3, nullptr, &len), CKR_OK);
  EXPECT_EQ(len, 20u);
  ASSERT_EQ(f_->C_DigestUpdate(h, (CK_BYTE_PTR)data.data(), 3), CKR_OK);
  // One byte less than SHA-1 needs. The failed call writes 20 back to len, which is what lets the
  // next call succeed with the same variable.
  len = 19;
  EXPECT_EQ(f_->C_DigestFinal(h, out, &len), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, 20u);
  ASSERT_EQ(f_->C_DigestFinal(h, out, &len), CKR_OK);
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), 3, ref);
  EXPECT_EQ(0, std::memcmp(out, ref, 20));
  // A search is an operation too.
  ASSERT_EQ(f_->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  EXPECT_EQ(f_->C_DigestInit(h, &sha1), CKR_OPERATION_ACTIVE);
  // Frees the session of its active operation before the calls that follow.
  f_->C_FindObjectsFinal(h);

  // None of the next four calls may reach the token: a length of 0 succeeds at once, with or
  // without a buffer, and a null buffer with a length of 8 is a bad argument.
  const size_t before = sim_->requests("t").size();
  EXPECT_EQ(f_->C_GenerateRandom(h, nullptr, 0), CKR_OK);
  EXPECT_EQ(f_->C_GenerateRandom(h, out, 0), CKR_OK);
  EXPECT_EQ(f_->C_GenerateRandom(h, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_SeedRandom(h, nullptr, 8), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(sim_->requests("t").size(), before);
  // Both buffers start as zeros, so the comparison would also fail if the module reported success
  // without writing. Two equal draws of 32 random bytes are practically impossible.
  CK_BYTE a[32] = {}, b[32] = {};
  ASSERT_EQ(f_->C_GenerateRandom(h, a, sizeof a), CKR_OK);
  ASSERT_EQ(f_->C_GenerateRandom(h, b, sizeof b), CKR_OK);
  EXPECT_NE(0, std::memcmp(a, b, sizeof a));
  ASSERT_EQ(f_->C_SeedRandom(h, a, sizeof a), CKR_OK);

  // The security officer gets none of it.
  f_->C_Logout(h);
  // The user and the security officer cannot be logged in at the same time, hence the logout
  // before this.
  ASSERT_EQ(login(h, CKU_SO, kSoPin), CKR_OK);
  EXPECT_EQ(f_->C_DigestInit(h, &sha1), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(f_->C_GenerateRandom(h, a, 8), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(f_->C_SeedRandom(h, a, 8), CKR_USER_TYPE_INVALID);
}

}  // namespace
