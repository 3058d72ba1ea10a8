// The token manager over a SoftHSM2 token seen through the PKCS#11 junction (which numbers its slots
// from 0, as the program expects): the PIN changes, token initialisation, object commands, imports
// and certificate requests, whose token functions the simulated token does not offer yet.
#include <sys/stat.h>

#include "manager_fixture.h"
#include "junction_host.h"
#include "plat/dynload.h"
#include "testsupport/softhsm.h"

namespace {

using namespace tokman;

// Runs whole commands through the manager and checks the messages, the rows in the window and what
// the token accepts afterwards. The fixture links the manager to the junction and the junction to
// SoftHSM2, finds the token's row and clears the event thread's start-up message, so tests can
// count messages from zero. Forms, answers and file names are queued in view_ before the command
// that takes them. PIN changes are confirmed by a login through the module. The EventThread tests
// build managers of their own over modules with different slot-event behaviour.
const std::string kUser = "12345678", kSo = "87654321";

class SoftManager : public ::testing::Test {
 protected:
  void SetUp() override {
    hsm_ = std::make_unique<testsupport::SoftHsm>();
    hsm_->initToken("Soft", kSo, kUser);
    junction_ = hsm_->dir().file("Pkcs11-Junction.so");
    testsupport::writeFile(junction_,
                           testsupport::readFile(std::string(VELMORIN_BIN_DIR) + "/Pkcs11-Junction.so"));
    // The configuration goes beside the copied junction and names SoftHSM2 as the library behind
    // it. It must be written before start() loads the junction.
    testsupport::writeFile(hsm_->dir().file("Pkcs11-Junction.cfg"),
                           std::string("[LOG]\nACTIVE=false\n[Cryptoki]\nLIBRARY_0=") +
                               testsupport::SoftHsm::kModulePath + "\n");
    setenv("VELMORIN_REGISTRY_DIR", hsm_->dir().makeDir("registry").c_str(), 1);
    ManagerSettings s;
    s.modulePath = junction_;
    s.corePath = std::string(VELMORIN_BIN_DIR) + "/kmtvxe.so";
    s.tempDir = hsm_->dir().path();
    mgr_ = std::make_unique<TokenManager>(view_, s);
    ASSERT_EQ(mgr_->start("1"), kStartOk);
    // The row is found by label because SoftHSM2 also offers a slot with an uninitialised token.
    // If no row matches, row_ stays -1 and the assertion below stops the set-up.
    for (size_t i = 0; i < view_.tokens.size(); ++i)
      if (view_.tokens[i].name == "Soft") row_ = static_cast<int>(i);
    ASSERT_GE(row_, 0);
    view_.selectedToken = row_;
    // Setting selectedToken changes only the headless view's field; this call is what tells the
    // manager.
    mgr_->tokenSelectionChanged();
    // SoftHSM2 cannot wait for slot events: the event thread reports that once and ends.
    ASSERT_TRUE(mgr_->waitEvents(1));
    EXPECT_EQ(view_.lastMessage().title, "PKCS#11 error");
    view_.clearMessages();
  }
  void TearDown() override {
    // The manager is stopped and destroyed first, while the token's folder still exists.
    if (mgr_) mgr_->shutdown();
    mgr_.reset();
    hsm_.reset();
  }

