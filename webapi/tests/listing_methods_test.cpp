// Certificate and key listing methods, and certificate field methods, over the fake core.
#include "methods_fixture.h"

using webapi_test::Case;
using webapi_test::expectCodes;
using webapi_test::Program;

// Runs each listing method twice over: first with requests that must be refused by their members
// alone, then with accepted ones whose outputs come from the scripted core. The order matters,
// because some core functions are scripted to fail once and then succeed, so an extra call would
// shift every later expectation for that function.
TEST(ListingMethods, MembersToCodesAndOutputs) {
  Program p;
  // Each script line is a core function name and tab-separated fields. Where a function has two
  // lines, successive calls take them in order: getCertById answers 532 first and MIIcert second.
  // The doubled backslash in the first subject is script escaping and reaches the reply as a
  // single one.
  p.fakeScript =
      "getTokenCertsInfo\tkeyids=AA01;BB02;\tpubkeys=PKA;PKB;\tsubjects=CN=\"Alice\" \\\\ Co;CN=Bob;\n"
      "getPubKeys\tsubjects=CN=Alice;\tpubkeys=PKA;\n"
      "getCerts\tstatus=530\n"
      "getTokenPubKeys\tpubkeys=PKA;PKX;\n"
      "getCertById\tstatus=532\ngetCertById\tcert=MIIcert\n"
      "getPublicObject\tstatus=503\tcert=partial\ngetPublicObject\tcert=MIIobj\tpubkey=PKO\n"
      "getKeyPairs\tstatus=513\n"
      "getKeysId\tkeyids=AA01;CC03;\n"
      "getSecKeyHandle\tstatus=637\ngetSecKeyHandle\tlabels=a;b;c\thandle0=5\thandle1=-2\thandle2=9\n"
      "getSlotCount\tcount=1\n";
  ASSERT_TRUE(p.start());
  // None of these may reach the core. If the refused TQ_GetCertById or TQ_GetPublicObject requests
  // did, they would use up the scripted 532 and 503 that are expected further down. Slot
  // 2147483648 is one past the largest 32-bit signed int, and "1a" shows that a number with
  // trailing text is refused, while the quoted "0" below is accepted.
  expectCodes(p, {
                     {"TQ_GetTokenCertsInfo", "", 2005},
                     {"TQ_GetTokenCertsInfo", "{}", 2005},
                     {"TQ_GetPubKeys", R"({"tq_ipSlotId": -1})", 2039},
                     {"TQ_GetCerts", R"({"tq_ipSlotId": "1a"})", 2039},
                     {"TQ_GetTokenPubkeys", R"({"tq_ipSlotId": 2147483648})", 2039},
                     {"TQ_GetCertById", "{}", 2005},
                     {"TQ_GetCertById", R"({"tq_ipPubKey": ")" + std::string(8196, 'P') + "\"}", 2005},
                     {"TQ_GetPublicObject", R"({"tq_ipKeyID": "AA01"})", 2005},
                     {"TQ_GetPublicObject", R"({"tq_ipSlotID": -1, "tq_ipKeyID": "AA01"})", 2039},
                     {"TQ_GetKeysID", "{}", 2005},
                     {"TQ_GetKeysID", R"({"tq_ipCheckObj": 5})", 2049},
                     {"TQ_GetKeysID", R"({"tq_ipCheckObj": 1, "tq_ipLoginType": 2})", 2045},
                     {"TQ_GetKeysID", R"({"tq_ipCheckObj": 1, "tq_ipLoginUserType": 2})", 2046},
                     {"TQ_GetKeyPairs", R"({"tq_ipLogoutAfterSign": "x"})", 2047},
                 });
  // Subjects may hold quotes and backslashes: the reply stays JSON and carries them as they are.
  auto j = p.post("TQ_GetTokenCertsInfo", R"({"tq_ipSlotId": "0"})").json();
  EXPECT_EQ(j["tq_opErrorCode"], 0);
  EXPECT_EQ(j["tq_opKeyIDs"], "AA01;BB02;");
  EXPECT_EQ(j["tq_opSubjects"], "CN=\"Alice\" \\ Co;CN=Bob;");
  EXPECT_EQ(j["tq_opPublicKeys"], "PKA;PKB;");
  j = p.post("TQ_GetPubKeys", R"({"tq_ipSlotId": 0})").json();
  EXPECT_EQ(j["tq_opSubjects"], "CN=Alice;");
  EXPECT_EQ(j["tq_opPublicKeys"], "PKA;");
  j = p.post("TQ_GetCerts", R"({"tq_ipSlotId": 0})").json();
  EXPECT_EQ(j["tq_opErrorCode"], 530);
  EXPECT_EQ(j["tq_opErrorMessage"], "core text 530");
  // A member missing from the reply would read as null and fail this comparison, so the failed
  // call must still send all four, as empty strings.
  for (const char* m : {"tq_opCerts", "tq_opKeyIDs", "tq_opSubjects", "tq_opPublicKeys"}) EXPECT_EQ(j[m], "");
  EXPECT_EQ(p.post("TQ_GetTokenPubkeys", R"({"tq_ipSlotId": 0})").json()["tq_opPublicKeys"], "PKA;PKX;");
  j = p.post("TQ_GetCertById", R"({"tq_ipPubKey": "PKA"})").json();
  EXPECT_EQ(j["tq_opErrorCode"], 532);
  EXPECT_EQ(j["tq_opCertificate"], "");
  EXPECT_EQ(p.post("TQ_GetCertById", R"({"tq_ipPubKey": "PKA"})").json()["tq_opCertificate"], "MIIcert");
  // A failed look-up replies empty members, whatever the export wrote.
  j = p.post("TQ_GetPublicObject", R"({"tq_ipSlotID": 0, "tq_ipKeyID": "FF"})").json();
  EXPECT_EQ(j["tq_opErrorCode"], 503);
  EXPECT_EQ(j["tq_opCert"], "");
  j = p.post("TQ_GetPublicObject", R"({"tq_ipSlotID": 0, "tq_ipKeyID": "AA01"})").json();
  EXPECT_EQ(j["tq_opCert"], "MIIobj");
  EXPECT_EQ(j["tq_opPubkey"], "PKO");
  EXPECT_EQ(p.coreCalls("getPublicObject").back(), "getPublicObject\tslot=0\tkeyid=AA01");
  // An empty object is enough here: the 513 is the scripted core status, not a refusal of missing
  // members.
  j = p.post("TQ_GetKeyPairs", "{}").json();
  EXPECT_EQ(j["tq_opErrorCode"], 513);
  EXPECT_EQ(j["tq_opKeyPairs"], "");
  j = p.post("TQ_GetKeysID", R"({"tq_ipCheckObj": 4, "tq_ipLogoutAfterSign": 1})").json();
  EXPECT_EQ(j["tq_opKeysID"], "AA01;CC03;");
  EXPECT_EQ(p.coreCalls("getKeysId").back(), "getKeysId\tfilter=4");
  // The logout step followed both key methods, never the refused ones.
  EXPECT_EQ(p.coreCalls("logout").size(), 2u);
  j = p.post("TQ_GetSecKeyHandle", "").json();
  EXPECT_EQ(j["tq_opErrorCode"], 637);
  // On failure the handle array keeps 100 entries. On success it has one per label, so a;b;c gives
  // exactly three below, and a negative handle such as -2 passes through unchanged.
  EXPECT_EQ(j["tq_opKeyHandle"].size(), 100u);
  j = p.post("TQ_GetSecKeyHandle", "").json();
  EXPECT_EQ(j["tq_opKeyLabel"], "a;b;c");
  EXPECT_EQ(j["tq_opKeyHandle"], nlohmann::json::parse("[5, -2, 9]"));
}

