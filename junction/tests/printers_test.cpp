// The value printers' texts, read back from a per-thread log file.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "calllog.h"
#include "printers.h"
#include "testsupport/testsupport.h"

using namespace junction;

namespace {

struct PrinterLog {
  testsupport::TempDir dir{"junction"};
  size_t offset = 0;
  PrinterLog() { setupCallLog({true, true, dir.file("p.log")}); }
  // What the printers wrote since the last call, with addresses replaced.
  std::string take() {
    const std::string path =
        dir.file("p_" + std::to_string(getpid()) + "_" + std::to_string(syscall(SYS_gettid)) + ".log");
    std::string all = testsupport::fileExists(path) ? testsupport::readFile(path) : "";
    std::string part = all.substr(offset);
    offset = all.size();
    return std::regex_replace(part, std::regex("[0-9a-f]{8,16} / "), "ADDR / ");
  }
};

std::string pad(const std::string& s, size_t n) {
  return s + std::string(n > s.size() ? n - s.size() : 0, ' ');
}

TEST(JunctionPrinters, NameTables) {
  EXPECT_STREQ(lookupEnumName(kReturnValue, CKR_OK), "CKR_OK");
  EXPECT_EQ(lookupEnumName(kReturnValue, 0x12345), nullptr);
  EXPECT_STREQ(nameOrNull(nullptr), "(null)");
  EXPECT_EQ(std::string(lookupEnumName(kObjectClass, CKO_DATA)), pad("CKO_DATA", 21));
  EXPECT_EQ(std::string(lookupEnumName(kObjectClass, 0xCE534351UL)), pad("CKO_NETSCAPE_CRL", 31));
  EXPECT_EQ(std::string(lookupEnumName(kObjectClass, 0xCE534354UL)), "CKO_NETSCAPE_BUILTIN_ROOT_LIST");
  EXPECT_EQ(std::string(lookupEnumName(kKeyType, CKK_AES)), pad("CKK_AES", 19));
  EXPECT_EQ(std::string(lookupEnumName(kMechanismType, CKM_CAST128_ECB)), pad("CKM_CAST5_ECB", 29));
  EXPECT_STREQ(lookupEnumName(kUserType, CKU_CONTEXT_SPECIFIC), "CKU_CONTEXT_SPECIFIC");
  EXPECT_STREQ(lookupEnumName(kState, CKS_RW_SO_FUNCTIONS), "CKS_RW_SO_FUNCTIONS");
}

TEST(JunctionPrinters, AttributeTemplate) {
  PrinterLog log;
  CK_BBOOL yes = CK_TRUE;
  CK_BYTE label[] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', ' '};
  CK_ULONG bad = 0xBAD;
  CK_BYTE url[2] = {1, 2};
  CK_ATTRIBUTE tmpl[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_ID, nullptr, 0},          {0xBADUL, &bad, sizeof bad}, {CKA_LABEL, label, 8},
      {CKA_ID, label, 0},   {CKA_CLASS, &bad, sizeof bad}, {0xCE534351UL, url, 2},
  };
  printAttributeTemplate(tmpl, 7);
  EXPECT_EQ(log.take(), "    " + pad("CKA_TOKEN", 22) + "True\n" + "    " + pad("CKA_ID", 22) + "ADDR / 0\n" +
                            "    CKA_? (0x00000bad)    ADDR / 8\n" + "    " + pad("CKA_LABEL", 22) +
                            "ADDR / 8\n    61626364 65666720\n     a b c d  e f g .\n" + "    " +
                            pad("CKA_ID", 22) + "ADDR / 0\n" + "    " + pad("CKA_CLASS", 22) +
                            "Value BAD not found for type CK_OBJECT_CLASS\n" + "    CKA_NETSCAPE_URL(Netsc)" +
                            std::string(25, ' ') + " ADDR / 2\n    0102\n");
}

TEST(JunctionPrinters, HexDumpRowsAndEmptyForms) {
  PrinterLog log;
  CK_BYTE b[33];
  for (int i = 0; i < 33; ++i) b[i] = static_cast<CK_BYTE>(i);
  printHexValue(0, b, 33, 0);
  EXPECT_EQ(
      log.take(),
      "ADDR / 33\n    00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F\n    20\n");
  printHexValue(0, nullptr, 5, 0);
  printHexValue(0, b, CK_UNAVAILABLE_INFORMATION, 0);
  EXPECT_EQ(log.take(), "\nNULL [size : 0x5 (5)]\n\nEMPTY\n");
}