  // Queues one answer to a form. Answers are taken in order, so a test queues them as the dialog
  // will reopen: refused ones first, the accepted one last. check names the boxes to tick.
  void type(std::map<int, std::string> text, int button = kIdOk, std::set<int> check = {}) {
    FormInput in;
    in.text = std::move(text);
    in.button = button;
    in.check = std::move(check);
    view_.inputs.push_back(in);
  }
  CK_SESSION_HANDLE session() { return mgr_->session(row_); }
  CK_STATE state() {
    CK_SESSION_INFO info{};
    EXPECT_EQ(mgr_->functions()->C_GetSessionInfo(session(), &info), CKR_OK);
    return info.state;
  }
  // Goes round the manager, so the window's button and status text are not updated by it.
  CK_RV login(CK_USER_TYPE type, const std::string& pin) {
    return mgr_->functions()->C_Login(
        session(), type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
  }
  void logout() { mgr_->functions()->C_Logout(session()); }
  void loginUser() {
    type({{1003, kUser}});
    mgr_->command(kCmdLogin);
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_EQ(state(), CKS_RW_USER_FUNCTIONS);
  }
  int rowOfType(const std::string& type) {
    for (size_t i = 0; i < view_.objects.size(); ++i)
      if (view_.objects[i][kColType] == type) return static_cast<int>(i);
    return -1;
  }
  std::string lastText() { return view_.lastMessage().text; }

  std::unique_ptr<testsupport::SoftHsm> hsm_;
  std::string junction_;
  HeadlessView view_;
  std::unique_ptr<TokenManager> mgr_;
  int row_ = -1;
};

TEST_F(SoftManager, ChangePinChecksInputsAndChangesTheUserPin) {
  // Each case fails one check: a confirmation differing in its last digit, an old PIN that is too
  // short, and an old PIN the token refuses. With the good form queued after them, one command
  // gives four messages.
  struct Case {
    std::string oldPin, newPin, confirm, title, text;
  } cases[] = {
      {kUser, "11112222", "11112223", "Pincode mismatch", "Pincode mismatch.\r\n"},
      {"123", "11112222", "11112222", "Invalid user pincode", "The entered old pincode is too short.\r\n"},
      {"99999999", "11112222", "11112222", "Wrong user pincode", "The old user pincode is wrong.\r\n"},
  };
  loginUser();
  for (const Case& c : cases) type({{1003, c.oldPin}, {1006, c.newPin}, {1007, c.confirm}});
  type({{1003, kUser}, {1006, "11112222"}, {1007, "11112222"}});
  mgr_->command(kCmdChangePin);
  auto m = view_.messages();
  ASSERT_EQ(m.size(), 4u) << ::testing::PrintToString(m);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m[i].title, cases[i].title);
    EXPECT_EQ(m[i].text, cases[i].text);
  }
  EXPECT_EQ(m[3].title, "Successful change pin operation");
  // Without the logout, the login below would be refused because the user is already logged in,
  // and would say nothing about the new PIN.
  logout();
  EXPECT_EQ(login(CKU_USER, "11112222"), CKR_OK);
}

TEST_F(SoftManager, ChangePinWhileTheSoIsLoggedInChangesTheSoPin) {
  // The same command serves both roles: PKCS#11 changes the PIN of whoever is logged in, so an SO
  // login makes it the SO PIN.
  ASSERT_EQ(login(CKU_SO, kSo), CKR_OK);
  type({{1003, kSo}, {1006, "55556666"}, {1007, "55556666"}});
  mgr_->command(kCmdChangePin);
  EXPECT_EQ(lastText(), "SO pincode changed successfully.\r\n");
  logout();
  EXPECT_EQ(login(CKU_SO, "55556666"), CKR_OK);
}

TEST_F(SoftManager, ChangeSoPinLogsInAsSoAndOutAgain) {
  // The wrong SO PIN costs one message and leaves the dialog open for the second form.
  type({{1003, "11111111"}, {1006, "22223333"}, {1007, "22223333"}});
  type({{1003, kSo}, {1006, "22223333"}, {1007, "22223333"}});
  mgr_->command(kCmdChangeSoPin);
  auto m = view_.messages();
  ASSERT_EQ(m.size(), 2u) << ::testing::PrintToString(m);
  EXPECT_EQ(m[0].title, "Wrong SO pincode");
  EXPECT_EQ(m[1].title, "Successful change pin");
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(login(CKU_SO, "22223333"), CKR_OK);
}

TEST_F(SoftManager, UnblockSetsANewUserPinAndLeavesNobodyLoggedIn) {
  // PKCS#11 refuses an SO login while the user is logged in, so the command has to end this login
  // before it can unblock anything.
  loginUser();
  type({{1008, kSo}, {1006, "4444"}, {1007, "4445"}});
  type({{1008, "11111111"}, {1006, "44445555"}, {1007, "44445555"}});
  type({{1008, kSo}, {1006, "44445555"}, {1007, "44445555"}});
  mgr_->command(kCmdUnblockPin);
  auto m = view_.messages();
  ASSERT_EQ(m.size(), 3u) << ::testing::PrintToString(m);
  EXPECT_EQ(m[0].text, "Pincode mismatch.\r\n");
  EXPECT_EQ(m[1].text, "The SO old pincode is wrong.\r\n");
  EXPECT_EQ(m[2].text, "User pincode initialized successfully.\r\n");
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  EXPECT_EQ(view_.buttonText(kCmdLogin), "Login");
  EXPECT_EQ(login(CKU_USER, "44445555"), CKR_OK);
}

