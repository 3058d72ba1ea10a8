// The call log as hosts get it: records of the forwarders (golden texts), per-thread files, and the log
// switched off.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "junction_host.h"

using namespace junction_test;
using testsupport::readFile;
using testsupport::TempDir;

namespace {

// The log with the banner's counter, time, program and IDs and every address replaced by fixed words.
std::string normalised(const std::string& log) {
  std::string s = std::regex_replace(log,
                                     std::regex("\\d+: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d : Process : "
                                                "[^\n]*\\(PID : \\d+ : ThID : \\d+\\)\n"),
                                     "BANNER\n");
  return std::regex_replace(s, std::regex("[0-9a-f]{8,16} / "), "ADDR / ");
}

std::string threadFile(const TempDir& d) {
  return d.file("p11_" + std::to_string(getpid()) + "_" + std::to_string(syscall(SYS_gettid)) + ".log");
}

struct LoggedStub {
  TempDir dir{"junction"};
  std::unique_ptr<Junction> j;
  CK_FUNCTION_LIST_PTR l = nullptr;
  CK_SESSION_HANDLE h = 0;

  explicit LoggedStub(const std::string& script, bool multi = true) {
    auto a = stubModule(dir, "a", script);
    std::string cfg = "[LOG]\nPATH=" + dir.file("p11.log") + "\nMULTI_LOG_FILE=" + (multi ? "yes" : "no") +
                      "\n[Cryptoki]\nLIBRARY_0=" + a + "\n";
    j = std::make_unique<Junction>(dir, cfg);
    l = j->list();
    EXPECT_EQ(l->C_Initialize(nullptr), CKR_OK);
    j->slots();
    EXPECT_EQ(l->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  }
  // The records written after the ones the set-up made.
  std::string recordsSince(size_t offset) { return normalised(readFile(threadFile(dir)).substr(offset)); }
  size_t size() { return readFile(threadFile(dir)).size(); }
};

TEST(JunctionCallLog, ForwarderRecords) {
  LoggedStub s("slot 0 1\nrv C_GetAttributeValue 12\n");
  const size_t start = s.size();

  // A length query: the null buffer's form of the dump with the length the module wrote.
  CK_BYTE data[3] = {0xAB, 0xCD, 0xEF};
  CK_ULONG len = 0;
  ASSERT_EQ(s.l->C_Sign(s.h, data, sizeof data, nullptr, &len), CKR_OK);
  // A handle never handed out: no module call.
  EXPECT_EQ(s.l->C_Sign(0x77, data, sizeof data, nullptr, &len), CKR_SESSION_HANDLE_INVALID);
  // "Type invalid" for a template that asks for a private component becomes "sensitive".
  CK_BYTE buf[4];
  CK_ATTRIBUTE tmpl[] = {{CKA_MODULUS, nullptr, 0}, {CKA_PRIVATE_EXPONENT, buf, sizeof buf}};
  EXPECT_EQ(s.l->C_GetAttributeValue(s.h, 5, tmpl, 2), CKR_ATTRIBUTE_SENSITIVE);
  CK_ATTRIBUTE label[] = {{CKA_LABEL, buf, sizeof buf}};
  EXPECT_EQ(s.l->C_GetAttributeValue(s.h, 5, label, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  // A user type without a name, and a search that finds nothing.
  EXPECT_EQ(s.l->C_Login(s.h, 7, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>("secret-pin")), 10),
            CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG n = 9;
  ASSERT_EQ(s.l->C_FindObjectsInit(s.h, nullptr, 3), CKR_OK);
  ASSERT_EQ(s.l->C_FindObjects(s.h, found, 4, &n), CKR_OK);

  const std::string expected =
      "\n--------------------------------\nBANNER\nC_Sign\n[in] hSession = 0x1\n[in] pData[ulDataLen] ADDR / "
      "3\n"
      "    ABCDEF\n[out] pSignature[*pulSignatureLen] \nNULL [size : 0x4 (4)]\nReturned:  0 CKR_OK\n"
      "\n--------------------------------\nBANNER\nC_Sign\n[in] hSession = 0x77\n[in] pData[ulDataLen] ADDR "
      "/ 3\n"
      "    ABCDEF\nReturned:  179 CKR_SESSION_HANDLE_INVALID\n"
      "\n--------------------------------\nBANNER\nC_GetAttributeValue\n[in] hSession = 0x1\n[in] hObject = "
      "0x5\n"
      "[in] pTemplate[2]: \n    CKA_MODULUS           ADDR / 0\n    CKA_PRIVATE_EXPONENT  ADDR / 4\n"
      "[out] pTemplate[2]: \n    CKA_MODULUS           ADDR / -1\n    CKA_PRIVATE_EXPONENT  ADDR / -1\n"
      "Error is CKR_ATTRIBUTE_SENSITIVE\nReturned:  17 CKR_ATTRIBUTE_SENSITIVE\n"
      "\n--------------------------------\nBANNER\nC_GetAttributeValue\n[in] hSession = 0x1\n[in] hObject = "
      "0x5\n"
      "[in] pTemplate[1]: \n    CKA_LABEL             ADDR / 4\n[out] pTemplate[1]: \n    CKA_LABEL          "
      "   ADDR / -1\n"
      "Error is CKR_ATTRIBUTE_SENSITIVE\nReturned:  18 CKR_ATTRIBUTE_TYPE_INVALID\n"
      "\n--------------------------------\nBANNER\nC_Login\n[in] hSession = 0x1\n[in] userType = (null)\n"
      "Returned:  0 CKR_OK\n"
      "\n--------------------------------\nBANNER\nC_FindObjectsInit\n[in] hSession = 0x1\n[in] "
      "pTemplate[3]: \n"
      "Returned:  0 CKR_OK\n"
      "\n--------------------------------\nBANNER\nC_FindObjects\n[in] hSession = 0x1\n"
      "[in] ulMaxObjectCount = 0x4\n[out] ulObjectCount = 0x0\nReturned:  0 CKR_OK\n";
  EXPECT_EQ(s.recordsSince(start), expected);
  EXPECT_EQ(countOf(stubCalls(s.dir, "a"), "C_Sign 1"), 1u);
}

TEST(JunctionCallLog, SharedFilePrefixesEveryLineAndPerThreadFilesDoNot) {
  LoggedStub shared("slot 0 1\n", false);
  const std::string log = readFile(shared.dir.file("p11.log"));
  const std::string prefix =
      "(PID:" + std::to_string(getpid()) + ": ThID:" + std::to_string(syscall(SYS_gettid)) + ") : ";
  EXPECT_NE(log.find(prefix + "C_OpenSession\n" + prefix + "[in] slotID = 0x0\n"), std::string::npos);
  EXPECT_NE(log.find("\n--------------------------------\n" + prefix), std::string::npos);

  LoggedStub multi("slot 0 1\n");
  std::thread other([&] {
    CK_SESSION_INFO info;
    EXPECT_EQ(multi.l->C_GetSessionInfo(multi.h, &info), CKR_OK);
  });
  other.join();
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(multi.dir.path()))
    if (e.path().filename().string().rfind("p11_" + std::to_string(getpid()) + "_", 0) == 0) ++files;
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(countOf(readFile(threadFile(multi.dir)), "C_GetSessionInfo"), 0u);
  EXPECT_EQ(countOf(readFile(threadFile(multi.dir)), "(PID:"), 0u);
}

TEST(JunctionCallLog, LogOffWritesNothingAndAnswersTheSame) {
  TempDir d("junction");
  auto a = stubModule(d, "a", "slot 0 1\n");
  Junction j(d, "[LOG]\nACTIVE=off\nPATH=" + d.file("p11.log") + "\n[Cryptoki]\nLIBRARY_0=" + a + "\n");
  CK_FUNCTION_LIST_PTR l = j.list();
  ASSERT_EQ(l->C_Initialize(nullptr), CKR_OK);
  j.slots();
  CK_SESSION_HANDLE h = 0;
  ASSERT_EQ(l->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
  CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(l->C_EncryptInit(h, &mech, 1), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(l->C_EncryptInit(h, nullptr, 1), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_FALSE(testsupport::fileExists(d.file("p11.log")));

  // A PATH in a folder that does not exist falls back to the default beside the host program.
  TempDir e("junction");
  Junction k(e, "[LOG]\nPATH=" + e.file("no/such/p11.log") +
                    "\n[Cryptoki]\nLIBRARY_0=" + stubModule(e, "a", "") + "\n");
  ASSERT_NE(k.list(), nullptr);
  EXPECT_FALSE(testsupport::fileExists(e.file("no/such/p11.log")));
}

}  // namespace
