// Module frame: function list, initialisation, C_GetInfo, refusing functions and the options file.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>

#include "pkcs11_fixture.h"
#include "testsupport/otheruser.h"

namespace {

using p11test::ModuleTest;
using testsupport::fileExists;
using testsupport::readFile;

// Drives a private copy of the module through the function list a host would get, and checks what
// can be seen from outside: return codes, exported symbols, standard error and log files. load()
// fills f_ without initialising, so the first tests can call functions in both states, while
// start() also initialises. The options tests write the options file before they start the module
// and then compare the log and standard error with its settings. Where one test needs several
// module lives, it calls TearDown and SetUp itself, which gives each life a fresh folder and a
// fresh load.
class P11Frame : public ModuleTest {};

// Asks for the list twice and compares the two blocks with each other, then compares one of them
// entry by entry with the symbols the library exports.
TEST_F(P11Frame, FunctionListBlocksAreFreshAndPointAtTheExports) {
  load();
  auto get = reinterpret_cast<CK_C_GetFunctionList>(lib_.symbol("C_GetFunctionList"));
  EXPECT_EQ(get(nullptr), CKR_ARGUMENTS_BAD);
  CK_FUNCTION_LIST_PTR second = nullptr;
  ASSERT_EQ(get(&second), CKR_OK);
  // Each caller deletes its own block, so two requests must never share one: TearDown frees f_ and
  // this test frees second, and a shared block would be freed twice.
  ASSERT_NE(second, f_);
  // Field by field: the padding after the version is not part of the block's value.
  EXPECT_EQ(second->version.major, f_->version.major);
  EXPECT_EQ(second->version.minor, f_->version.minor);
  // With 8-byte pointers and natural alignment the two version bytes are followed by six bytes of
  // padding, so the first entry is at offset 8. The comparison then covers 632 - 8 = 624 bytes,
  // which is 78 pointers, the vendor entries among them.
  const size_t first = offsetof(CK_FUNCTION_LIST, C_Initialize);
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(second) + first,
                        reinterpret_cast<const char*>(f_) + first, sizeof(p11test::ExtendedList) - first),
            0);

  auto bytes = reinterpret_cast<const uint8_t*>(f_);
  // Read as raw bytes, the block begins with major then minor. This is the library's own version,
  // 3.103, and not the Cryptoki version, which C_GetInfo gives as 2.1.
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 103);
  // Every entry, standard and vendor, is the exported function of its name.
  const char* names[] = {"C_Initialize",
                         "C_Finalize",
                         "C_GetInfo",
                         "C_GetFunctionList",
                         "C_GetSlotList",
                         "C_GetSlotInfo",
                         "C_GetTokenInfo",
                         "C_GetMechanismList",
                         "C_GetMechanismInfo",
                         "C_InitToken",
                         "C_InitPIN",
                         "C_SetPIN",
                         "C_OpenSession",
                         "C_CloseSession",
                         "C_CloseAllSessions",
                         "C_GetSessionInfo",
                         "C_GetOperationState",
                         "C_SetOperationState",
                         "C_Login",
                         "C_Logout",
                         "C_CreateObject",
                         "C_CopyObject",
                         "C_DestroyObject",
                         "C_GetObjectSize",
                         "C_GetAttributeValue",
                         "C_SetAttributeValue",
                         "C_FindObjectsInit",
                         "C_FindObjects",
                         "C_FindObjectsFinal",
                         "C_EncryptInit",
                         "C_Encrypt",
                         "C_EncryptUpdate",
                         "C_EncryptFinal",
                         "C_DecryptInit",
                         "C_Decrypt",
                         "C_DecryptUpdate",
                         "C_DecryptFinal",
                         "C_DigestInit",
                         "C_Digest",
                         "C_DigestUpdate",
                         "C_DigestKey",
                         "C_DigestFinal",
                         "C_SignInit",
                         "C_Sign",
                         "C_SignUpdate",
                         "C_SignFinal",
                         "C_SignRecoverInit",
                         "C_SignRecover",
                         "C_VerifyInit",
                         "C_Verify",
                         "C_VerifyUpdate",
                         "C_VerifyFinal",
                         "C_VerifyRecoverInit",
                         "C_VerifyRecover",
                         "C_DigestEncryptUpdate",
                         "C_DecryptDigestUpdate",
                         "C_SignEncryptUpdate",
                         "C_DecryptVerifyUpdate",
                         "C_GenerateKey",
                         "C_GenerateKeyPair",
                         "C_WrapKey",
                         "C_UnwrapKey",
                         "C_DeriveKey",
                         "C_SeedRandom",
                         "C_GenerateRandom",
                         "C_GetFunctionStatus",
                         "C_CancelFunction",
                         "C_WaitForSlotEvent",
                         "C_SetPinConstraints",
                         "C_GetPinConstraints",
                         "testPassed",
                         "C_SetFlashState",
                         "C_SetFIPSMode",
                         "C_Maint_Recover_Firmware_Lock",
                         "C_Maint_Recover_Selftest_Fail",
                         "C_Maint_Unlock_SOPIN",
                         "C_IOTest",
                         "C_WaitForObjectEvent"};
  // 68 standard entries and 10 vendor entries. The order of the names must be the order of the
  // members in the structure, since they are matched by index alone.
  static_assert(sizeof names / sizeof names[0] == 78, "entries");
  // Reads the members from C_Initialize on as one array of pointers. This works because the
  // entries are function pointers of one size that follow each other without a gap, into the
  // vendor array too.
  void* const* entries = reinterpret_cast<void* const*>(&f_->C_Initialize);
  for (int i = 0; i < 78; ++i) {
    void* exported = lib_.symbol(names[i]);
    // Checked apart from the comparison below, because a missing export and an empty entry would
    // both be null and so count as equal.
    EXPECT_NE(exported, nullptr) << names[i];
    EXPECT_EQ(entries[i], exported) << "entry " << i << " " << names[i];
  }
  auto* ext = reinterpret_cast<p11test::ExtendedList*>(f_);
  // The vendor array must start right behind the last standard entry, at index 68. That makes
  // vendor[2] entry 70, which is testPassed in the table of names.
  EXPECT_EQ(&ext->vendor[0], &entries[68]);
  // testPassed answers success with no token and no initialisation.
  EXPECT_EQ(reinterpret_cast<CK_RV (*)(CK_SLOT_ID)>(ext->vendor[2])(0), CKR_OK);
  delete reinterpret_cast<p11test::ExtendedList*>(second);
}