TEST_F(SoftManager, ClearTokenAsksFirstAndRelabels) {
  // With the question answered no, the command stops before any form, so none is queued.
  view_.answers = {false};
  mgr_->command(kCmdClearToken);
  EXPECT_TRUE(view_.messages().empty());

  view_.answers = {true};
  type({{1003, "876"}});
  type({{1003, "11111111"}});
  type({{1003, kSo}});  // the label box keeps its proposal
  // C_InitToken fails while a session is open on the token. The manager therefore has to close its
  // session and open another, and session() must be asked again afterwards rather than kept from
  // before.
  mgr_->command(kCmdClearToken);
  auto m = view_.messages();
  ASSERT_EQ(m.size(), 3u) << ::testing::PrintToString(m);
  EXPECT_EQ(m[0].text, "The entered SO pincode is too short.\r\n");
  EXPECT_EQ(m[1].text, "The entered SO pincode is wrong.\r\n");
  EXPECT_EQ(m[2].text, "Token initialized successfully.\r\n");
  // The third form gave no label, so the proposed one became the token's name.
  EXPECT_EQ(view_.tokens[row_].name, "Ketro");
  EXPECT_EQ(view_.tokens[row_].status, "Not logged in");
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);  // a new session
}

TEST_F(SoftManager, DefaultPinOnATokenWithoutUserPin) {
  // A token whose SO PIN is the built-in one and whose user PIN is not set.
  view_.answers = {true};
  type({{1003, kSo}, {1004, "Blank"}});
  mgr_->command(kCmdClearToken);
  ASSERT_EQ(lastText(), "Token initialized successfully.\r\n");
  // Initialising leaves the token without a user PIN but keeps the SO PIN that was entered, so it
  // has to be changed to the built-in one in a second step.
  type({{1003, kSo}, {1006, "lodverm"}, {1007, "lodverm"}});
  mgr_->command(kCmdChangeSoPin);
  ASSERT_EQ(view_.lastMessage().title, "Successful change pin");

  mgr_->command(kCmdSetDefaultPin);
  EXPECT_EQ(view_.lastMessage().title, "Successful set pin");
  EXPECT_EQ(lastText(), "User pincode is set to 9517");
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  // The SO login used for setting the PIN must have ended, or this user login would be refused.
  EXPECT_EQ(login(CKU_USER, "9517"), CKR_OK);
  logout();
  // The user PIN now exists, so the same command refuses.
  mgr_->command(kCmdSetDefaultPin);
  EXPECT_EQ(lastText(), "User pin has been already set.\r\n");
}

TEST_F(SoftManager, DisplayExportAndDeleteObjects) {
  // The hsm_ helpers take SoftHSM2's own slot ID, not the row in the window or the junction's slot
  // number.
  hsm_->generateRsaKey(hsm_->slots().front(), kUser, "k1", "01", 1024);
  auto cert = hsm_->makeSelfSignedCert("c", "/CN=Exported", 1024);
  hsm_->importCert(hsm_->slots().front(), kUser, cert.certDer, "Exported", "02");

  // Public objects only, with the warning once.
  mgr_->tokenSelectionChanged();
  mgr_->command(kCmdDisplayObjects);
  EXPECT_EQ(view_.lastMessage().title, "User not logged in");
  EXPECT_EQ(view_.objects.size(), 2u);  // certificate and public key

  loginUser();
  mgr_->command(kCmdDisplayObjects);
  // The login adds the private key to the two public objects.
  ASSERT_EQ(view_.objects.size(), 3u);
  EXPECT_TRUE(view_.buttonEnabled(kCmdDelete));

  int certRow = rowOfType("Digital certificate");
  ASSERT_GE(certRow, 0);
  view_.selectedObjects = {certRow};
  mgr_->objectSelectionChanged();
  EXPECT_TRUE(view_.buttonEnabled(kCmdExport));
  std::string out = hsm_->dir().file("exported.crt");
  view_.files.push_back(out);
  mgr_->command(kCmdExport);
  // The proposed file name comes from the certificate's label.
  EXPECT_EQ(view_.fileDialogs.back().proposedName, "Exported");
  EXPECT_EQ(testsupport::readFile(out), testsupport::readFile(cert.certDer));

  // Double click opens a temporary copy.
  mgr_->objectDoubleClicked();
  ASSERT_EQ(view_.opened.size(), 1u);
  EXPECT_EQ(testsupport::readFile(view_.opened[0]), testsupport::readFile(cert.certDer));

  // Delete two of three, one of them already gone: one message, the rest listed again.
  view_.selectedObjects = {0, 1};
  std::string handle0 = view_.objects[0][kColHandle];
  // Row 1 is destroyed directly through the module, so the window still lists it and its deletion
  // will fail. Row 0 is deleted normally, which shows that one failure does not undo or block the
  // other.
  CK_OBJECT_HANDLE gone = std::stoul(view_.objects[1][kColHandle]);
  ASSERT_EQ(mgr_->functions()->C_DestroyObject(session(), gone), CKR_OK);
  view_.answers = {true};
  view_.clearMessages();
  mgr_->command(kCmdDelete);
  auto m = view_.messages();
  ASSERT_EQ(m.size(), 1u) << ::testing::PrintToString(m);
  EXPECT_EQ(m[0].title, "Object deletion problem");
  EXPECT_EQ(m[0].text.rfind("Failed to remove object obj " + std::to_string(gone) + ", Error: ", 0), 0u);
  // Of three objects one was deleted by the command and one was already gone, which leaves one.
  ASSERT_EQ(view_.objects.size(), 1u);
  EXPECT_NE(view_.objects[0][kColHandle], handle0);
  // The window must be usable again even though part of the deletion failed.
  EXPECT_FALSE(view_.busy);
  EXPECT_TRUE(view_.tokenListEnabled);
}

