// Certificate requests through the core library, bound to the same module instance as the program,
// over a SoftHSM2 token.
#include <gtest/gtest.h>

#include "core_binding.h"
#include "module.h"
#include "testsupport/softhsm.h"
#include "testsupport/util.h"

namespace {

using namespace tokman;

// Given to the new token as its user PIN and used for every successful login below.
const std::string kUser = "1234";

// Gives each test a token of its own and the PKCS#11 module already loaded. The tests bind the
// core library themselves, since binding is part of what they check.
class CsrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot_ = hsm_.initToken("csr", "5678", kUser);
    // A failure here skips the test body but TearDown still runs, which is why it checks
    // functions() before using it.
    ASSERT_EQ(module_.load(testsupport::SoftHsm::kModulePath), kLoadOk);
  }
  void TearDown() override {
    // The core library goes first, because it works through the same module instance that
    // C_Finalize then shuts down.
    core_.unload();
    if (module_.functions()) module_.functions()->C_Finalize(nullptr);
  }
  std::string corePath() const { return std::string(VELMORIN_BIN_DIR) + "/kmtvxe.so"; }

  // The request verifies and names the subject.
  void checkRequest(const std::string& pem, const std::string& subjectPart) {
    std::string file = hsm_.dir().file("req.pem");
    testsupport::writeFile(file, pem);
    // The -verify option checks the request's signature with the public key inside it, so a
    // request signed by another key fails.
    auto r = hsm_.run({"openssl", "req", "-in", file, "-noout", "-verify", "-subject"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Both streams are searched, so it does not matter which one openssl writes the subject to.
    EXPECT_NE((r.out + r.err).find(subjectPart), std::string::npos) << r.out;
  }

  // Declared first so that it is destroyed last, after the module and the core library that use
  // its token.
  testsupport::SoftHsm hsm_;
  unsigned long slot_ = 0;
  Pkcs11Module module_;
  CoreLibrary core_;
};

TEST_F(CsrTest, RequestForASelectedKey) {
  hsm_.generateRsaKey(slot_, kUser, "k", "a1b2", 2048);
  ASSERT_EQ(core_.bind(corePath(), module_.path()), kBindOk);
  // A wrong PIN comes back as the plain PKCS#11 code and does not stop the right PIN from working
  // next.
  EXPECT_EQ(core_.login(1, 0, "9999"), static_cast<int>(CKR_PIN_INCORRECT));
  ASSERT_EQ(core_.login(1, 0, kUser), 0);
  ASSERT_EQ(core_.setSignMech(), 0);
  CsrInputs in;
  // The key was made with the id a1b2; the upper-case spelling has to find the same key.
  in.keyId = "A1B2";
  in.subject[0] = "IR";
  in.subject[1] = "Token User";
  in.altNames[0] = "host.example";
  in.keyUsage = "digitalSignature, keyEncipherment";
  in.extendedKeyUsage = "clientAuth";
  std::string b64, pem;
  ASSERT_EQ(core_.exGenCsr(in, b64, pem), 0);
  // Searching backwards from position 0 can only match at the very start, so this means "begins
  // with".
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
  EXPECT_FALSE(b64.empty());
  checkRequest(pem, "Token User");

  // The library's login is the module's: a session the program opens now is logged in.
  CK_SESSION_HANDLE s = 0;
  CK_FUNCTION_LIST* f = module_.functions();
  ASSERT_EQ(f->C_OpenSession(slot_, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  CK_SESSION_INFO info{};
  ASSERT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
  // Login state belongs to the application's use of one library instance. With a second instance,
  // this new session would be a public one.
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(CsrTest, RequestWithANewKeyPairAndNoUsage) {
  ASSERT_EQ(core_.bind(corePath(), module_.path()), kBindOk);
  ASSERT_EQ(core_.login(1, 0, kUser), 0);
  ASSERT_EQ(core_.setSignMech(), 0);
  // No keyId is set, so the request needs a new key pair, and keyBits gives its size.
  CsrInputs in;
  in.subject[1] = "Fresh";
  in.keyBits = 1024;
  std::string b64, pem;
  ASSERT_EQ(core_.exGenCsr(in, b64, pem), 0);
  checkRequest(pem, "Fresh");
}

TEST_F(CsrTest, BindingFailuresAndResultTexts) {
  // Each failure keeps the file and the cause for the message.
  const std::string none = hsm_.dir().file("none.so");
  EXPECT_EQ(core_.bind(none, module_.path()), kBindNoLibrary);
  EXPECT_EQ(core_.bindError(), none + ": cannot open shared object file: No such file or directory");
  // This file does open as a shared library but lacks the core functions. The code is the same as
  // for a missing file, and only bindError tells the two apart.
  EXPECT_EQ(core_.bind(testsupport::SoftHsm::kModulePath, module_.path()), kBindNoLibrary);
  EXPECT_EQ(core_.bindError(), std::string(testsupport::SoftHsm::kModulePath) +
                                   ": lacks one of initVXE, setCryptoki, login, setSignMech and exGenCSR");
  // Here the core library itself loads and the PKCS#11 path is the bad one, so the failure comes
  // from setCryptoki and its result code is part of the text.
  EXPECT_EQ(core_.bind(corePath(), none), kBindCryptokiFailed);
  EXPECT_EQ(core_.bindError(), "setCryptoki for " + none + " answered 509 Failed to load the library.");
  EXPECT_EQ(coreResultText(0), "Operation is successful.");
  EXPECT_EQ(coreResultText(511), "initVXE function has not been called.");
  EXPECT_EQ(coreResultText(123456), "Unknown return code");
}

}  // namespace
