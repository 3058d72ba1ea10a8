// The engine loaded through OpenSSL's dynamic engine, over a SoftHSM2 token; results are checked with the
// openssl program against the public key and certificate taken from the token.
#include <dlfcn.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/testsupport.h"

namespace ts = testsupport;

namespace {

const char kEnginePath[] = VELMORIN_BIN_DIR "/kmtvxe_p11engine.so";
const char kPin[] = "1234";
const char kKeyId[] = "a1b2c3";

// Releases a functional reference (ENGINE_init's).
struct EngineFree {
  void operator()(ENGINE* e) const { ENGINE_finish(e); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using EnginePtr = std::unique_ptr<ENGINE, EngineFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

using RsaPtr = std::unique_ptr<RSA, decltype(&RSA_free)>;
RsaPtr rsaOf(EVP_PKEY* key) { return RsaPtr(EVP_PKEY_get1_RSA(key), RSA_free); }

std::string errorText() {
  std::string out;
  unsigned long e;
  const char* data = nullptr;
  int flags = 0;
  char buf[256];
  while ((e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    out += std::string(buf) + ((flags & ERR_TXT_STRING) && data ? std::string(" ") + data : "") + "\n";
  }
  return out;
}

// Loads the engine the way the core library does and sets the module path; null on failure.
ENGINE* loadEngine(const std::string& modulePath) {
  ENGINE_load_builtin_engines();
  ENGINE* e = ENGINE_by_id("dynamic");
  if (!e) return nullptr;
  if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", kEnginePath, 0) ||
      !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0) ||
      !ENGINE_ctrl_cmd_string(e, "MODULE_PATH", modulePath.c_str(), 0)) {
    ENGINE_free(e);
    return nullptr;
  }
  return e;
}

// A token with one key pair made on it, its public key and a certificate for it, and the engine.
class P11Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = hsm_.initToken("engine", "12345678", kPin);
    hsm_.generateRsaKey(slot_, kPin, "signer", kKeyId, 2048);
    std::string pubDer = hsm_.exportPublicKey(slot_, kKeyId);
    pubPem_ = hsm_.dir().file("pub.pem");
    ASSERT_EQ(ts::runCommand({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", pubDer, "-out", pubPem_})
                  .exitCode,
              0);
    certDer_ = hsm_.certifyPublicKey("signer", pubDer, "/CN=Signer");
    certPem_ = hsm_.dir().file("cert.pem");
    ASSERT_EQ(
        ts::runCommand({"openssl", "x509", "-inform", "DER", "-in", certDer_, "-out", certPem_}).exitCode, 0);
  }

  // Engine pointed at the token as the core library does it, initialised; fails the test on error.
  EnginePtr readyEngine(const char* pin = kPin) {
    ENGINE* e = loadEngine(ts::SoftHsm::kModulePath);
    EXPECT_NE(e, nullptr) << errorText();
    if (!e) return nullptr;
    EXPECT_EQ(ENGINE_init(e), 1) << errorText();
    EXPECT_EQ(ENGINE_ctrl_cmd(e, "SLOT_ID", static_cast<long>(slot_), nullptr, nullptr, 0), 1) << errorText();
    EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "PIN", pin, 0), 1) << errorText();
    ENGINE_free(e);  // the functional reference from ENGINE_init keeps it alive until EngineFree
    return EnginePtr(e);
  }

  PkeyPtr loadKey(ENGINE* e, const char* id = kKeyId) {
    return PkeyPtr(ENGINE_load_private_key(e, id, nullptr, nullptr));
  }