TEST_F(SoftManager, ExportProposesAFixedNameForALabelThatIsNoFileName) {
  auto cert = hsm_->makeSelfSignedCert("c", "/CN=a\\/b", 1024);
  // The slash would act as a path separator in a proposed file name, so the label cannot be used
  // as it stands.
  hsm_->importCert(hsm_->slots().front(), kUser, cert.certDer, "a/b", "02");
  mgr_->command(kCmdDisplayObjects);
  ASSERT_EQ(view_.objects.size(), 1u);
  view_.selectedObjects = {0};
  mgr_->command(kCmdExport);  // cancelled
  ASSERT_EQ(view_.fileDialogs.size(), 1u);
  EXPECT_EQ(view_.fileDialogs[0].proposedName, "Exported Certificate");
  EXPECT_EQ(view_.fileDialogs[0].defaultExtension, "crt");
}

TEST_F(SoftManager, ImportCertificateAndPfx) {
  auto files = hsm_->makeSelfSignedCert("imp", "/CN=Imported", 1024);
  view_.files.push_back(files.certPem);
  mgr_->command(kCmdImport);
  EXPECT_TRUE(view_.messages().empty());
  // No display command was given: the import itself fills the object list.
  ASSERT_EQ(view_.objects.size(), 1u);
  EXPECT_EQ(view_.objects[0][kColLabel], "Imported");

  std::string pfx = hsm_->dir().file("imp.pfx");
  auto r = hsm_->run({"openssl", "pkcs12", "-export", "-inkey", files.keyPem, "-in", files.certPem,
                      "-passout", "pass:pw", "-out", pfx});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Not logged in: refused before the password.
  view_.files.push_back(pfx);
  mgr_->command(kCmdImport);
  // The private key in a PFX can be stored only after a login, so the command checks that before
  // it asks for a password.
  EXPECT_EQ(view_.lastMessage().title, "Login required");
  EXPECT_TRUE(view_.formsShown.empty());

  loginUser();
  view_.files.push_back(pfx);
  // One character is refused as too short, three wrong ones reach the file and fail, and the right
  // two-character password succeeds with box 1010 ticked, which makes the key extractable.
  type({{1003, "p"}});
  type({{1003, "bad"}});
  type({{1003, "pw"}}, kIdOk, {1010});
  view_.clearMessages();
  mgr_->command(kCmdImport);
  auto m = view_.messages();
  ASSERT_EQ(m.size(), 2u) << ::testing::PrintToString(m);
  EXPECT_EQ(m[0].text, "Please enter valid pfx password.\r\n");
  EXPECT_EQ(m[1].title, "Wrong password");
  // The certificate from the PEM file is still there, and the PFX adds a certificate, a public key
  // and a private key: 1 + 3 = 4. The same certificate is stored a second time rather than merged.
  EXPECT_EQ(view_.objects.size(), 4u);
  int priv = rowOfType("RSA private key");
  ASSERT_GE(priv, 0);
  EXPECT_EQ(view_.objects[priv][kColExtractable], "Yes");
  // Extractable, yet its parts never leave the token in the clear.
  CK_ATTRIBUTE exponent{CKA_PRIVATE_EXPONENT, nullptr, 0};
  EXPECT_EQ(mgr_->functions()->C_GetAttributeValue(session(), std::stoul(view_.objects[priv][kColHandle]),
                                                   &exponent, 1),
            CKR_ATTRIBUTE_SENSITIVE);

  std::string junk = hsm_->dir().file("junk.der");
  testsupport::writeFile(junk, "junk");
  view_.files.push_back(junk);
  mgr_->command(kCmdImport);
  EXPECT_EQ(view_.lastMessage().title, "Invalid file");
}

