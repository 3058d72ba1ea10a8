// The operation layer linked in directly, over the scriptable module.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "frame/result_codes.h"
#include "ops/binding.h"
#include "ops/login.h"
#include "ops/objects.h"
#include "ops/order.h"
#include "ops/slots.h"
#include "ops/state.h"
#include "pki/order.h"
#include "testsupport/testsupport.h"

using namespace kmtvxe;
using testsupport::TempDir;

namespace {

// A literal passed here becomes a std::string first and so ends at its first zero byte. The key
// IDs in these tests hold none; the empty ID is passed as {}.
PKI_Buf bytes(const std::string& s) {
  PKI_Buf b;
  b.init(s);
  return b;
}

// The tests share one bound module. SetUpTestSuite writes the script and the environment before
// SetUp first binds, and each SetUp empties the call log, so calls() shows only what the module
// was asked since then.
class OperationLayer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("kmtvxe-op");
    testsupport::writeFile(dir_->file("script"),
                           "slot 5 1 Acme|r\n"
                           // classes: 2 public key, 1 certificate
                           "object 11 2 aa01\nobject 12 2 aa02\nobject 13 2 aa03\n"
                           "object 21 1 aa01\n");
    // Both variables are set before the bind and keep their paths for the whole suite, so a test
    // changes the script by rewriting the file rather than the environment.
    setenv("FAKEP11_SCRIPT", dir_->file("script").c_str(), 1);
    setenv("FAKEP11_LOG", dir_->file("calls").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    testsupport::writeFile(dir_->file("calls"), "");
    // The kNoFunctionList checks can only run while nothing is bound, so they sit in front of the
    // bind. Later tests in the same process find fl() set and skip the block.
    if (!fl()) {
      CK_ULONG n = 0;
      ASSERT_EQ(countSlots(n, true), kNoFunctionList);
      CK_OBJECT_HANDLE h = 0;
      ASSERT_EQ(findObjectById(0, bytes("x"), 1, h), kNoFunctionList);
      ASSERT_EQ(bindModule((std::string(VELMORIN_BIN_DIR) + "/fakep11.so").c_str(), ""), 0);
    }
  }
  std::string calls() { return testsupport::readFile(dir_->file("calls")); }
  // Takes a session on slot 5, the one slot the script defines. The caller gives it back with
  // releaseSession, which closes it unless it is the slot's login session.
  CK_SESSION_HANDLE open() {
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(getSlotSession(5, s), 0);
    return s;
  }
  static TempDir* dir_;
};
TempDir* OperationLayer::dir_ = nullptr;

TEST_F(OperationLayer, FindByIdArgumentsAndMisses) {
  CK_SESSION_HANDLE s = open();
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(findObjectById(1, {}, s, h), kKeyIdEmpty);
  EXPECT_EQ(calls().find("C_FindObjectsInit"), std::string::npos);  // refused before the module
  // Kind 5 is refused as a kind, while kind 0 is valid and merely finds nothing, since the script
  // holds only public keys and certificates. Kind 4 then returns 21, not 11, although both objects
  // carry the ID aa01.
  EXPECT_EQ(findObjectById(5, bytes("\xaa\x01"), s, h), kBadObjectKind);
  EXPECT_EQ(findObjectById(0, bytes("\xaa\x01"), s, h), kNoSuchObject);
  ASSERT_EQ(findObjectById(4, bytes("\xaa\x01"), s, h), 0);
  EXPECT_EQ(h, 21u);
  CK_ULONG n = 0;
  EXPECT_EQ(findObjectsByClass(3, s, nullptr, 0, n), kBadObjectKind);
  EXPECT_EQ(releaseSession(s), 0);
}

TEST_F(OperationLayer, SearchLeftOpenByAFailureIsFinishedAndRestarted) {
  CK_SESSION_HANDLE s = open();
  std::string script = testsupport::readFile(dir_->file("script"));
  CK_ULONG n = 0;
  {
    // The double reads its failure list at C_Initialize; inject by a second script and re-init.
    testsupport::writeFile(dir_->file("script"), script + "fail C_FindObjects 30 1\n");
    // C_Finalize ends the sessions, so the handle taken above is dead and a new one is opened
    // below. The plain script is put back only after C_Initialize has read the failure line, which
    // keeps the failure out of any later start.
    fl()->C_Finalize(nullptr);
    fl()->C_Initialize(nullptr);
    testsupport::writeFile(dir_->file("script"), script);
    s = open();
  }
  // The module's own code comes back unchanged: the script's "30" is hexadecimal, hence 0x30.
  EXPECT_EQ(findObjectsByClass(1, s, nullptr, 0, n), 0x30);
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(findObjectById(1, bytes("\xaa\x02"), s, h), 0);
  EXPECT_EQ(h, 12u);
  // The log pins the recovery order. No final call follows the failed C_FindObjects, so the next
  // search's first init meets a search still open, ends it with C_FindObjectsFinal and starts
  // again.
  std::string c = calls();
  EXPECT_NE(c.find("C_FindObjects injected\nC_FindObjectsInit\nC_FindObjectsFinal\nC_FindObjectsInit\n"),
            std::string::npos)
      << c;
  EXPECT_EQ(releaseSession(s), 0);
}