  // openssl verifies a signature over data with the token's public key; extra args set the padding.
  ts::CommandResult opensslVerify(const std::string& data, const std::string& sig,
                                  const std::vector<std::string>& extra = {}) {
    ts::writeFile(hsm_.dir().file("data"), data);
    ts::writeFile(hsm_.dir().file("sig"), sig);
    std::vector<std::string> argv{
        "openssl", "dgst", "-sha256", "-verify", pubPem_, "-signature", hsm_.dir().file("sig")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(hsm_.dir().file("data"));
    return ts::runCommand(argv);
  }

  std::string digestSign(EVP_PKEY* key, const std::string& data, int padding) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX* pctx = nullptr;
    if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key) != 1) return "";
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, padding) != 1) return "";
    if (padding == RSA_PKCS1_PSS_PADDING && EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1) return "";
    size_t len = 0;
    auto in = reinterpret_cast<const unsigned char*>(data.data());
    if (EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) return "";
    std::string sig(len, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, data.size()) != 1)
      return "";
    sig.resize(len);
    return sig;
  }

  ts::SoftHsm hsm_;
  unsigned long slot_ = 0;
  std::string pubPem_, certDer_, certPem_;
};

TEST_F(P11Engine, SignsOnTheTokenWhatOpensslVerifies) {
  EnginePtr e = readyEngine();
  ASSERT_TRUE(e);
  PkeyPtr key = loadKey(e.get());
  ASSERT_TRUE(key) << errorText();
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

  // PKCS#1 v1.5 over a SHA-256 DigestInfo, through the low-level call (CKM_RSA_PKCS).
  const std::string data = "the quick brown fox";
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string sig(256, '\0');
  unsigned int sigLen = 0;
  ASSERT_EQ(RSA_sign(NID_sha256, digest, sizeof digest, reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                     rsaOf(key.get()).get()),
            1)
      << errorText();
  sig.resize(sigLen);
  ts::CommandResult v = opensslVerify(data, sig);
  EXPECT_EQ(v.exitCode, 0) << v.describe();
  EXPECT_NE(opensslVerify("another text", sig).exitCode, 0);

  // EVP_DigestSign, PKCS#1 v1.5 and PSS (the latter padded on the host, raw RSA on the token).
  std::string evpSig = digestSign(key.get(), data, RSA_PKCS1_PADDING);
  ASSERT_FALSE(evpSig.empty()) << errorText();
  EXPECT_EQ(evpSig, sig);  // PKCS#1 v1.5 is deterministic
  std::string pssSig = digestSign(key.get(), data, RSA_PKCS1_PSS_PADDING);
  ASSERT_FALSE(pssSig.empty()) << errorText();
  v = opensslVerify(data, pssSig, {"-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"});
  EXPECT_EQ(v.exitCode, 0) << v.describe();
}

TEST_F(P11Engine, KeyMatchesCertificateAndSignsPkcs7) {
  EnginePtr e = readyEngine();
  ASSERT_TRUE(e);
  // The core library's order: controls, then default for everything the engine offers, then the key.
  ASSERT_EQ(ENGINE_set_default(e.get(), ENGINE_METHOD_ALL), 1) << errorText();
  PkeyPtr key = loadKey(e.get());
  ASSERT_TRUE(key) << errorText();

  std::string der = ts::readFile(certDer_);
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1) << errorText();

  const std::string data = "abc";
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())),
                                               BIO_free);
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(
      PKCS7_sign(cert.get(), key.get(), nullptr, in.get(), PKCS7_BINARY | PKCS7_DETACHED), PKCS7_free);
  ASSERT_TRUE(p7) << errorText();
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PKCS7(out.get(), p7.get()), 1);
  char* pem = nullptr;
  long pemLen = BIO_get_mem_data(out.get(), &pem);
  ts::writeFile(hsm_.dir().file("sig.p7"), std::string(pem, static_cast<size_t>(pemLen)));
  ts::writeFile(hsm_.dir().file("content"), data);

  ts::CommandResult v =
      ts::runCommand({"openssl", "smime", "-verify", "-binary", "-noverify", "-inform", "PEM", "-in",
                      hsm_.dir().file("sig.p7"), "-content", hsm_.dir().file("content")});
  EXPECT_EQ(v.exitCode, 0) << v.describe();
  EXPECT_EQ(v.out, data);
  ts::writeFile(hsm_.dir().file("content"), "abd");
  EXPECT_NE(ts::runCommand({"openssl", "smime", "-verify", "-binary", "-noverify", "-inform", "PEM", "-in",
                            hsm_.dir().file("sig.p7"), "-content", hsm_.dir().file("content")})
                .exitCode,
            0);
}