TEST_F(SoftManager, CertificateRequestForTheSelectedKey) {
  hsm_->generateRsaKey(hsm_->slots().front(), kUser, "k1", "c0de", 2048);
  loginUser();
  mgr_->command(kCmdDisplayObjects);
  int priv = rowOfType("RSA private key");
  ASSERT_GE(priv, 0);
  view_.selectedObjects = {priv};
  std::string out = hsm_->dir().file("req.pem");
  view_.files.push_back(out);
  // Only the first form fills in the subject. The later ones give just the PIN, so the request
  // below shows that the dialog kept the earlier entries across two refusals.
  type({{1004, "Request Subject"}, {1003, "IR"}, {1024, "12"}});
  type({{1024, "99999999"}});
  // Ticking box 1018 is what puts the Digital Signature usage into the request.
  type({{1024, kUser}}, kIdOk, {1018});
  view_.clearMessages();
  mgr_->command(kCmdGenerateCsr);
  auto m = view_.messages();
  ASSERT_EQ(m.size(), 2u) << ::testing::PrintToString(m);
  EXPECT_EQ(m[0].title, "Token pincode invalid");
  EXPECT_EQ(m[1].text, "Token pin is wrong");
  // A request is signed with the key it asks a certificate for, so -verify checks it against its
  // own public key and needs nothing else from the token.
  auto r = hsm_->run({"openssl", "req", "-in", out, "-noout", "-verify", "-subject", "-text"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Request Subject"), std::string::npos);
  EXPECT_NE(r.out.find("Digital Signature"), std::string::npos);
  // Logged out afterwards, on a session of the program's own.
  EXPECT_EQ(state(), CKS_RW_PUBLIC_SESSION);
  // The user was logged in before the command, so the button and the status must follow the
  // logout.
  EXPECT_EQ(view_.buttonText(kCmdLogin), "Login");
  EXPECT_EQ(view_.tokens[row_].status, "Not logged in");
}

}  // namespace

namespace {

TEST(EventThread, ModuleThatCannotWaitAtAllReportsOnceAndStops) {
  testsupport::TempDir dir("tokstub");
  setenv("VELMORIN_REGISTRY_DIR", dir.makeDir("registry").c_str(), 1);
  tokman::HeadlessView view;
  tokman::ManagerSettings s;
  // The stub offers one slot and is scripted to answer C_WaitForSlotEvent with an error code, so
  // the event thread meets the failure without any real token.
  s.modulePath = junction_test::stubModule(dir, "stub", "slot 0 1\nrv C_WaitForSlotEvent 54\n");
  // The stub keeps its script in heap blocks of its own: it stays loaded so they stay its.
  plat::Library keep;
  ASSERT_TRUE(keep.open(s.modulePath));
  keep.release();
  tokman::TokenManager mgr(view, s);
  ASSERT_EQ(mgr.start(""), tokman::kStartOk);
  ASSERT_TRUE(mgr.waitEvents(1));
  size_t reports = 0;
  for (const auto& m : view.messages())
    if (m.text == "Wait for slot is not supported by the cryptoki") ++reports;
  // Exactly one report: a thread that went on after the failure would add the same message again
  // and again.
  EXPECT_EQ(reports, 1u);
  mgr.shutdown();
}

TEST(EventThread, ModuleThatOnlyPollsIsPolledQuietly) {
  testsupport::SoftHsm hsm;  // blocking wait unsupported, the polling one answers "no event"
  setenv("VELMORIN_REGISTRY_DIR", hsm.dir().makeDir("registry").c_str(), 1);
  tokman::HeadlessView view;
  tokman::ManagerSettings s;
  s.modulePath = testsupport::SoftHsm::kModulePath;
  tokman::TokenManager mgr(view, s);
  ASSERT_EQ(mgr.start(""), tokman::kStartOk);
  // False is the wanted result: no event was counted in that time, so a poll that finds nothing
  // does not count as one.
  EXPECT_FALSE(mgr.waitEvents(1, 300));  // still polling
  mgr.shutdown();
  // Read after shutdown(), so a complaint made at any time up to the thread's end would be found.
  for (const auto& m : view.messages()) EXPECT_EQ(m.text.find("Wait for slot"), std::string::npos) << m.text;
}

}  // namespace
