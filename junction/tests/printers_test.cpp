// The value printers' texts, read back from a per-thread log file.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <regex>

#include "calllog.h"
#include "printers.h"
#include "testsupport/testsupport.h"

using namespace junction;

namespace {

// Checks the printers by their exact text, spaces included, because the log's layout is part of
// what they promise. PrinterLog points the call log at a fresh folder; a test then calls printers
// and compares what take() returns with an expected text built by pad() or printf1(). take() moves
// an offset forward, so one test can check several prints in turn, each without the text of those
// before. It reads the file of the calling thread, so printing and take() must happen on the same
// thread, and a PrinterLog must exist before the first print.
struct PrinterLog {
  testsupport::TempDir dir{"junction"};
  // Length of the log already handed out. It relies on the file just growing: if the file became
  // shorter than this, substr would throw.
  size_t offset = 0;
  PrinterLog() { setupCallLog({true, true, dir.file("p.log")}); }
  // What the printers wrote since the last call, with addresses replaced.
  std::string take() {
    // The configured name p.log gets the process and thread IDs before its extension, as in
    // p_<pid>_<tid>.log.
    const std::string path =
        dir.file("p_" + std::to_string(getpid()) + "_" + std::to_string(syscall(SYS_gettid)) + ".log");
    // A log file that does not exist yet counts as empty text, so take() also works before
    // anything has been printed.
    std::string all = testsupport::fileExists(path) ? testsupport::readFile(path) : "";
    std::string part = all.substr(offset);
    offset = all.size();
    // Addresses differ from run to run. Only 8 to 16 lower-case hex digits right before " / " are
    // replaced, so the upper-case dumps and the lengths stay as printed.
    return std::regex_replace(part, std::regex("[0-9a-f]{8,16} / "), "ADDR / ");
  }
};

// Fills up on the right to n characters, so pad("CKA_ID", 22) adds 16 spaces. The comparison comes
// before the subtraction because size_t would wrap for a text longer than n; such a text comes
// back unchanged.
std::string pad(const std::string& s, size_t n) {
  return s + std::string(n > s.size() ? n - s.size() : 0, ' ');
}

TEST(JunctionPrinters, NameTables) {
  EXPECT_STREQ(lookupEnumName(kReturnValue, CKR_OK), "CKR_OK");
  // A value without a name yields null, not a placeholder text, so callers must be ready for it;
  // nameOrNull turns it into something printable.
  EXPECT_EQ(lookupEnumName(kReturnValue, 0x12345), nullptr);
  EXPECT_STREQ(nameOrNull(nullptr), "(null)");
  // Some tables hold their names with trailing spaces, and the width can differ within one table:
  // CKO_DATA fills 21 characters, CKO_NETSCAPE_CRL 31, and the 30-character root list name has
  // none. Trimming or evening them out would change the log's lines.
  EXPECT_EQ(std::string(lookupEnumName(kObjectClass, CKO_DATA)), pad("CKO_DATA", 21));
  EXPECT_EQ(std::string(lookupEnumName(kObjectClass, 0xCE534351UL)), pad("CKO_NETSCAPE_CRL", 31));
  EXPECT_EQ(std::string(lookupEnumName(kObjectClass, 0xCE534354UL)), "CKO_NETSCAPE_BUILTIN_ROOT_LIST");
  EXPECT_EQ(std::string(lookupEnumName(kKeyType, CKK_AES)), pad("CKK_AES", 19));
  // CKM_CAST128_ECB and CKM_CAST5_ECB are two header names for one value, and the table answers
  // with the CAST5 one.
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
  // Covers a boolean, an empty value with and without a pointer, an unknown type, a label, a class
  // value without a name, and a vendor type. Both empty values print as address and length with no
  // dump below them.
  CK_ATTRIBUTE tmpl[] = {
      {CKA_TOKEN, &yes, 1}, {CKA_ID, nullptr, 0},          {0xBADUL, &bad, sizeof bad}, {CKA_LABEL, label, 8},
      {CKA_ID, label, 0},   {CKA_CLASS, &bad, sizeof bad}, {0xCE534351UL, url, 2},
  };
  printAttributeTemplate(tmpl, 7);
  // The label gets a second row of characters under its hex row, where the trailing space, 0x20,
  // shows as a dot; the two URL bytes get the hex row alone. The null pointer also prints as at
  // least eight digits, or it would not have become ADDR.
  EXPECT_EQ(log.take(), "    " + pad("CKA_TOKEN", 22) + "True\n" + "    " + pad("CKA_ID", 22) + "ADDR / 0\n" +
                            "    CKA_? (0x00000bad)    ADDR / 8\n" + "    " + pad("CKA_LABEL", 22) +
                            "ADDR / 8\n    61626364 65666720\n     a b c d  e f g .\n" + "    " +
                            pad("CKA_ID", 22) + "ADDR / 0\n" + "    " + pad("CKA_CLASS", 22) +
                            "Value BAD not found for type CK_OBJECT_CLASS\n" + "    CKA_NETSCAPE_URL(Netsc)" +
                            std::string(25, ' ') + " ADDR / 2\n    0102\n");
}

TEST(JunctionPrinters, HexDumpRowsAndEmptyForms) {
  PrinterLog log;
  // One byte more than the 32 that fit in a row, so the last byte, 0x20, must start a second row.
  // A space separates groups of four bytes, and none trails at the end of a row.
  CK_BYTE b[33];
  for (int i = 0; i < 33; ++i) b[i] = static_cast<CK_BYTE>(i);
  printHexValue(0, b, 33, 0);
  EXPECT_EQ(
      log.take(),
      "ADDR / 33\n    00010203 04050607 08090A0B 0C0D0E0F 10111213 14151617 18191A1B 1C1D1E1F\n    20\n");
  // A null pointer is reported with the claimed length, while a valid pointer with the unavailable
  // length prints EMPTY. Both forms begin with a line break, unlike the dump above.
  printHexValue(0, nullptr, 5, 0);
  printHexValue(0, b, CK_UNAVAILABLE_INFORMATION, 0);
  EXPECT_EQ(log.take(), "\nNULL [size : 0x5 (5)]\n\nEMPTY\n");
}

// Unavailable is all ones at the host's width; a 32-bit all-ones from a module is the number it is, and
// no length to read.
TEST(JunctionPrinters, UnavailableIsTheFullWidthAllOnes) {
  PrinterLog log;
  CK_BYTE b[4] = {1, 2, 3, 4};
  // With a 64-bit CK_ULONG this is 4294967295 and not -1. The buffer has just 4 bytes, so a
  // printer that took this number as a length would read far past its end.
  const CK_ULONG narrow = 0xFFFFFFFFUL;
  printHexValue(0, b, CK_UNAVAILABLE_INFORMATION, 0);
  // The null check comes first: even with the unavailable length the output is the NULL form, with
  // the size shown as -1, and not EMPTY.
  printHexValue(0, nullptr, CK_UNAVAILABLE_INFORMATION, 0);
  printHexValue(0, b, narrow, 0);
  printWithheldValue(b, narrow);
  EXPECT_EQ(log.take(),
            "\nEMPTY\n\nNULL [size : 0xFFFFFFFFFFFFFFFF (-1)]\nADDR / 4294967295\nADDR / 4294967295\n");
  CK_OBJECT_CLASS cls = CKO_DATA;
  // With a length that cannot be right, the template printer stops after address and length: the
  // label is not dumped, and the class is not turned into a name although cls holds a valid one.
  // The unavailable length prints as -1 here, not as EMPTY.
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
  // memset left spaces in the counters too, so they are set one by one before the two under test
  // get their values.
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
  // Whether CKA_VALUE is secret depends on the class in the same template. In a certificate it is
  // dumped, but CKA_PRIME_1 is withheld even there.
  CK_ATTRIBUTE certTmpl[] = {
      {CKA_CLASS, &cert, sizeof cert}, {CKA_VALUE, secret, 4}, {CKA_PRIME_1, secret, 4}};
  CK_ATTRIBUTE keyTmpl[] = {{CKA_CLASS, &priv, sizeof priv}, {CKA_VALUE, secret, 4}};
  // Without a class the printer cannot tell what the value belongs to, so it is withheld as it is
  // for a private key.
  CK_ATTRIBUTE bare[] = {{CKA_VALUE, secret, 4}};
  printAttributeTemplate(certTmpl, 3);
  printAttributeTemplate(keyTmpl, 2);
  printAttributeTemplate(bare, 1);
  // The address and length line stays, and the count of withheld bytes takes the place of the hex
  // row, so the number of lines is the same as for a shown value of this size.
  const std::string withheld = "ADDR / 4\n    <4 bytes withheld>\n";
  EXPECT_EQ(log.take(), "    " + pad("CKA_CLASS", 22) + pad("CKO_CERTIFICATE", 21) + "\n    " +
                            pad("CKA_VALUE", 22) + "ADDR / 4\n    DEADBEEF\n    " + pad("CKA_PRIME_1", 22) +
                            withheld + "    " + pad("CKA_CLASS", 22) + pad("CKO_PRIVATE_KEY", 21) + "\n    " +
                            pad("CKA_VALUE", 22) + withheld + "    " + pad("CKA_VALUE", 22) + withheld);
}

TEST(JunctionPrinters, Structures) {
  PrinterLog log;
  // CKF_SIGN is 0x800 and CKF_VERIFY 0x2000, which gives the 0x2800 expected below, followed by
  // the short names of the flags.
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
  // With a null list the caller asked just for the number, so the count is printed; a real list
  // prints one line per slot and no count.
  printSlotList(nullptr, 3);
  printMechanismList(nullptr, 2);
  EXPECT_EQ(log.take(), "Slot 0\nSlot 7\nCount is 3\nCount is 2\n");
}

// The structure printers against printf with the forms the log has always used, for fields that a NUL
// ends early, numbers at their extremes and every flag.
std::string printf1(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Defined apart from its declaration because GCC does not accept the attribute after the
// declarator of a definition. Text beyond 511 characters would be cut; the lines built here are
// far shorter.
std::string printf1(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// The fields have no terminator of their own, so exactly n bytes are copied and the string
// supplies one. A NUL inside the field is copied too and ends the text when printf reads it
// through c_str().
std::string field(const CK_UTF8CHAR* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(JunctionPrinters, StructuresMatchTheirPrintfForms) {
  PrinterLog log;
  CK_TOKEN_INFO ti;
  std::memset(&ti, 'x', sizeof ti);
  // In "%32.32s" this leaves 5 characters, right-aligned behind 27 spaces; the empty serial number
  // below becomes 16 spaces.
  ti.label[5] = 0;  // a NUL ends the field early
  ti.serialNumber[0] = 0;
  // The log prints counters as signed numbers, so all ones becomes -1 and 0x8000000000000000 the
  // smallest long, while 0xFFFFFFFF stays 4294967295.
  const CK_ULONG counters[] = {0,
                               1,
                               255,
                               CK_UNAVAILABLE_INFORMATION,
                               CK_EFFECTIVELY_INFINITE,
                               0x7FFFFFFFFFFFFFFFUL,
                               0x8000000000000000UL,
                               0xFFFFFFFFUL,
                               42,
                               4096};
  // counters, fields and names go together by index, and the order is that of the printed lines,
  // so a change to one array has to be made in all three.
  CK_ULONG* fields[] = {&ti.ulMaxSessionCount,   &ti.ulSessionCount,     &ti.ulMaxRwSessionCount,
                        &ti.ulRwSessionCount,    &ti.ulMaxPinLen,        &ti.ulMinPinLen,
                        &ti.ulTotalPublicMemory, &ti.ulFreePublicMemory, &ti.ulTotalPrivateMemory,
                        &ti.ulFreePrivateMemory};
  for (size_t i = 0; i < 10; ++i) *fields[i] = counters[i];
  ti.hardwareVersion = {255, 0};
  ti.firmwareVersion = {1, 99};
  // Sets bits that have no name as well. The expected text has lines for the named flags alone, so
  // unnamed bits must print nothing.
  ti.flags = 0xFFFFFFFFUL;
  printTokenInfo(&ti);
  std::string expected =
      printf1("      label:                  '%32.32s'\n", field(ti.label, 32).c_str()) +
      printf1("      manufacturerID:         '%32.32s'\n", field(ti.manufacturerID, 32).c_str()) +
      printf1("      model:                  '%16.16s'\n", field(ti.model, 16).c_str()) +
      printf1("      serialNumber:           '%16.16s'\n", field(ti.serialNumber, 16).c_str());
  const char* names[] = {
      "ulMaxSessionCount:  ",  "ulSessionCount:     ", "ulMaxRwSessionCount:", "ulRwSessionCount:   ",
      "ulMaxPinLen:        ",  "ulMinPinLen:        ", "ulTotalPublicMemory:", "ulFreePublicMemory: ",
      "ulTotalPrivateMemory:", "ulFreePrivateMemory:"};
  for (size_t i = 0; i < 10; ++i) {
    std::string label = std::string("      ") + names[i];
    // The names are 20 or 21 characters long; filling the label to 31 makes the values start in
    // the same column, as in the printed text.
    label.resize(31, ' ');
    expected += label + printf1("%ld\n", static_cast<long>(counters[i]));
  }
  expected += "      hardwareVersion:         255.0\n      firmwareVersion:         1.99\n" +
              printf1("      time:                   '%16.16s'\n", field(ti.utcTime, 16).c_str()) +
              printf1("      flags:                   %0lx\n", ti.flags);
  // Listed by rising bit value, the order in which the printer writes them. The longest name has
  // exactly the 33 characters of the column.
  const char* flagNames[] = {"CKF_RNG",
                             "CKF_WRITE_PROTECTED",
                             "CKF_LOGIN_REQUIRED",
                             "CKF_USER_PIN_INITIALIZED",
                             "CKF_RESTORE_KEY_NOT_NEEDED",
                             "CKF_CLOCK_ON_TOKEN",
                             "CKF_PROTECTED_AUTHENTICATION_PATH",
                             "CKF_DUAL_CRYPTO_OPERATIONS",
                             "CKF_TOKEN_INITIALIZED",
                             "CKF_SECONDARY_AUTHENTICATION",
                             "CKF_USER_PIN_COUNT_LOW",
                             "CKF_USER_PIN_FINAL_TRY",
                             "CKF_USER_PIN_LOCKED",
                             "CKF_USER_PIN_TO_BE_CHANGED",
                             "CKF_SO_PIN_COUNT_LOW",
                             "CKF_SO_PIN_FINAL_TRY",
                             "CKF_SO_PIN_LOCKED",
                             "CKF_SO_PIN_TO_BE_CHANGED"};
  for (const char* n : flagNames) expected += printf1("        %-33s\n", n);
  EXPECT_EQ(log.take(), expected);

  CK_SLOT_INFO si;
  std::memset(&si, 'd', sizeof si);
  // The 64-byte description is printed as two halves of 32. Index 40 lies in the second half, so
  // the first prints in full and the second shows 8 characters.
  si.slotDescription[40] = 0;
  si.manufacturerID[0] = 0;
  si.hardwareVersion = {0, 0};
  si.firmwareVersion = {12, 3};
  si.flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT;
  printSlotInfo(&si);
  EXPECT_EQ(
      log.take(),
      printf1("      slotDescription:        '%32.32s'\n", field(si.slotDescription, 32).c_str()) +
          printf1("                              '%32.32s'\n", field(si.slotDescription + 32, 32).c_str()) +
          printf1("      manufacturerID:         '%32.32s'\n", field(si.manufacturerID, 32).c_str()) +
          "      hardwareVersion:         0.0\n      firmwareVersion:         12.3\n" +
          "      flags:                   5\n" + printf1("        %-33s\n", "CKF_TOKEN_PRESENT") +
          printf1("        %-33s\n", "CKF_HW_SLOT"));

  // Printable values over two rows, unknown mechanisms and enum values without a name.
  CK_BYTE text[40];
  // Runs from 0x1E to 0x45, so the first three bytes show as dots and '!' (0x21) is the first
  // printed character; 40 bytes make one full row and one of 8.
  for (int i = 0; i < 40; ++i) text[i] = static_cast<CK_BYTE>(0x1E + i);
  CK_ULONG unknownClass = 0xABCDEFUL;
  CK_ATTRIBUTE tmpl[] = {{CKA_LABEL, text, 40}, {CKA_CLASS, &unknownClass, sizeof unknownClass}};
  printAttributeTemplate(tmpl, 2);
  printMechanismName(0x80001234UL);
  printMechanismName(CKM_SHA256);
  std::string row1, chars1, row2, chars2;
  for (int i = 0; i < 40; ++i) {
    std::string& row = i < 32 ? row1 : row2;
    std::string& chars = i < 32 ? chars1 : chars2;
    // Groups are split before every fourth byte except at the start of a row, so byte 32 opens the
    // second row without a space. Each character takes two columns and thus stands under its two
    // hex digits.
    if (i % 32 && i % 4 == 0) row += ' ', chars += ' ';
    row += printf1("%02X", text[i]);
    chars += text[i] >= 0x21 && text[i] <= 0x7F ? printf1(" %c", text[i]) : " .";
  }
  // The known mechanism name is already padded to 29 characters, so "%30s" puts one space in front
  // of it.
  EXPECT_EQ(log.take(), "    " + pad("CKA_LABEL", 22) + "ADDR / 40\n    " + row1 + "\n    " + chars1 +
                            "\n    " + row2 + "\n    " + chars2 + "\n    " + pad("CKA_CLASS", 22) +
                            "Value ABCDEF not found for type CK_OBJECT_CLASS\n" +
                            printf1(" Unknown Mechanism (%08lx)  \n", 0x80001234UL) +
                            printf1("%30s \n", pad("CKM_SHA256", 29).c_str()));
}

}  // namespace
