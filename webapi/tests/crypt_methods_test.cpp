// Random, digest and encryption methods over the fake core.
#include "methods_fixture.h"

using webapi_test::Case;
using webapi_test::expectCodes;
using webapi_test::Program;

namespace {

// Sends random, digest and encryption requests to the program over a scripted core, and checks
// both the code each request gets and the exact line the core recorded for it. The helpers build
// the JSON bodies; mech and hash take their numbers as JSON text, so a test can put a string where
// a number belongs. The script has to be complete before start(). In the second test the order
// counts: a crypt setting stays in force for later TQ_DoCrypt calls, and the scripted doCrypt
// answers are used in turn.
std::string mech(const std::string& type, const std::string& format, const std::string& mechanism,
                 const std::string& cipher = "-1", const std::string& param1 = "\"\"") {
  // param1 brings its own quotes: the default is an empty JSON string, and "\"[1,2]\"" is a string
  // holding brackets, not an array.
  return R"({"tq_ipOperationType": 0, "tq_ipCryptType": )" + type + R"(, "tq_ipCryptFormat": )" + format +
         R"(, "tq_ipCryptMech": )" + mechanism + R"(, "tq_ipCipherAlg": )" + cipher +
         R"(, "tq_ipCryptMechParam1": )" + param1 + R"(, "tq_ipCryptMechParam2": "label"})";
}

// The length is given apart from the input so that the two can disagree. extra goes in just before
// the closing brace and so has to begin with a comma.
std::string crypt(int op, const std::string& input, int length, const std::string& extra = "") {
  return R"({"tq_ipOperationType": )" + std::to_string(op) +
         R"(, "tq_ipKeyHandle": -1, "tq_ipSlotId": 0, "tq_ipPincode": "1234", "tq_ipKeyId": "AA01", )"
         R"("tq_ipRecipsCerts": "", "tq_ipInputData": ")" +
         input + R"(", "tq_ipInputDataLen": )" + std::to_string(length) + extra + "}";
}

// Serves both digest methods, which differ here in their first member: the data type, or with
// onToken the slot. data is inserted unescaped, so it must not contain quotes.
std::string hash(const std::string& first, const std::string& alg, const std::string& len,
                 const std::string& data, bool onToken = false) {
  return std::string("{\"") + (onToken ? "tq_ipSlotId" : "tq_ipDataType") + "\": " + first +
         ", \"tq_ipHashAlg\": " + alg + ", \"tq_ipDataLen\": " + len + ", \"tq_ipData\": \"" + data + "\"}";
}

}  // namespace

TEST(CryptMethods, RandomAndDigestMembersToCodes) {
  Program p;
  // The status 224 comes back unchanged in the last row below, which shows that a code from the
  // core reaches the page as it is.
  p.fakeScript =
      "genRandom\thex=00112233445566778899AABBCCDDEEFF\ngetRandom\thex=ABCD\n"
      "genHash\thex=2cf24dba\ngenHashByToken\tstatus=224\n";
  ASSERT_TRUE(p.start());
  // Each row has one thing wrong, so its code can be traced to that member. The size 2147483647
  // still fits an int, yet it is refused with the same 2058 as 0.
  expectCodes(p, {
                     {"TQ_GenRandom", R"({"tq_ipSize": 16})", 2005},
                     {"TQ_GenRandom", R"({"tq_ipSlotId": -1, "tq_ipSize": 16})", 2039},
                     {"TQ_GenRandom", R"({"tq_ipSlotId": 0, "tq_ipSize": 0})", 2058},
                     {"TQ_GenRandom", R"({"tq_ipSlotId": 0, "tq_ipSize": 2147483647})", 2058},
                     {"TQ_GetRandom", R"({"tq_ipSize": "x"})", 2058},
                     {"TQ_GenHash", hash("\"x\"", "6", "5", "hello"), 2055},
                     {"TQ_GenHash", hash("1", "6", "5", "hello"), 2059},
                     {"TQ_GenHash", hash("1", "3", "-1", "hello"), 2056},
                     {"TQ_GenHash", R"({"tq_ipDataType": 1, "tq_ipHashAlg": 3, "tq_ipDataLen": 5})", 2005},
                     // A length beyond the data sent would have the core read past it.
                     {"TQ_GenHash", hash("1", "3", "6", "hello"), 2056},
                     {"TQ_GenHashByToken", hash("0", "3", "100", "hello", true), 2056},
                     {"TQ_GenHashByToken", hash("-1", "3", "5", "hello", true), 2039},
                     {"TQ_GenHashByToken", hash("0", "3", "5", "hello", true), 224},
                 });
  auto j = p.post("TQ_GenRandom", R"({"tq_ipSlotId": 0, "tq_ipSize": 16})").json();
  // Two hex digits a byte: 16 bytes make 32 characters.
  EXPECT_EQ(j["tq_opHexRnadomString"].get<std::string>().size(), 32u);
  // The software generator takes no slot.
  j = p.post("TQ_GetRandom", R"({"tq_ipSlotId": -5, "tq_ipSize": 2})").json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opHexRnadomString"], "ABCD");
  EXPECT_EQ(p.coreCalls("getRandom").back(), "getRandom\tsize=2");
  j = p.post("TQ_GenHash", hash("1", "3", "5", "hello")).json();
  EXPECT_EQ(j["tq_opHexDigest"], "2cf24dba");
  EXPECT_EQ(p.coreCalls("genHash").back(), "genHash\thash=3\ttype=1\tlen=5\tdata=hello");
  // A length shorter than the text is allowed, and only that part reaches the core: 3 of "hello"
  // is "hel".
  j = p.post("TQ_GenHash", hash("1", "3", "3", "hello")).json();
  EXPECT_EQ(p.coreCalls("genHash").back(), "genHash\thash=3\ttype=1\tlen=3\tdata=hel");
}