// Walks through the module's states in order: not initialised, initialised, finalised, initialised
// again. Each refused call is followed by one that shows the state did not change.
TEST_F(P11Frame, InitialiseFinaliseAndInfo) {
  load();
  CK_INFO info{};
  // A refused argument must leave the module uninitialised, which the next two calls confirm. They
  // pass valid arguments, so the state is the only reason left for them to fail.
  EXPECT_EQ(f_->C_Initialize(reinterpret_cast<CK_VOID_PTR>(1)), 0x1704u);
  EXPECT_EQ(f_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  EXPECT_EQ(f_->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(f_->C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 1);
  EXPECT_EQ(info.libraryVersion.major, 3);
  EXPECT_EQ(info.libraryVersion.minor, 103);
  EXPECT_EQ(info.flags, 0u);
  // PKCS#11 text fields have a fixed width, are filled with blanks and have no terminating null,
  // so all 32 bytes are compared. "Velmorin Corp." has 14 characters and is followed by 18 blanks.
  EXPECT_EQ(p11test::text(info.manufacturerID, 32), p11test::padded("Velmorin Corp.", 32));
  EXPECT_EQ(p11test::text(info.libraryDescription, 32), p11test::padded("Tovelin PKCS#11 Library", 32));

  // The argument of C_Finalize is reserved and must be null. The refused call does not finalise:
  // the next one still succeeds, and only the one after it finds the module uninitialised.
  int dummy = 0;
  EXPECT_EQ(f_->C_Finalize(&dummy), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // A process may initialise again after finalising.
  EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
}

// C_CancelFunction gives the same answer in both states, whereas C_GetOperationState reports the
// missing initialisation first and its lack of support only afterwards.
TEST_F(P11Frame, RefusingFunctions) {
  load();
  // No session was opened, so this handle belongs to none. The functions refuse as unsupported all
  // the same, and not with an invalid handle.
  CK_SESSION_HANDLE h = 1;
  EXPECT_EQ(f_->C_CancelFunction(h), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_GetOperationState(h, nullptr, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f_->C_DeriveKey(h, nullptr, 0, nullptr, 0, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(f_->C_CancelFunction(h), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_GetOperationState(h, nullptr, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_SignRecoverInit(h, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(f_->C_GetFunctionStatus(h), CKR_FUNCTION_NOT_SUPPORTED);
}

// The options file decides where the log goes and what it holds; the module runs whatever it says.
class P11Options : public ModuleTest {
 protected:
  // The base class goes first because it makes dir_, in which the working folder is created.
  void SetUp() override {
    ModuleTest::SetUp();
    // A fallback log lands in the host's current folder: make that the test's own.
    ASSERT_NE(getcwd(oldCwd_, sizeof oldCwd_), nullptr);
    workDir_ = dir_->makeDir("cwd");
    ASSERT_EQ(chdir(workDir_.c_str()), 0);
  }
  // The module is finalised and closed while the working folder is still current. Going back
  // matters to tests that call SetUp again: it would otherwise save the temporary folder as the
  // one to return to.
  void TearDown() override {
    ModuleTest::TearDown();
    EXPECT_EQ(chdir(oldCwd_), 0);
  }
  // Runs a few calls: one success, one failure.
  void exercise() {
    // In the log the success of C_GetInfo appears as "ID: 0" and the failure as "ID: 2", the two
    // marks the tests below look for.
    start();
    CK_INFO info;
    EXPECT_EQ(f_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(f_->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  }
  // What exercise() wrote on standard error.
  std::string exerciseSaying() {
    // The capture starts before the module is loaded, so that what it says while loading or
    // initialising is caught as well.
    testing::internal::CaptureStderr();
    exercise();
    return testing::internal::GetCapturedStderr();
  }
  // A missing log reads as an empty one, so comparing with "" accepts both. Tests that need the
  // file to be absent ask fileExists.
  std::string log() { return fileExists(logPath()) ? readFile(logPath()) : std::string(); }
  // Built anew from dir_ at each call, so after a further SetUp it names the log in the new
  // folder.
  std::string logPath() { return dir_->file("module.log"); }
  std::string fallback() { return workDir_ + "/tovelin11.log"; }

  // getcwd returns null when the path does not fit, and SetUp then stops with a failure.
  char oldCwd_[4096];
  std::string workDir_;
};

TEST_F(P11Options, LevelsAndLineLayout) {
  writeConfig("[logging]\nenable = true\npath = " + logPath() + "\nlevel = info\n");
  exercise();
  std::string text = log();
  // The patterns begin at the colon and run to the line's end, with the blank before the line
  // break; what stands before the colon is left open.
  EXPECT_NE(text.find(": INFO - C_Initialize \n"), std::string::npos) << text;
  EXPECT_NE(text.find(": INFO - C_GetInfo: ID: 0 \n"), std::string::npos) << text;
  EXPECT_NE(text.find(": WARN - C_GetInfo: ID: 2 \n"), std::string::npos) << text;
  // The level is a threshold: info lets INFO and WARN through and holds DEBUG back.
  EXPECT_EQ(text.find("DEBUG"), std::string::npos);
  EXPECT_FALSE(fileExists(fallback()));
}

// Uses dotted names in place of a section heading; "logging.path" means the same as "path" under
// [logging]. The log is written although logging.enable is not set.
TEST_F(P11Options, DebugLevelAndNotificationSetting) {
  writeConfig("logging.path = " + logPath() + "\nlogging.level = debug\nNotification.enable = false\n");
  exercise();
  EXPECT_NE(log().find("DEBUG -  notificationActivated = 0"), std::string::npos) << log();
}

TEST_F(P11Options, FailuresNameTheirResultAtDebugLevel) {
  writeConfig("logging.path = " + logPath() + "\nlogging.level = debug\n");
  exercise();
  // The debug line gives the returned value itself, CKR_ARGUMENTS_BAD or 0x7, which is not the
  // number in the "ID: 2" of the warning about the same call.
  EXPECT_NE(log().find("DEBUG - C_GetInfo: CKR_ARGUMENTS_BAD (0x7)"), std::string::npos) << log();
}

TEST_F(P11Options, WarnLevelKeepsOnlyWarnings) {
  writeConfig("logging.path = " + logPath() + "\nlogging.level = warn\n");
  exercise();
  EXPECT_EQ(log().find("INFO"), std::string::npos) << log();
  EXPECT_NE(log().find("WARN - C_GetInfo: ID: 2"), std::string::npos) << log();
}

TEST_F(P11Options, WhatLeavesTheModuleWithoutLog) {
  struct Case {
    const char* name;
    const char* config;  // "%s" stands for the log path; empty: no options file
  };
  const Case cases[] = {
      {"no options file", ""},
      {"unknown level word", "logging.path = %s\nlogging.level = verbose\n"},
      {"a value of the wrong kind", "logging.path = %s\ncaching.enable = maybe\n"},
      {"logging disabled", "logging.enable = false\nlogging.path = %s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config = c.config;
    // The case without an options file has an empty text: nothing is found to replace, and no file
    // is written.
    size_t at = config.find("%s");
    if (at != std::string::npos) config.replace(at, 2, logPath());
    if (!config.empty()) writeConfig(config);
    exercise();
    EXPECT_EQ(log(), "");
    EXPECT_FALSE(fileExists(fallback()));
    // The next case needs a newly loaded module and a folder without this case's options file. The
    // last SetUp is matched by the TearDown the test framework runs.
    TearDown();
    SetUp();
  }
}

// A setting the module does not know is named, by file, line and name, on standard error and in the
// log; the file's other settings apply.
TEST_F(P11Options, AnUnknownSettingIsNamedAndTheOthersApply) {
  writeConfig("[logging]\npath = " + logPath() + "\ncolour = blue  # a typo\nlevel = info\n");
  const std::string said = exerciseSaying();
  const std::string line =
      dir_->file("tovelin11.cfg") + " line 3: unknown setting \"logging.colour\" ignored";
  EXPECT_NE(said.find("tovelin11: " + line), std::string::npos) << said;
  // First and last occurrence are the same place only if there is just one. Both would also be
  // equal with none at all, which the check above rules out.
  EXPECT_EQ(said.find("unknown setting"), said.rfind("unknown setting")) << said;  // named once
  EXPECT_NE(log().find("WARN - " + line), std::string::npos) << log();
  EXPECT_NE(log().find("INFO - C_GetInfo: ID: 0"), std::string::npos) << log();
  EXPECT_EQ(log().find("DEBUG"), std::string::npos) << log();  // the level after the unknown line
}

// A file the parser refuses is not used, and standard error says why.
TEST_F(P11Options, AFileTheParserRefusesIsNamed) {
  writeConfig("logging.path = " + logPath() + "\ncaching.enable = maybe\n");
  const std::string said = exerciseSaying();
  EXPECT_NE(said.find("tovelin11: " + dir_->file("tovelin11.cfg") + ": "), std::string::npos) << said;
  EXPECT_NE(said.find("caching.enable"), std::string::npos) << said;
  EXPECT_NE(said.find("the file is not used"), std::string::npos) << said;
  // The path stands before the bad line and is valid, yet no log is written there: one bad value
  // discards the whole file, including what was already read.
  EXPECT_EQ(log(), "");
}

TEST_F(P11Options, UnusableLogPathFallsBackToTheCurrentFolder) {
  writeConfig("logging.path = " + dir_->file("missing/folder/x.log") + "\n");
  exercise();
  ASSERT_TRUE(fileExists(fallback()));
  // No level is set here, and the successful call is still logged, so the built-in level lets INFO
  // lines through.
  EXPECT_NE(readFile(fallback()).find("C_GetInfo: ID: 0"), std::string::npos);
}

// The options file decides where the host (root, in the reader service) appends its log: one that
// another user owns, or that others may write, is refused with a line naming it, and the built-in
// settings stand (no log, no cache).
TEST_F(P11Options, AFileOthersMayChangeIsRefused) {
  testsupport::OtherUser other;
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;
    std::string refusal;
  };
  // One write bit is enough: 0620 gives the group write permission and others nothing at all. The
  // third case uses 0644, where only the owner may write, so that ownership is the sole ground for
  // refusal.
  std::vector<Case> cases = {{"writable by everyone", 0666, false, "others may write it (mode 0666)"},
                             {"writable by the group", 0620, false, "others may write it (mode 0620)"}};
  // Without a second user to give the file to, only this case is left out and the two mode cases
  // still run.
  if (other.available())
    cases.push_back(
        {"another user's", 0644, true, "owned by another user (uid " + std::to_string(other.uid()) + ")"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig("logging.path = " + logPath() + "\nlogging.level = debug\n");
    const std::string cfg = dir_->file("tovelin11.cfg");
    // The mode is set explicitly because that of a newly written file depends on the umask.
    ASSERT_EQ(chmod(cfg.c_str(), c.mode), 0);
    if (c.otherOwner) {
      ASSERT_EQ(chown(cfg.c_str(), other.uid(), other.gid()), 0);
    }
    const std::string said = exerciseSaying();
    EXPECT_NE(said.find("tovelin11: " + cfg + ": " + c.refusal +
                        "; the file is not used, the built-in settings stand\n"),
              std::string::npos)
        << said;
    // Asks for the file itself and not for log(), since even an empty log would mean that the
    // refused path had been used.
    EXPECT_FALSE(fileExists(logPath()));
    EXPECT_FALSE(fileExists(fallback()));
    TearDown();
    SetUp();
  }
}

// The log is the user's alone, and is written only where the setting says: never through a link at its
// place (which another user may have planted there), nor into another user's file.
TEST_F(P11Options, TheLogIsOwnerOnlyAndNoLinkAtItsPlaceIsWritten) {
  writeConfig("logging.path = " + logPath() + "\nlogging.level = info\n");
  exercise();
  struct stat st {};
  ASSERT_EQ(stat(logPath().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission and special bits: 0100600 & 07777 is
  // 0600. A log made with 0666 under a umask of 022 would show 0644 here.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(log().find("C_GetInfo: ID: 0"), std::string::npos);
  // A new folder is needed because the first half left a real log at the path, and symlink fails
  // where a file already exists.
  TearDown();
  SetUp();

  // The target exists and is empty, so a module that followed the link would leave its lines
  // there.
  const std::string target = dir_->file("target");
  testsupport::writeFile(target, "");
  ASSERT_EQ(symlink(target.c_str(), logPath().c_str()), 0);
  writeConfig("logging.path = " + logPath() + "\nlogging.level = info\n");
  const std::string said = exerciseSaying();
  EXPECT_EQ(readFile(target), "");
  EXPECT_NE(
      said.find("tovelin11: " + dir_->file("tovelin11.cfg") + ": the log " + logPath() +
                " cannot be used: a symbolic link, which is never followed; the log goes to " + fallback()),
      std::string::npos)
      << said;
  EXPECT_NE(readFile(fallback()).find("C_GetInfo: ID: 0"), std::string::npos);
}

// What leaves the module without the log its file asks for is named: a level word it does not know,
// and a log whose folder does not exist.
TEST_F(P11Options, ALevelItDoesNotKnowAndAMissingLogFolderAreNamed) {
  // "inf" is the beginning of "info", so this also shows that a level word must match in full. The
  // path is usable, and the word alone costs the module its log.
  writeConfig("logging.path = " + logPath() + "\nlogging.level = inf\n");
  std::string said = exerciseSaying();
  EXPECT_NE(
      said.find("tovelin11: " + dir_->file("tovelin11.cfg") +
                ": logging.level \"inf\" is none of emerg, fatal, alert, crit, error, warn, notice, info, "
                "debug; no log\n"),
      std::string::npos)
      << said;
  EXPECT_EQ(log(), "");
  TearDown();
  SetUp();

  // Two folders are missing on this path, and the message must name the outer one, where the path
  // first breaks off.
  const std::string missing = dir_->file("missing");
  writeConfig("logging.path = " + missing + "/folder/x.log\n");
  ASSERT_EQ(mkdir(fallback().c_str(), 0700), 0);  // nor can the fallback be used
  said = exerciseSaying();
  // With both places unusable the module still initialises and answers its calls, since exercise()
  // checks their results; only the log is lost.
  EXPECT_NE(
      said.find("the log " + missing + "/folder/x.log cannot be used: its folder " + missing +
                " does not exist; nor can " + fallback() + " (not a regular file (a directory)): no log"),
      std::string::npos)
      << said;
}

}  // namespace