TEST_F(P11Engine, DecryptsWhatOpensslEncrypted) {
  EnginePtr e = readyEngine();
  ASSERT_TRUE(e);
  PkeyPtr key = loadKey(e.get());
  ASSERT_TRUE(key) << errorText();
  const std::string secret = "session key material 0123456789";
  ts::writeFile(hsm_.dir().file("secret"), secret);

  // PKCS#1 v1.5 (CKM_RSA_PKCS) through EVP_PKEY_decrypt.
  ASSERT_EQ(ts::runCommand({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pubPem_, "-in",
                            hsm_.dir().file("secret"), "-out", hsm_.dir().file("enc")})
                .exitCode,
            0);
  std::string enc = ts::readFile(hsm_.dir().file("enc"));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING), 1);
  std::string plain(256, '\0');
  size_t plainLen = plain.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &plainLen,
                             reinterpret_cast<const unsigned char*>(enc.data()), enc.size()),
            1)
      << errorText();
  plain.resize(plainLen);
  EXPECT_EQ(plain, secret);

  // Raw RSA (CKM_RSA_X_509): a full-size block whose first byte is zero comes back whole.
  std::string block(256, '\x5a');
  block[0] = '\0';
  ts::writeFile(hsm_.dir().file("block"), block);
  ASSERT_EQ(ts::runCommand({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pubPem_, "-pkeyopt",
                            "rsa_padding_mode:none", "-in", hsm_.dir().file("block"), "-out",
                            hsm_.dir().file("rawenc")})
                .exitCode,
            0);
  std::string rawEnc = ts::readFile(hsm_.dir().file("rawenc"));
  std::string raw(256, '\0');
  int n = RSA_private_decrypt(
      static_cast<int>(rawEnc.size()), reinterpret_cast<const unsigned char*>(rawEnc.data()),
      reinterpret_cast<unsigned char*>(raw.data()), rsaOf(key.get()).get(), RSA_NO_PADDING);
  ASSERT_EQ(n, 256) << errorText();
  EXPECT_EQ(raw, block);

  // A PKCS#7 envelope made by openssl for the certificate opens with the token key.
  ts::CommandResult env = ts::runCommand({"openssl", "smime", "-encrypt", "-binary", "-aes256", "-outform",
                                          "PEM", "-in", hsm_.dir().file("secret"), certPem_});
  ASSERT_EQ(env.exitCode, 0) << env.describe();
  std::unique_ptr<BIO, decltype(&BIO_free)> pemIn(
      BIO_new_mem_buf(env.out.data(), static_cast<int>(env.out.size())), BIO_free);
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PEM_read_bio_PKCS7(pemIn.get(), nullptr, nullptr, nullptr),
                                                   PKCS7_free);
  ASSERT_TRUE(p7) << errorText();
  std::string der = ts::readFile(certDer_);
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                   X509_free);
  std::unique_ptr<BIO, decltype(&BIO_free_all)> dec(
      PKCS7_dataDecode(p7.get(), key.get(), nullptr, cert.get()), BIO_free_all);
  ASSERT_TRUE(dec) << errorText();
  std::string opened(secret.size() + 64, '\0');
  int got = BIO_read(dec.get(), opened.data(), static_cast<int>(opened.size()));
  ASSERT_GT(got, 0) << errorText();
  opened.resize(static_cast<size_t>(got));
  EXPECT_EQ(opened, secret);
}