TEST(CryptMethods, SetCryptMechAndDoCrypt) {
  Program p;
  // The fake core unescapes only \n \t \\: zero bytes come from a raw script line below.
  p.fakeScript = "doCrypt\tout=CIPHER\ndoCrypt\tstatus=626\tout=junk\ndoCrypt\tout= ";
  // The explicit length 5 is needed because a plain C string would end at the first zero byte.
  // With the blank before it, the output is six bytes long.
  p.fakeScript += std::string("\0\0A\0B", 5);
  p.fakeScript += "\toutb64=QUI=\n";
  ASSERT_TRUE(p.start());
  // The rows run in order, and the last accepted setting is the one the TQ_DoCrypt calls after the
  // table work with.
  expectCodes(
      p, {
             {"TQ_SetCryptMech", "{}", 2005},
             {"TQ_SetCryptMech", mech("2", "0", "0"), 2011},
             {"TQ_SetCryptMech", mech("1", "3", "0"), 2069},
             {"TQ_SetCryptMech", mech("1", "2", "3"), 2070},
             {"TQ_SetCryptMech", mech("1", "2", "2", "19"), 2071},
             {"TQ_SetCryptMech", mech("1", "2", "2", "-1", "\"[1,x]\""), 2075},
             {"TQ_SetCryptMech", mech("1", "2", "2", "-1", "\"[16, 2]\""), 2075},
             // Crypt type 0 reads neither format nor mechanism.
             {"TQ_SetCryptMech", mech("0", "\"any\"", "\"text\"", "3", "\"[1,2,3,4]\""), 0},
             {"TQ_SetCryptMech", mech("1", "1", "1", "-1", "\"16,2\""), 0},
             {"TQ_DoCrypt", crypt(0, "QUJD", 3).replace(1, 24, "\"x\": 1"), 2005},
             {"TQ_DoCrypt", crypt(21, "QUJD", 3), 2057},
             {"TQ_DoCrypt", crypt(0, "QUJD", 3, ", \"tq_ipInputDataType\": 21"), 2055},
             {"TQ_DoCrypt", crypt(0, "QUJD", 3).replace(crypt(0, "QUJD", 3).find("-1"), 2, "\"h\""), 2050},
             {"TQ_DoCrypt", crypt(2, "QUJD", 3), 2011},
             // A length beyond the decoded input is refused.
             {"TQ_DoCrypt", crypt(0, "QUJD", 4), 2056},
         });
  auto calls = p.coreCalls("setCryptMech");
  // Only the two accepted settings reached the core; a refused one is stopped before it. The
  // assertion also guards the two index accesses below.
  ASSERT_EQ(calls.size(), 2u);
  // Four parameters were sent and the first three passed on; format and mechanism, sent as text,
  // arrive as 0.
  EXPECT_EQ(calls[0], "setCryptMech\top=0\ttype=0\tformat=0\tmech=0\tcipher=3\tparams=1,2,3\ttext=label");
  // Brackets are optional, and a missing third parameter becomes 0: "16,2" arrives as 16,2,0.
  EXPECT_EQ(calls[1], "setCryptMech\top=0\ttype=1\tformat=1\tmech=1\tcipher=-1\tparams=16,2,0\ttext=label");

  // Input decoded up to the first "=": QU=JD gives the single byte A. PKCS#1 sizes with its margin.
  auto j = p.post("TQ_DoCrypt", crypt(0, "QU=JD", 1)).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opOutputData"], "CIPHER");
  EXPECT_EQ(j["tq_opOutputDataLen"], 6);
  EXPECT_EQ(j["tq_opOutputDataBase64"], "");
  EXPECT_EQ(j["tq_opOutputDataBase64Len"], 0);
  // The key handle -1 reaches the core as an unsigned 32-bit number, 4294967295.
  EXPECT_EQ(
      p.coreCalls("doCrypt").back(),
      "doCrypt\top=0\thandle=4294967295\tslot=0\tkeyid=AA01\ttype=0\tlen=1\troom=2000001\tb64=0\tinput=A");
  // Takes the second scripted answer, which has output besides its status 626: on an error the
  // output is dropped and its length is 0.
  j = p.post("TQ_DoCrypt", crypt(1, "QUJD", 3)).json();
  EXPECT_EQ(j["tq_opErrorCode"], 626);
  EXPECT_EQ(j["tq_opOutputData"], "");
  EXPECT_EQ(j["tq_opOutputDataLen"], 0);

  // Raw RSA without padding: a blank first byte marks zeros to drop; the length stays the core's.
  ASSERT_EQ(p.post("TQ_SetCryptMech", mech("1", "0", "0")).json()["tq_opErrorCode"], 0);
  j = p.post("TQ_DoCrypt", crypt(1, "QUJD", 3)).json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  // The six bytes are a blank, two zeros, A, a zero and B. Without the zeros three characters
  // remain, while the length below is still 6.
  EXPECT_EQ(j["tq_opOutputData"], " AB");
  EXPECT_EQ(j["tq_opOutputDataLen"], 6);
  EXPECT_EQ(j["tq_opOutputDataBase64"], "QUI=");
  EXPECT_NE(p.coreCalls("doCrypt").back().find("room=8199\tb64=1"), std::string::npos);

  // A failed setting still leaves what it accepted before failing.
  ASSERT_EQ(p.post("TQ_SetCryptMech", mech("1", "2", "1", "40")).json()["tq_opErrorCode"], 2071);
  p.post("TQ_DoCrypt", crypt(1, "QUJD", 3));
  EXPECT_NE(p.coreCalls("doCrypt").back().find("room=500003\t"), std::string::npos);
}
