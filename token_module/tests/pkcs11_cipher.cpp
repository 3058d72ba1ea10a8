// Encryption and decryption through tovelin11 over a simulated token, against OpenSSL's ciphers and
// RSA padding.
#include <openssl/rand.h>

#include "crypto_fixture.h"

using namespace p11test;

namespace {

// Byte i is seed + 13·i modulo 256, so pattern(16, 3) starts 3, 16, 29. As 13 is odd, the first
// 256 bytes all differ and a swapped or repeated block shows in a comparison. Equal arguments give
// equal bytes, which lets a test rebuild its input.
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13);
  return b;
}

// OpenSSL's encryption or decryption of the whole input.
Bytes evp(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt,
          bool pad) {
  // The 32 spare bytes in the output below cover the padding, which adds at most one block of 16.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The ECB cases pass an empty iv, which goes to OpenSSL as null.
  EVP_CipherInit_ex(c, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  // The padding choice belongs to the initialised context, so it follows the init. With padding
  // off, the block modes need whole blocks as input.
  EVP_CIPHER_CTX_set_padding(c, pad ? 1 : 0);
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  EVP_CipherUpdate(c, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CipherFinal_ex(c, out.data() + n, &m);
  // Update and final each report their own share: 15 padded bytes under AES give 0 from the update
  // and 16 from the final.
  out.resize(static_cast<size_t>(n + m));
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Runs one RSA operation on the given pair: encryption uses its public half, decryption its
// private half. A digest is for OAEP only and serves both as the label hash and as the MGF1 hash;
// the label is looked at only when a digest is given.
Bytes rsaWithOpenSsl(EVP_PKEY* key, bool encrypt, const Bytes& in, int padding, const EVP_MD* md = nullptr,
                     const Bytes& label = {}) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
  encrypt ? EVP_PKEY_encrypt_init(c) : EVP_PKEY_decrypt_init(c);
  EVP_PKEY_CTX_set_rsa_padding(c, padding);
  if (md) {
    EVP_PKEY_CTX_set_rsa_oaep_md(c, md);
    EVP_PKEY_CTX_set_rsa_mgf1_md(c, md);
    if (!label.empty()) {
      // The set0 call hands the buffer to the context, which frees it later, so it must be an
      // OpenSSL allocation and not the caller's vector.
      void* copy = OPENSSL_memdup(label.data(), label.size());
      EVP_PKEY_CTX_set0_rsa_oaep_label(c, copy, static_cast<int>(label.size()));
    }
  }
  // The first call only asks for a size, which for decryption is an upper bound; the second sets n
  // to the true length.
  size_t n = 0;
  encrypt ? EVP_PKEY_encrypt(c, nullptr, &n, in.data(), in.size())
          : EVP_PKEY_decrypt(c, nullptr, &n, in.data(), in.size());
  Bytes out(n);
  int ok = encrypt ? EVP_PKEY_encrypt(c, out.data(), &n, in.data(), in.size())
                   : EVP_PKEY_decrypt(c, out.data(), &n, in.data(), in.size());
  // A failed operation returns an empty result, which cannot equal the non-empty messages of these
  // tests.
  out.resize(ok == 1 ? n : 0);
  EVP_PKEY_CTX_free(c);
  return out;
}

}  // namespace

// Adds whole one-shot operations to the session and function list of the base fixture. Each helper
// goes through init, length query and data call, and returns the first code that is not CKR_OK.
class Cipher : public CryptoTest {
 protected:
  // The mechanism is a copy, but its parameter pointer still leads to the caller's memory, which
  // must last through the call. The input and output must be different vectors, because the output
  // is zeroed before the input is read for the last time.
  CK_RV encrypt(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& in, Bytes& out) {
    CK_RV rv = f_->C_EncryptInit(session_, &m, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG n = 0;
    // A null output asks for the length and leaves the operation active, so the second call needs
    // no new init.
    rv = f_->C_Encrypt(session_, const_cast<uint8_t*>(in.data()), in.size(), nullptr, &n);
    if (rv != CKR_OK) return rv;
    out.assign(n, 0);
    rv = f_->C_Encrypt(session_, const_cast<uint8_t*>(in.data()), in.size(), out.data(), &n);
    // The queried length may be more than is written, so the buffer is cut to the final n. OAEP
    // decryption of 100 bytes under a 2,048-bit key queries 256 and ends at 100.
    out.resize(n);
    return rv;
  }
  CK_RV decrypt(CK_MECHANISM m, CK_OBJECT_HANDLE key, const Bytes& in, Bytes& out) {
    CK_RV rv = f_->C_DecryptInit(session_, &m, key);
    if (rv != CKR_OK) return rv;
    CK_ULONG n = 0;
    rv = f_->C_Decrypt(session_, const_cast<uint8_t*>(in.data()), in.size(), nullptr, &n);
    if (rv != CKR_OK) return rv;
    out.assign(n, 0);
    rv = f_->C_Decrypt(session_, const_cast<uint8_t*>(in.data()), in.size(), out.data(), &n);
    out.resize(n);
    return rv;
  }
  // Counts over the simulator's whole request log for this token, so a test that wants the count
  // of one operation clears the log first.
  size_t tokenCommands(uint8_t command) {
    size_t n = 0;
    for (const auto& r : sim_->requests("t")) n += r.command == command;
    return n;
  }
};

TEST_F(Cipher, SymmetricOneShotAgreesWithOpenSsl) {
  startLoggedIn();
  const Bytes aesKey = pattern(16, 3), des3Key = pattern(24, 9), desKey = pattern(8, 5);
  const Bytes iv16 = pattern(16, 40), iv8 = pattern(8, 77);
  CK_OBJECT_HANDLE aes = secretKey(CKK_AES, aesKey), des3 = secretKey(CKK_DES3, des3Key),
                   des = secretKey(CKK_DES, desKey);
  // The key stands here twice: as the token's object handle and as the raw bytes for OpenSSL. A
  // null iv marks ECB.
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE key;
    const Bytes* value;
    const Bytes* iv;
    const EVP_CIPHER* cipher;
    bool pad;
    size_t length;
  };
  // The lengths sit at block edges: 15 pads to 16, while 16 gains a whole block and becomes 32.
  // 2,500 pads to 2,512 and 3,001 to 3,008. The mechanisms without padding get exact multiples,
  // such as 3,000 = 375 blocks of 8.
  const Case cases[] = {
      {CKM_AES_CBC_PAD, aes, &aesKey, &iv16, EVP_aes_128_cbc(), true, 15},
      {CKM_AES_CBC_PAD, aes, &aesKey, &iv16, EVP_aes_128_cbc(), true, 16},
      {CKM_AES_CBC_PAD, aes, &aesKey, &iv16, EVP_aes_128_cbc(), true, 2500},
      {CKM_AES_CBC, aes, &aesKey, &iv16, EVP_aes_128_cbc(), false, 2304},
      {CKM_AES_ECB, aes, &aesKey, nullptr, EVP_aes_128_ecb(), false, 64},
      {CKM_DES3_CBC, des3, &des3Key, &iv8, EVP_des_ede3_cbc(), false, 3000},
      {CKM_DES3_CBC_PAD, des3, &des3Key, &iv8, EVP_des_ede3_cbc(), true, 3001},
      {CKM_DES3_ECB, des3, &des3Key, nullptr, EVP_des_ede3_ecb(), false, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mechanism << " " << c.length);
    const Bytes plain = pattern(c.length);
    CK_MECHANISM m{c.mechanism, c.iv ? const_cast<uint8_t*>(c.iv->data()) : nullptr, c.iv ? c.iv->size() : 0};
    Bytes enc, dec;
    ASSERT_EQ(encrypt(m, c.key, plain, enc), CKR_OK);
    // The ciphertext is compared before it is decrypted; a round trip alone would pass if both
    // directions shared the same mistake.
    EXPECT_EQ(enc, evp(c.cipher, *c.value, c.iv ? *c.iv : Bytes{}, plain, true, c.pad));
    ASSERT_EQ(decrypt(m, c.key, enc, dec), CKR_OK);
    EXPECT_EQ(dec, plain);
  }
  (void)des;
  // 3,000 bytes go as 1,152 + 1,152 + 696, chained.
  sim_->clearRequests("t");
  Bytes out;
  const Bytes plain = pattern(3000);
  ASSERT_EQ(encrypt({CKM_DES3_CBC, const_cast<uint8_t*>(iv8.data()), 8}, des3, plain, out), CKR_OK);
  // The helper calls C_Encrypt twice, so a count of exactly 3 also shows that the length query
  // sends no such command. The log was cleared first because the loop above ran the same
  // mechanism.
  EXPECT_EQ(tokenCommands(23), 3u);
}

TEST_F(Cipher, EdgeLengthsAndOperationState) {
  startLoggedIn();
  const Bytes aesKey = pattern(16, 3), iv = pattern(16, 40);
  CK_OBJECT_HANDLE aes = secretKey(CKK_AES, aesKey);
  CK_MECHANISM cbc{CKM_AES_CBC, const_cast<uint8_t*>(iv.data()), 16};
  Bytes data = pattern(17), out(64);
  // n is the capacity on the way in and the length on the way out, so it is set again before a
  // call that needs the full buffer.
  CK_ULONG n = out.size();
  ASSERT_EQ(f_->C_EncryptInit(session_, &cbc, aes), CKR_OK);
  // 17 bytes are not whole AES blocks. The refusal also ends the operation, so even the valid 16
  // bytes that follow find none.
  EXPECT_EQ(f_->C_Encrypt(session_, data.data(), data.size(), out.data(), &n), CKR_DATA_LEN_RANGE);
  n = out.size();
  EXPECT_EQ(f_->C_Encrypt(session_, data.data(), 16, out.data(), &n), CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(f_->C_EncryptInit(session_, &cbc, aes), CKR_OK);
  n = 4;
  // Unlike the length error, a short buffer keeps the operation: n reports the 16 bytes needed and
  // the retry works without another init.
  EXPECT_EQ(f_->C_Encrypt(session_, data.data(), 16, out.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  n = out.size();
  EXPECT_EQ(f_->C_Encrypt(session_, data.data(), 16, out.data(), &n), CKR_OK);

  CK_MECHANISM noIv{CKM_AES_CBC, nullptr, 0};
  EXPECT_EQ(f_->C_EncryptInit(session_, &noIv, aes), CKR_MECHANISM_PARAM_INVALID);

  // Multi-part with the padded mechanism: incomplete blocks held, then the final block.
  CK_MECHANISM pad{CKM_AES_CBC_PAD, const_cast<uint8_t*>(iv.data()), 16};
  ASSERT_EQ(f_->C_EncryptInit(session_, &pad, aes), CKR_OK);
  Bytes whole, enc;
  // 5 bytes complete no block. With 30 more there are 35, which make 32 and leave 3; with 1,200
  // more there are 1,203, which make 1,200 and leave 3. The sum is 1,232 out of 1,235 given.
  for (size_t part : {5u, 30u, 1200u}) {
    Bytes in = pattern(part, static_cast<uint8_t>(part));
    whole.insert(whole.end(), in.begin(), in.end());
    out.assign(2000, 0);
    n = out.size();
    ASSERT_EQ(f_->C_EncryptUpdate(session_, in.data(), in.size(), out.data(), &n), CKR_OK);
    enc.insert(enc.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  EXPECT_EQ(enc.size(), 1232u);
  // The 3 bytes left over and 13 of padding make the last block. The query leaves n at 16, which
  // then serves as the capacity of the real final call.
  n = 0;
  ASSERT_EQ(f_->C_EncryptFinal(session_, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  Bytes last(16);
  ASSERT_EQ(f_->C_EncryptFinal(session_, last.data(), &n), CKR_OK);
  enc.insert(enc.end(), last.begin(), last.end());
  EXPECT_EQ(enc, evp(EVP_aes_128_cbc(), aesKey, iv, whole, true, true));

  // Decrypted in parts: the padded mechanism holds the last whole block back.
  ASSERT_EQ(f_->C_DecryptInit(session_, &pad, aes), CKR_OK);
  Bytes plain, chunk(2400);
  CK_ULONG m = chunk.size();
  // Of two blocks only one comes out, since the second could be the last and carry the padding.
  ASSERT_EQ(f_->C_DecryptUpdate(session_, enc.data(), 32, chunk.data(), &m), CKR_OK);
  EXPECT_EQ(m, 16u);
  plain.insert(plain.end(), chunk.begin(), chunk.begin() + static_cast<long>(m));
  m = chunk.size();
  // The remaining 1,216 bytes join the held 16. Another 1,216 come out and 16 stay held, from
  // which the final call yields 3: 16 + 1,216 + 3 = 1,235.
  ASSERT_EQ(f_->C_DecryptUpdate(session_, enc.data() + 32, enc.size() - 32, chunk.data(), &m), CKR_OK);
  plain.insert(plain.end(), chunk.begin(), chunk.begin() + static_cast<long>(m));
  m = 0;
  ASSERT_EQ(f_->C_DecryptFinal(session_, nullptr, &m), CKR_OK);
  ASSERT_EQ(f_->C_DecryptFinal(session_, chunk.data(), &m), CKR_OK);
  plain.insert(plain.end(), chunk.begin(), chunk.begin() + static_cast<long>(m));
  EXPECT_EQ(plain, whole);

  // 2,304 bytes in one update with nothing held: 2,288 out, one block held back.
  const Bytes big = evp(EVP_aes_128_cbc(), aesKey, iv, pattern(2300), true, true);
  // 2,300 bytes take 4 of padding, so the held block later gives 16 - 4 = 12 bytes and 2,288 + 12
  // is the whole text.
  ASSERT_EQ(big.size(), 2304u);
  ASSERT_EQ(f_->C_DecryptInit(session_, &pad, aes), CKR_OK);
  m = chunk.size();
  ASSERT_EQ(f_->C_DecryptUpdate(session_, const_cast<uint8_t*>(big.data()), big.size(), chunk.data(), &m),
            CKR_OK);
  EXPECT_EQ(m, 2288u);
  m = chunk.size();
  ASSERT_EQ(f_->C_DecryptFinal(session_, chunk.data(), &m), CKR_OK);
  EXPECT_EQ(m, 12u);

  // A last block whose padding is not whole: refused, and the decryption ends.
  Bytes badPad = pattern(15);
  badPad.push_back(3);  // claims 3 bytes of padding, but the two before are not 3
  // Encrypted with padding off, so that the hand-made block stays the last one; OpenSSL would
  // otherwise append a valid padding block after it.
  const Bytes badEnc = evp(EVP_aes_128_cbc(), aesKey, iv, badPad, true, false);
  ASSERT_EQ(f_->C_DecryptInit(session_, &pad, aes), CKR_OK);
  m = chunk.size();
  EXPECT_EQ(f_->C_Decrypt(session_, const_cast<uint8_t*>(badEnc.data()), badEnc.size(), chunk.data(), &m),
            CKR_ENCRYPTED_DATA_INVALID);
  m = chunk.size();
  EXPECT_EQ(f_->C_Decrypt(session_, const_cast<uint8_t*>(badEnc.data()), badEnc.size(), chunk.data(), &m),
            CKR_OPERATION_NOT_INITIALIZED);

  // The feedback modes take whole 8-byte steps in a multi-part call.
  const Bytes desKey = pattern(8, 5), iv8 = pattern(8, 77);
  CK_OBJECT_HANDLE des = secretKey(CKK_DES, desKey);
  CK_MECHANISM ofb{CKM_DES_OFB64, const_cast<uint8_t*>(iv8.data()), 8};
  ASSERT_EQ(f_->C_EncryptInit(session_, &ofb, des), CKR_OK);
  data = pattern(16);
  n = out.size();
  // The expected code has the high bit set, the range PKCS #11 leaves to vendors. The refusal does
  // not end the operation: the next update goes on without an init.
  EXPECT_EQ(f_->C_EncryptUpdate(session_, data.data(), 12, out.data(), &n), static_cast<CK_RV>(0x82400004UL));
  n = out.size();
  ASSERT_EQ(f_->C_EncryptUpdate(session_, data.data(), 8, out.data(), &n), CKR_OK);
  n = out.size();
  ASSERT_EQ(f_->C_EncryptUpdate(session_, data.data() + 8, 8, out.data() + 8, &n), CKR_OK);
  // Equality with one OpenSSL run over 16 bytes shows two things: the refused 12 bytes used up no
  // key stream, and the feedback state carries over from the first 8 bytes to the next.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), evp(EVP_des_ofb(), desKey, iv8, data, true, false));
}

TEST_F(Cipher, RsaPkcs1AndOaepAgreeWithOpenSsl) {
  startLoggedIn();
  Pkey key;
  // The pair is known to both sides: as handles for the module and as an OpenSSL key for the
  // reference.
  auto [pub, priv] = rsaPair(2048, key);
  const Bytes message = pattern(100);
  Bytes enc, dec;

  // This padding is random, so two ciphertexts of one message differ and cannot be compared. Each
  // side instead decrypts what the other encrypted.
  ASSERT_EQ(encrypt({CKM_RSA_PKCS, nullptr, 0}, pub, message, enc), CKR_OK);
  EXPECT_EQ(rsaWithOpenSsl(key.get(), false, enc, RSA_PKCS1_PADDING), message);
  ASSERT_EQ(decrypt({CKM_RSA_PKCS, nullptr, 0}, priv,
                    rsaWithOpenSsl(key.get(), true, message, RSA_PKCS1_PADDING), dec),
            CKR_OK);
  EXPECT_EQ(dec, message);

  // The three digest fields of an entry must name the same hash, as the OpenSSL helper uses one
  // digest for both roles.
  struct Oaep {
    CK_MECHANISM_TYPE hash;
    CK_RSA_PKCS_MGF_TYPE mgf;
    const EVP_MD* md;
    Bytes label;
  };
  // The 100-byte message fits even the largest digest: SHA-512 leaves 256 - 2·64 - 2 = 126 bytes.
  for (const Oaep& o : {Oaep{CKM_SHA_1, CKG_MGF1_SHA1, EVP_sha1(), {}},
                        Oaep{CKM_SHA256, CKG_MGF1_SHA256, EVP_sha256(), {'l', 'a', 'b'}},
                        Oaep{CKM_SHA512, CKG_MGF1_SHA512, EVP_sha512(), {}}}) {
    SCOPED_TRACE(o.hash);
    CK_RSA_PKCS_OAEP_PARAMS params{o.hash, o.mgf, CKZ_DATA_SPECIFIED,
                                   o.label.empty() ? nullptr : const_cast<uint8_t*>(o.label.data()),
                                   o.label.size()};
    CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &params, sizeof params};
    ASSERT_EQ(encrypt(m, pub, message, enc), CKR_OK);
    EXPECT_EQ(rsaWithOpenSsl(key.get(), false, enc, RSA_PKCS1_OAEP_PADDING, o.md, o.label), message);
    const Bytes theirs = rsaWithOpenSsl(key.get(), true, message, RSA_PKCS1_OAEP_PADDING, o.md, o.label);
    // A length query and the capacity needed give the modulus length, not the message's.
    ASSERT_EQ(f_->C_DecryptInit(session_, &m, priv), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f_->C_Decrypt(session_, const_cast<uint8_t*>(theirs.data()), theirs.size(), nullptr, &n),
              CKR_OK);
    EXPECT_EQ(n, 256u);
    // 200 bytes would hold the 100-byte message but are still refused, because the capacity is
    // measured against the modulus length.
    dec.assign(200, 0);
    n = dec.size();
    EXPECT_EQ(f_->C_Decrypt(session_, const_cast<uint8_t*>(theirs.data()), theirs.size(), dec.data(), &n),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 256u);
    dec.assign(256, 0);
    // The operation outlived the refusal, and n still holds the 256 it reported, now the true
    // capacity.
    ASSERT_EQ(f_->C_Decrypt(session_, const_cast<uint8_t*>(theirs.data()), theirs.size(), dec.data(), &n),
              CKR_OK);
    dec.resize(n);
    EXPECT_EQ(dec, message);
    // A changed ciphertext does not decode.
    Bytes changed = theirs;
    // One flipped bit changes the whole decrypted block, so the OAEP check fails.
    changed[5] ^= 1;
    EXPECT_EQ(decrypt(m, priv, changed, dec), CKR_ENCRYPTED_DATA_INVALID);
  }
  // SHA-1 OAEP on 2,048 bits carries at most 214 bytes.
  CK_RSA_PKCS_OAEP_PARAMS sha1{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &sha1, sizeof sha1};
  // The limit is the modulus less two digests and two bytes: 256 - 2·20 - 2 = 214.
  EXPECT_EQ(encrypt(m, pub, pattern(214), enc), CKR_OK);
  EXPECT_EQ(encrypt(m, pub, pattern(215), enc), CKR_DATA_LEN_RANGE);
  // No source and no label: the empty label.
  CK_RSA_PKCS_OAEP_PARAMS noSource{CKM_SHA_1, CKG_MGF1_SHA1, 0, nullptr, 0};
  ASSERT_EQ(encrypt({CKM_RSA_PKCS_OAEP, &noSource, sizeof noSource}, pub, message, enc), CKR_OK);
  EXPECT_EQ(rsaWithOpenSsl(key.get(), false, enc, RSA_PKCS1_OAEP_PADDING, EVP_sha1()), message);
  uint8_t label[4] = {1, 2, 3, 4};  // a label needs the source that names it
  // The length is kept apart from the parameters so that an otherwise valid set can be passed with
  // a wrong size.
  struct Bad {
    CK_RSA_PKCS_OAEP_PARAMS params;
    CK_ULONG length;
  };
  // In turn: a wrong structure size, a label hash that differs from the MGF1 hash, and a label
  // without its source. All three are refused at init, before any data.
  for (const Bad& b :
       {Bad{sha1, 24}, Bad{{CKM_SHA256, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0}, sizeof sha1},
        Bad{{CKM_SHA_1, CKG_MGF1_SHA1, 0, label, sizeof label}, sizeof sha1}}) {
    CK_RSA_PKCS_OAEP_PARAMS p = b.params;
    CK_MECHANISM bad{CKM_RSA_PKCS_OAEP, &p, b.length};
    EXPECT_EQ(f_->C_EncryptInit(session_, &bad, pub), CKR_MECHANISM_PARAM_INVALID);
  }
}

TEST_F(Cipher, LoginAndFirmwareConditions) {
  startWith(3, 50);
  // The session is opened without a login, so that the private key can be tried first without one
  // and then with one.
  session_ = open();
  Pkey key;
  auto [pub, priv] = rsaPair(1024, key);
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  // Raw RSA is refused for encryption but works for decryption further down, once the user is
  // logged in.
  EXPECT_EQ(f_->C_EncryptInit(session_, &raw, pub), CKR_MECHANISM_INVALID);
  EXPECT_EQ(f_->C_DecryptInit(session_, &raw, priv), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(login(session_, CKU_USER, "12345678"), CKR_OK);
  Bytes block = pattern(128), dec;
  // The leading zero keeps the block, read as a number, below the modulus, which unpadded RSA
  // requires. It must also come back: raw decryption returns all 128 bytes.
  block[0] = 0;
  const Bytes enc = rsaWithOpenSsl(key.get(), true, block, RSA_NO_PADDING);
  ASSERT_EQ(decrypt(raw, priv, enc, dec), CKR_OK);
  EXPECT_EQ(dec, block);
  CK_RSA_PKCS_OAEP_PARAMS p{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
  CK_MECHANISM oaep{CKM_RSA_PKCS_OAEP, &p, sizeof p};
  // The same OAEP parameters are accepted in the test above, which starts its token differently.
  EXPECT_EQ(f_->C_EncryptInit(session_, &oaep, pub), CKR_MECHANISM_INVALID);
  // An update of an RSA encryption ends it.
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(f_->C_EncryptInit(session_, &pkcs, pub), CKR_OK);
  CK_ULONG n = block.size();
  EXPECT_EQ(f_->C_EncryptUpdate(session_, block.data(), 10, dec.data(), &n), CKR_GENERAL_ERROR);
  // A second init succeeds only if the failed update ended the first operation; an active one
  // would give CKR_OPERATION_ACTIVE.
  EXPECT_EQ(f_->C_EncryptInit(session_, &pkcs, pub), CKR_OK);
}