// Each failure is refused with an error queued, never a key or a crash.
TEST_F(P11Engine, FailuresAreCleanErrors) {
  {
    SCOPED_TRACE("wrong PIN");
    EnginePtr e = readyEngine("0000");
    ASSERT_TRUE(e);
    ERR_clear_error();
    EXPECT_FALSE(loadKey(e.get()));
    std::string err = errorText();
    EXPECT_NE(err.find("C_Login"), std::string::npos) << err;
  }
  {
    SCOPED_TRACE("unknown key ID and malformed key IDs");
    EnginePtr e = readyEngine();
    ASSERT_TRUE(e);
    for (const char* id : {"ffff", "a1b2c", "zz", ""}) {
      ERR_clear_error();
      EXPECT_FALSE(loadKey(e.get(), id)) << id;
      EXPECT_NE(ERR_peek_error(), 0u) << id;
    }
    EXPECT_FALSE(loadKey(e.get(), nullptr));
    // The engine stays usable after refusals, and the key ID is case-insensitive.
    EXPECT_TRUE(loadKey(e.get(), "A1B2C3")) << errorText();
  }
  {
    SCOPED_TRACE("wrong slot");
    ENGINE* e = loadEngine(ts::SoftHsm::kModulePath);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(ENGINE_init(e), 1);
    ERR_clear_error();
    EXPECT_EQ(ENGINE_ctrl_cmd(e, "SLOT_ID", 987654321L, nullptr, nullptr, 0), 0);
    EXPECT_EQ(ENGINE_ctrl_cmd(e, "SLOT_ID", -1L, nullptr, nullptr, 0), 0);
    ERR_clear_error();
    // No slot was accepted, so no key.
    EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "PIN", kPin, 0), 1);
    EXPECT_FALSE(loadKey(e));
    ENGINE_finish(e);
    ENGINE_free(e);
  }
  {
    SCOPED_TRACE("module that cannot be loaded");
    ENGINE* e = loadEngine(hsm_.confPath());  // a file, but no shared library
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(ENGINE_init(e), 1);
    ERR_clear_error();
    EXPECT_EQ(ENGINE_ctrl_cmd(e, "SLOT_ID", static_cast<long>(slot_), nullptr, nullptr, 0), 0);
    unsigned long err = ERR_peek_error();
    EXPECT_EQ(ERR_GET_REASON(err), 103) << errorText();  // lines up with "The library cannot be loaded."
    // A later MODULE_PATH replaces the failed module, as when the key loader sends it again.
    ERR_clear_error();
    ASSERT_EQ(ENGINE_ctrl_cmd_string(e, "MODULE_PATH", ts::SoftHsm::kModulePath, 0), 1);
    EXPECT_EQ(ENGINE_ctrl_cmd(e, "SLOT_ID", static_cast<long>(slot_), nullptr, nullptr, 0), 1) << errorText();
    EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "PIN", kPin, 0), 1);
    EXPECT_TRUE(loadKey(e)) << errorText();
    ENGINE_finish(e);
    ENGINE_free(e);
  }
  {
    SCOPED_TRACE("no module path");
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("dynamic");
    ASSERT_EQ(ENGINE_ctrl_cmd_string(e, "SO_PATH", kEnginePath, 0), 1);
    ASSERT_EQ(ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0), 1) << errorText();
    EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "MODULE_PATH", "", 0), 0);
    EXPECT_EQ(ENGINE_init(e), 0);
    EXPECT_EQ(ENGINE_ctrl_cmd_string(e, "NO_SUCH_COMMAND", "x", 0), 0);
    ENGINE_free(e);
  }
  ERR_clear_error();
}