// Unavailable is all ones at the host's width; a 32-bit all-ones from a module is the number it is, and
// no length to read.
TEST(JunctionPrinters, UnavailableIsTheFullWidthAllOnes) {
  PrinterLog log;
  CK_BYTE b[4] = {1, 2, 3, 4};
  const CK_ULONG narrow = 0xFFFFFFFFUL;
  printHexValue(0, b, CK_UNAVAILABLE_INFORMATION, 0);
  printHexValue(0, nullptr, CK_UNAVAILABLE_INFORMATION, 0);
  printHexValue(0, b, narrow, 0);
  printWithheldValue(b, narrow);
  EXPECT_EQ(log.take(),
            "\nEMPTY\n\nNULL [size : 0xFFFFFFFFFFFFFFFF (-1)]\nADDR / 4294967295\nADDR / 4294967295\n");
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, b, narrow},
                         {CKA_CLASS, &cls, narrow},
                         {CKA_ID, b, narrow},
                         {CKA_ID, b, CK_UNAVAILABLE_INFORMATION}};
  printAttributeTemplate(tmpl, 4);
  EXPECT_EQ(log.take(), "    " + pad("CKA_LABEL", 22) + "ADDR / 4294967295\n    " + pad("CKA_CLASS", 22) +
                            "ADDR / 4294967295\n    " + pad("CKA_ID", 22) + "ADDR / 4294967295\n    " +
                            pad("CKA_ID", 22) + "ADDR / -1\n");
  CK_TOKEN_INFO ti;
  std::memset(&ti, ' ', sizeof ti);
  ti.ulMaxSessionCount = ti.ulSessionCount = ti.ulMaxRwSessionCount = ti.ulRwSessionCount = 0;
  ti.ulMaxPinLen = ti.ulMinPinLen = ti.ulTotalPublicMemory = ti.ulTotalPrivateMemory = 0;
  ti.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  ti.ulFreePrivateMemory = narrow;
  ti.flags = 0;
  printTokenInfo(&ti);
  const std::string info = log.take();
  EXPECT_NE(info.find("      ulFreePublicMemory:      -1\n"), std::string::npos) << info;
  EXPECT_NE(info.find("      ulFreePrivateMemory:     4294967295\n"), std::string::npos) << info;
}

TEST(JunctionPrinters, SecretValuesAreWithheldKeepingTheLines) {
  PrinterLog log;
  CK_BYTE secret[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  CK_OBJECT_CLASS cert = CKO_CERTIFICATE, priv = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE certTmpl[] = {
      {CKA_CLASS, &cert, sizeof cert}, {CKA_VALUE, secret, 4}, {CKA_PRIME_1, secret, 4}};
  CK_ATTRIBUTE keyTmpl[] = {{CKA_CLASS, &priv, sizeof priv}, {CKA_VALUE, secret, 4}};
  CK_ATTRIBUTE bare[] = {{CKA_VALUE, secret, 4}};
  printAttributeTemplate(certTmpl, 3);
  printAttributeTemplate(keyTmpl, 2);
  printAttributeTemplate(bare, 1);
  const std::string withheld = "ADDR / 4\n    <4 bytes withheld>\n";
  EXPECT_EQ(log.take(), "    " + pad("CKA_CLASS", 22) + pad("CKO_CERTIFICATE", 21) + "\n    " +
                            pad("CKA_VALUE", 22) + "ADDR / 4\n    DEADBEEF\n    " + pad("CKA_PRIME_1", 22) +
                            withheld + "    " + pad("CKA_CLASS", 22) + pad("CKO_PRIVATE_KEY", 21) + "\n    " +
                            pad("CKA_VALUE", 22) + withheld + "    " + pad("CKA_VALUE", 22) + withheld);
}

TEST(JunctionPrinters, Structures) {
  PrinterLog log;
  CK_MECHANISM_INFO mi = {512, 4096, CKF_SIGN | CKF_VERIFY};
  printMechanismInfo(CKM_RSA_PKCS, &mi);
  EXPECT_EQ(log.take(), pad("CKM_RSA_PKCS", 29) + "\n     min:512 max:4096 flags:0x2800 ( Sign Verify )\n");
  CK_SESSION_INFO si = {2, CKS_RW_USER_FUNCTIONS, CKF_RW_SESSION | CKF_SERIAL_SESSION, 0};
  printSessionInfo(&si);
  EXPECT_EQ(
      log.take(),
      "      slotID:                  2\n      state:                  '           CKS_RW_USER_FUNCTIONS'\n"
      "      flags:                   6\n        " +
          pad("CKF_RW_SESSION", 33) + "\n        " + pad("CKF_SERIAL_SESSION", 33) +
          "\n      ulDeviceError:           0\n");
  const CK_SLOT_ID ids[] = {0, 7};
  printSlotList(ids, 2);
  printSlotList(nullptr, 3);
  printMechanismList(nullptr, 2);
  EXPECT_EQ(log.take(), "Slot 0\nSlot 7\nCount is 3\nCount is 2\n");
}

}  // namespace