TEST_F(OperationLayer, FindByClassStoresNoMoreThanTheCapacity) {
  CK_SESSION_HANDLE s = open();
  // 777 marks the element past the capacity of 2. The count still reports all three matches, so a
  // caller can size its buffer with a null pointer and capacity 0 first.
  CK_OBJECT_HANDLE handles[3] = {0, 0, 777};
  CK_ULONG n = 0;
  ASSERT_EQ(findObjectsByClass(1, s, nullptr, 0, n), 0);
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(findObjectsByClass(1, s, handles, 2, n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(handles[0], 11u);
  EXPECT_EQ(handles[1], 12u);
  EXPECT_EQ(handles[2], 777u);
  EXPECT_EQ(releaseSession(s), 0);
}

TEST_F(OperationLayer, LoginSessionSurvivesReleaseTemporaryOnesDoNot) {
  CK_SESSION_HANDLE t = open();
  EXPECT_EQ(releaseSession(t), 0);
  EXPECT_NE(calls().find("C_CloseSession " + std::to_string(t)), std::string::npos);

  ASSERT_EQ(openLoginSession(5, "1234", CKU_USER), 0);
  // The test calls openLoginSession directly and sets the flag itself. From here getSlotSession
  // hands out the login handle, which releaseSession must leave open.
  slotSession(5).loggedIn = true;
  CK_SESSION_HANDLE s = open();
  EXPECT_EQ(s, slotSession(5).sessionHandle);
  EXPECT_EQ(releaseSession(s), 0);
  EXPECT_EQ(calls().find("C_CloseSession " + std::to_string(s)), std::string::npos);
  ASSERT_EQ(closeLoginSession(5), 0);
  // The slot state outlives this test, so the flag is cleared along with the closed session.
  slotSession(5).loggedIn = false;
  EXPECT_EQ(slotSession(5).sessionHandle, 0u);
  // The cast turns -1 into the largest slot ID, which must be refused and not used to look up a
  // slot record.
  EXPECT_EQ(getSlotSession(static_cast<CK_SLOT_ID>(-1), s), kBadSlot);
}

TEST_F(OperationLayer, SlotIndexes) {
  CK_SLOT_ID id = 0;
  // Index -1 is accepted and gives the slot of the only token, 5. Index 1 is past the end, and -2
  // has no such special meaning.
  EXPECT_EQ(getTokenSlotId(-1, id), 0);
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(getTokenSlotId(1, id), kTokenNotPresent);
  EXPECT_EQ(getTokenSlotId(-2, id), kTokenNotPresent);
  EXPECT_EQ(getSlotIdAt(0, id), 0);
  // The index is unsigned here, so -1 is just a huge position and not the special value it is for
  // getTokenSlotId.
  EXPECT_EQ(getSlotIdAt(static_cast<CK_ULONG>(-1), id), kTokenNotPresent);
  std::string serial;
  ASSERT_EQ(getTokenSerial(serial, 0), 0);
  // PKCS#11 serial numbers are 16 characters padded with blanks. The padding is kept: 3 characters
  // and 13 blanks.
  EXPECT_EQ(serial, "SN5" + std::string(13, ' '));
}

}  // namespace

TEST(OrderInfo, PasswordsAreNamedWithoutTheirValues) {
  PKI_CertOrder order;
  order.csr = "PKI_CSR";
  order.ownerPw = "owner-secret";
  order.p12Pw = "p12-secret";
  PKI_Buf bytes, text;
  ASSERT_EQ(order.save(bytes, false), 0);
  // getOrderInfo takes the order as PEM text, so the saved bytes are converted first.
  ASSERT_EQ(PKI_Convert::der2Pem(&bytes, &text, true), 0);
  std::string info;
  ASSERT_EQ(getOrderInfo(reinterpret_cast<const char*>(text.start), info), 0);
  EXPECT_NE(info.find("{ OWNER_PW:  }\n{ P12PW:  }\n"), std::string::npos) << info;
  // Both passwords contain "secret", so one search covers both.
  EXPECT_EQ(info.find("secret"), std::string::npos) << info;
}