// As the default engine it must leave software keys, digests and random numbers as OpenSSL has them.
TEST_F(P11Engine, DefaultEngineLeavesOtherKeysAlone) {
  EnginePtr e = readyEngine();
  ASSERT_TRUE(e);
  ASSERT_EQ(ENGINE_set_default(e.get(), ENGINE_METHOD_ALL), 1) << errorText();
  EXPECT_EQ(ENGINE_get_digest_engine(NID_sha256), nullptr);
  EXPECT_EQ(ENGINE_get_cipher_engine(NID_aes_256_cbc), nullptr);
  EXPECT_EQ(ENGINE_get_default_RAND(), nullptr);

  // A legacy software RSA key now takes the engine's method but keeps software private operations.
  std::unique_ptr<RSA, decltype(&RSA_free)> soft(RSA_new(), RSA_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> exp(BN_new(), BN_free);
  BN_set_word(exp.get(), RSA_F4);
  ASSERT_EQ(RSA_generate_key_ex(soft.get(), 1024, exp.get(), nullptr), 1) << errorText();
  unsigned char digest[32] = {1, 2, 3};
  unsigned char sig[128];
  unsigned int sigLen = 0;
  ASSERT_EQ(RSA_sign(NID_sha256, digest, sizeof digest, sig, &sigLen, soft.get()), 1) << errorText();
  EXPECT_EQ(RSA_verify(NID_sha256, digest, sizeof digest, sig, sigLen, soft.get()), 1);

  PkeyPtr key = loadKey(e.get());
  ASSERT_TRUE(key) << errorText();
  std::string tokenSig = digestSign(key.get(), "data", RSA_PKCS1_PADDING);
  ts::CommandResult v = opensslVerify("data", tokenSig);
  EXPECT_EQ(v.exitCode, 0) << v.describe();
}

// One key used from several threads at once: operations on its session must not interleave.
TEST_F(P11Engine, ConcurrentSigningOnOneKey) {
  EnginePtr e = readyEngine();
  ASSERT_TRUE(e);
  PkeyPtr key = loadKey(e.get());
  ASSERT_TRUE(key) << errorText();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        unsigned char digest[32] = {static_cast<unsigned char>(t), static_cast<unsigned char>(i)};
        unsigned char sig[256];
        unsigned int len = 0;
        RsaPtr rsa = rsaOf(key.get());
        if (RSA_sign(NID_sha256, digest, sizeof digest, sig, &len, rsa.get()) == 1 &&
            RSA_verify(NID_sha256, digest, sizeof digest, sig, len, rsa.get()) == 1) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20) << errorText();
}

// The core library has the module loaded, initialised and logged in within the same process: the engine
// must share it, and must neither finalise it nor depend on its own login surviving.
TEST_F(P11Engine, SharesAModuleAlreadyInUseInTheProcess) {
  void* lib = dlopen(ts::SoftHsm::kModulePath, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(getList(&f), CKR_OK);
  ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
  CK_SESSION_HANDLE own;
  ASSERT_EQ(f->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &own), CKR_OK);
  ASSERT_EQ(f->C_Login(own, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(kPin)), 4), CKR_OK);

  {
    EnginePtr e = readyEngine();
    ASSERT_TRUE(e);
    PkeyPtr key = loadKey(e.get());
    ASSERT_TRUE(key) << errorText();
    EXPECT_EQ(opensslVerify("one", digestSign(key.get(), "one", RSA_PKCS1_PADDING)).exitCode, 0);

    // A logout elsewhere in the process logs out every session; the engine logs in again.
    ASSERT_EQ(f->C_Logout(own), CKR_OK);
    std::string sig = digestSign(key.get(), "two", RSA_PKCS1_PADDING);
    ASSERT_FALSE(sig.empty()) << errorText();
    EXPECT_EQ(opensslVerify("two", sig).exitCode, 0);
  }

  // The engine is gone; the module is still initialised for its first user.
  CK_SESSION_INFO info;
  EXPECT_EQ(f->C_GetSessionInfo(own, &info), CKR_OK);
  EXPECT_EQ(f->C_CloseSession(own), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
  dlclose(lib);
}

}  // namespace