TEST(CertFieldMethods, MembersToCodesAndOutputs) {
  Program p;
  // The status.BAD field applies when the certificate is BAD, so the same entry yields 590 for
  // that one and 0 for MII. The line breaks inside info are written as backslash-n, since a real
  // one would end the entry.
  p.fakeScript =
      "checkCertUsage\tstatus=0\tstatus.BAD=590\n"
      "getCertData\tsubject=CN=Alice,O=Velmorin\tpubkey=PKA\tkeyid=A1B2\n"
      "getInfoCertificate\tinfo=Version: 3\\nSerial: 01\\n\n";
  ASSERT_TRUE(p.start());
  // The two selectors have different ranges: TQ_GetCertInfo refuses 2 with 2060, while
  // TQ_GetInfoCertificate refuses -1 but accepts 2 below.
  expectCodes(p,
              {
                  {"TQ_CheckCertUsage", "[]", 2005},
                  {"TQ_CheckCertUsage", R"({"tq_ipCertificate": "MII"})", 2005},
                  {"TQ_CheckCertUsage", R"({"tq_ipCertificate": "BAD", "tq_ipUsage": "KeyUsage::C=T"})", 590},
                  {"TQ_CheckCertUsage", R"({"tq_ipCertificate": "MII", "tq_ipUsage": "KeyUsage::C=T"})", 0},
                  {"TQ_CheckCertUsage",
                   R"({"tq_ipCertificate": ")" + std::string(4096, 'M') + R"(", "tq_ipUsage": ""})", 2005},
                  {"TQ_GetCertInfo", R"({"tq_ipCertificate": "MII"})", 2005},
                  {"TQ_GetCertInfo", R"({"tq_ipCertificate": "MII", "tq_ipSel": 2})", 2060},
                  {"TQ_GetCN", "{}", 2005},
                  {"TQ_GetInfoCertificate", R"({"tq_ipCertificate": "MII", "tq_ipSel": -1})", 2060},
              });
  auto j = p.post("TQ_GetCertInfo", R"({"tq_ipCertificate": "MII", "tq_ipSel": 1})").json();
  EXPECT_EQ(j["tq_opSubject"], "CN=Alice,O=Velmorin");
  EXPECT_EQ(j["tq_opPubKey"], "PKA");
  EXPECT_EQ(j["tq_opKeyId"], "A1B2");
  j = p.post("TQ_GetCertInfo", R"({"tq_ipCertificate": "MII", "tq_ipSel": "x"})").json();
  // The script still offers a subject for this certificate, so the empty one comes from the
  // non-numeric selector.
  EXPECT_EQ(j["tq_opSubject"], "");
  EXPECT_EQ(p.post("TQ_GetCN", R"({"tq_ipCertificate": "cert:Web Signer"})").json()["tq_opCN"], "Web Signer");
  // Any selector but 0 means certificate text; the dump keeps its line breaks.
  j = p.post("TQ_GetInfoCertificate", R"({"tq_ipCertificate": "MII", "tq_ipSel": 2})").json();
  EXPECT_EQ(j["tq_opInfo"], "Version: 3\nSerial: 01\n");
  // The selector reaches the core as sent, 2 and not reduced to 1.
  EXPECT_EQ(p.coreCalls("getInfoCertificate").back(), "getInfoCertificate\tcert=MII\tform=2");
}
