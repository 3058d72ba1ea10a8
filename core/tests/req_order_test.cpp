// Certificate issue and re-issue orders: built from a real PKCS#10 request, signed by the RA key on a
// SoftHSM2 token or by openssl outside, and read back with checkOrder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <vector>

#include "certs_util.h"
#include "host.h"

using namespace kmtvxe_test;
using testsupport::SoftHsm;
using testsupport::TempDir;

namespace {

constexpr int kUser = 1;

// A failing command is recorded with EXPECT and does not stop the test, so the caller still gets
// whatever was printed to standard output.
std::string run(const std::vector<std::string>& argv) {
  auto r = testsupport::runCommand(argv);
  EXPECT_EQ(r.exitCode, 0) << r.describe();
  return r.out;
}

// The count includes the terminator, which a plain std::string built from the text would drop.
// Order fields end in a NUL, so nul("PO") is three bytes and matches only the whole field, not the
// start of a longer one.
std::string nul(const char* text) { return std::string(text, std::strlen(text) + 1); }

// The caller's buffers of one order export call, sized as the web methods size them.
struct OrderBufs {
  int status = Host::kUnset;
  // The zero fill matters: tests read order[0] and the byte after the TBS text to see what a call
  // wrote, and orderText relies on finding a NUL.
  std::vector<char> tbs = std::vector<char>(1000000, 0);
  std::vector<char> order = std::vector<char>(3000000, 0);
  int tbsLen = 0, orderLen = 0;
  // Cut by length, because the TBS text has no terminator. After putSignature the same buffer and
  // length describe the signature, so the text must be taken before that.
  std::string tbsText() const { return std::string(tbs.data(), static_cast<size_t>(tbsLen)); }
  std::string orderText() const { return std::string(order.data()); }
};

// A token holding the RA's key and certificate, a logged-in library and an applicant's request.
struct OrderBench {
  // Members are destroyed in reverse order, so the library host goes before the directory and the
  // token it was started with.
  SoftHsm hsm;
  TempDir dir{"kmtvxe-order"};
  std::unique_ptr<Host> host;
  testsupport::CertFiles ra;
  std::string raB64, csrB64;
  // Entries left null count as not given, which can differ from an empty string: see the key
  // length entry in the version 2 test.
  const char* applicant[40] = {};

  // The token is filled before the host starts. Login uses the slot number the host indexed under
  // the label "alpha", not the id that initToken returned.
  OrderBench() {
    unsigned long id = hsm.initToken("alpha", "so-alpha", "1111");
    // A 2048-bit key makes signatures of 2048 / 8 = 256 bytes, the "256" that the tests look for
    // after "SIGN" in a signed order.
    ra = hsm.makeSelfSignedCert("ra", "/CN=RA One/O=Registry", 2048);
    hsm.importPrivateKey(id, "1111", ra.keyDer, "ra", "a1");
    hsm.importCert(id, "1111", ra.certDer, "ra", "a1");
    raB64 = base64Encode(testsupport::readFile(ra.certDer));
    // The 1024-bit key and each alternative name come back in the order's text: KEY_LEN is 1024 /
    // 8 = 128, and the two otherName entries become UPN and GUID_NUM.
    run({"openssl", "req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", dir.file("app.key"), "-subj",
         "/C=IR/O=Org/CN=Applicant", "-addext",
         "subjectAltName=DNS:a.example,DNS:b.example,IP:10.0.0.1,email:x@example.org,"
         "otherName:1.3.6.1.4.1.311.20.2.3;UTF8:upn@example.org,otherName:1.3.6.1.4.1.311.25.1;UTF8:guid-1",
         "-outform", "DER", "-out", dir.file("app.der")});
    csrB64 = base64Encode(testsupport::readFile(dir.file("app.der")));
    host = std::make_unique<Host>(dir.path());
    int slot = host->startAndIndexTokens(SoftHsm::kModulePath)["alpha"];
    EXPECT_EQ(host->login(kUser, slot, "1111"), 0);
  }
  // The tests pair hash 2 with SHA-1 signatures and hash 3 with SHA-256; hash 0 chooses no digest.
  int setSignMech(int format, int hash, int mech) {
    int st = Host::kUnset;
    host->fn<setSignMech_fn>("setSignMech")(format, hash, mech, nullptr, &st);
    return st;
  }
  // Phase 0 with empty buffers builds the TBS text and an unsigned order; phase 0 again, with a
  // signature in the TBS buffer and that order still in place, assembles the signed one. Phase 1
  // signs on the token. A null argument selects the bench's own value, so a test that needs a null
  // record must call the export directly.
  void issue(int phase, OrderBufs& b, const char* csr = nullptr, const char* raCert = nullptr,
             const char* const* fields = nullptr) {
    host->fn<genCertIssueReq_fn>("genCertIssueReq")(
        phase, fields ? fields : applicant, csr ? csr : csrB64.c_str(), "sign", 365, -1,
        raCert ? raCert : raB64.c_str(), b.tbs.data(), &b.tbsLen, b.order.data(), &b.orderLen, &b.status);
  }
  // Only the RA certificate has a fallback here; params goes through as given, so a null pointer
  // reaches the export.
  void reissue(int phase, OrderBufs& b, const char* const* params, int kind, const char* raCert = nullptr) {
    host->fn<genCertReReq_fn>("genCertReReq")(phase, params, kind, "keyCompromise", 99, "pw", -1,
                                              raCert ? raCert : raB64.c_str(), b.tbs.data(), &b.tbsLen,
                                              b.order.data(), &b.orderLen, &b.status);
  }
  // The RA's signature over the characters of the TBS text, as openssl makes it, in Base64.
  std::string externalSignature(const std::string& tbsText, const std::string& keyPem,
                                const char* digest = "-sha1") {
    testsupport::writeFile(dir.file("tbs.txt"), tbsText);
    run({"openssl", "dgst", digest, "-sign", keyPem, "-out", dir.file("sig.bin"), dir.file("tbs.txt")});
    return base64Encode(testsupport::readFile(dir.file("sig.bin")));
  }
  // Second call of the external flow: the signature goes in through the TBS buffer.
  void putSignature(OrderBufs& b, const std::string& sig) {
    // No terminator is written and older TBS characters may remain behind the signature, so tbsLen
    // alone marks its end. A 256-byte signature is 344 Base64 characters.
    std::memcpy(b.tbs.data(), sig.data(), sig.size());
    b.tbsLen = static_cast<int>(sig.size());
  }
  // info is replaced on every call, refused ones included; without an output buffer it becomes
  // empty.
  int check(const std::string& order, std::string& info, bool withOut = true) {
    std::vector<char> out(8196, 0);
    int st = Host::kUnset;
    host->fn<checkOrder_fn>("checkOrder")(order.c_str(), withOut ? out.data() : nullptr, &st);
    info = out.data();
    return st;
  }
};

TEST(ReqOrder, ExternalSignatureFlowAndInspection) {
  OrderBench b;
  b.applicant[0] = "Ali Test";
  b.applicant[3] = "0912";
  b.applicant[7] = "";  // keeps version 1
  b.applicant[33] = "2026-01-02 03:04:05";
  OrderBufs o;
  // No signing settings have been made yet: building the unsigned order does not need them.
  b.issue(0, o);
  ASSERT_EQ(o.status, 0);
  ASSERT_GT(o.tbsLen, 0);
  EXPECT_EQ(o.tbs[static_cast<size_t>(o.tbsLen)], 0) << "the TBS text comes without a terminator";
  // The two lengths are counted differently: orderLen includes the terminator, tbsLen has none to
  // include.
  EXPECT_EQ(static_cast<size_t>(o.orderLen), o.orderText().size() + 1);
  const std::string unsignedOrder = o.orderText();
  std::string bytes = base64Decode(unsignedOrder);
  EXPECT_EQ(bytes.compare(0, 3, nul("PO")), 0);
  // The two zero bytes are added through std::string(2, '\0') because nul stops at the first NUL
  // of its text.
  EXPECT_NE(bytes.find(nul("SIGN") + nul("1") + nul("sha1") + std::string(2, '\0')), std::string::npos)
      << "placeholder signature block";

  // Hash 2 has to match the -sha1 digest openssl signs with, since assembly verifies the signature
  // under these settings.
  ASSERT_EQ(b.setSignMech(1, 2, 1), 0);
  const int tbsLen = o.tbsLen, orderLen = o.orderLen;
  // The argument is evaluated first, so the TBS text is signed before putSignature overwrites it.
  b.putSignature(o, b.externalSignature(o.tbsText(), b.ra.keyPem));
  const int sigLen = o.tbsLen;
  b.issue(0, o);
  ASSERT_EQ(o.status, 0);
  // Assembly hands both lengths back as they came in, which is why the signed order is read up to
  // its terminator and not by orderLen.
  EXPECT_EQ(o.tbsLen, sigLen);
  EXPECT_EQ(o.orderLen, orderLen);
  EXPECT_NE(tbsLen, 0);
  std::string signedBytes = base64Decode(o.orderText());
  EXPECT_NE(signedBytes.find(nul("SIGN") + nul("256") + nul("sha1")), std::string::npos);
  EXPECT_NE(signedBytes.find(nul(b.raB64.c_str())), std::string::npos);

  std::string info;
  ASSERT_EQ(b.check(o.orderText(), info), 0);
  // rfind at position 0 is a starts-with test; the order ID that follows is left open because the
  // applicant record gave none.
  EXPECT_EQ(info.rfind("{ VERSION: 1 }\n{ ORDER_ID: ", 0), 0u) << info;
  EXPECT_NE(
      info.find("{ SUBJECT : { CN: Applicant, countryName:IR, domainComponent:, emailAddress:, givenName:, "
                "ip:, localityName:, organizationName:Org, organizationUnitName:, serialNumber:, "
                "stateOrProvinceName:, surname:, title:, unstructuredAddress:, unstructuredName:}\n"),
      std::string::npos)
      << info;
  // Adding the line break makes each match run to the end of its line, so a longer value cannot
  // pass.
  for (const std::string line :
       {"{ FULL_NAME: Ali Test }", "{ PHONE_NUMBER: 0912 }", "{ TIME: 2026-01-02 03:04:05 }",
        "{ DNS_NAME: a.example,b.example }", "{ IP_ADDR: 10.0.0.1 }", "{ RFC822NAME: x@example.org }",
        "{ UPN: upn@example.org }", "{ GUID_NUM: guid-1 }", "{ KEY_LEN: 128 }", "{ USAGE: sign }",
        "{ CUST_ID: 0 }", "{ FATHER_NAME:  }"})
    EXPECT_NE(info.find(line + "\n"), std::string::npos) << line << "\n" << info;
  EXPECT_NE(info.find("{ RA_CERT: " + b.raB64 + " }\n"), std::string::npos);
  EXPECT_NE(info.find("{ CSR: " + b.csrB64 + " }\n"), std::string::npos);
  // The expected line is 15 characters plus the line break, 16 in all, so nothing may follow
  // USAGE.
  EXPECT_EQ(info.substr(info.size() - 16), "{ USAGE: sign }\n");
}

TEST(ReqOrder, AssemblyRefusesForeignSignaturesAndUnnamedDigests) {
  OrderBench b;
  OrderBufs first;
  b.issue(0, first);
  ASSERT_EQ(first.status, 0);
  auto other = b.hsm.makeSelfSignedCert("other", "/CN=Other", 2048);
  const std::string good = b.externalSignature(first.tbsText(), b.ra.keyPem);
  const std::string foreign = b.externalSignature(first.tbsText(), other.keyPem);
  const std::string sha256 = b.externalSignature(first.tbsText(), b.ra.keyPem, "-sha256");
  struct Case {
    const char* what;
    int hash;
    // A reference member is enough because brace initialization extends the life of the temporary
    // "%%%" string to that of the array. The named signatures are locals that outlive the loop.
    const std::string& sig;
    int expected;
  } cases[] = {
      {"another key's signature", 2, foreign, 1061},
      {"SHA-256 verifies but has no name in the order", 3, sha256, 1062},
      {"SHA-1 signature under SHA-256 settings", 3, good, 1061},
      {"no digest chosen", 0, good, 544},
      // The decoder skips what is not Base64: nothing is left to verify.
      {"signature without Base64 characters", 2, std::string("%%%"), 1061},
  };
  // Verification comes before the digest's name is looked up: a SHA-256 signature that verifies
  // gets 1062, while one that does not verify under the chosen digest gets 1061.
  for (const auto& k : cases) {
    ASSERT_EQ(b.setSignMech(1, k.hash, 1), 0);
    OrderBufs o;
    // Fresh buffers keep the cases apart; orderLen counts the terminator, so the copy is a
    // complete string.
    std::memcpy(o.order.data(), first.order.data(), static_cast<size_t>(first.orderLen));
    o.orderLen = first.orderLen;
    b.putSignature(o, k.sig);
    b.issue(0, o);
    EXPECT_EQ(o.status, k.expected) << k.what;
    EXPECT_EQ(o.orderText(), first.orderText()) << k.what << ": the unsigned order stays";
  }
}

TEST(ReqOrder, TokenSigningSpendsTheSettings) {
  OrderBench b;
  ASSERT_EQ(b.setSignMech(1, 2, 1), 0);
  OrderBufs o;
  b.issue(1, o);
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(o.tbs[0], 0) << "phase 1 leaves the TBS buffer alone";
  // The length is reported although no text was written, so tbsLen must not be used to read the
  // buffer after phase 1.
  EXPECT_GT(o.tbsLen, 0);
  std::string signedBytes = base64Decode(o.orderText());
  EXPECT_NE(signedBytes.find(nul("SIGN") + nul("256") + nul("sha1")), std::string::npos);
  std::string info;
  EXPECT_EQ(b.check(o.orderText(), info), 0);

  // Empty buffers make sure that 514 comes from the spent settings and not from texts left by the
  // first call.
  OrderBufs again;
  b.issue(1, again);
  EXPECT_EQ(again.status, 514);
  // Passed-in texts leave the token nothing to sign.
  ASSERT_EQ(b.setSignMech(1, 2, 1), 0);
  b.issue(1, o);
  EXPECT_EQ(o.status, 518);
}

TEST(ReqOrder, VersionTwoTakesTheApplicantRecord) {
  OrderBench b;
  const char* f[40] = {};
  f[7] = "2";
  OrderBufs o;
  b.issue(0, o, nullptr, nullptr, f);
  EXPECT_EQ(o.status, 1063);
  f[8] = "order-7";
  b.issue(0, o, nullptr, nullptr, f);
  EXPECT_EQ(o.status, 1064);
  // The refusals leave the order empty, so the same buffers can be used for the successful build
  // below.
  EXPECT_EQ(o.orderLen, 0);
  EXPECT_EQ(o.order[0], 0);

  f[9] = "token-9";
  f[11] = "d1.example,d2.example";
  f[18] = "Second Applicant";  // commonName
  f[31] = "10.1.1.1";          // IP
  f[32] = "p12-secret";
  // Version 2 never parses the request, so this text does no harm; the order carries PKI_CSR in
  // its place.
  b.issue(0, o, "not a request at all", nullptr, f);
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(base64Decode(o.orderText()).compare(0, 3, nul("PN")), 0);
  std::string info;
  ASSERT_EQ(b.check(o.orderText(), info), 0);
  for (const std::string line :
       {"{ VERSION: 2 }", "{ ORDER_ID: order-7 }", "{ TOKEN_ID: token-9 }", "{ CSR: PKI_CSR }",
        "{ KEY_LEN: 1024 }", "{ DNS_NAME: d1.example,d2.example }", "{ P12PW:  }"})
    EXPECT_NE(info.find(line + "\n"), std::string::npos) << line << "\n" << info;
  EXPECT_EQ(info.find("p12-secret"), std::string::npos) << "the password stays in the order, out of its text";
  EXPECT_NE(info.find("{ SUBJECT : { CN: Second Applicant, countryName:, "), std::string::npos) << info;
  EXPECT_NE(info.find(", ip:, "), std::string::npos) << "the order format carries no IP subject field";

  // A null key length entry gave 1024 above, while an empty one gives 0.
  f[10] = "";
  OrderBufs empty;
  b.issue(0, empty, nullptr, nullptr, f);
  ASSERT_EQ(empty.status, 0);
  ASSERT_EQ(b.check(empty.orderText(), info), 0);
  EXPECT_NE(info.find("{ KEY_LEN: 0 }\n"), std::string::npos) << info;

  // Versions other than 0, 1 and 2 take neither the request nor the record's version-2 entries.
  f[7] = "3";
  OrderBufs other;
  b.issue(0, other, nullptr, nullptr, f);
  ASSERT_EQ(other.status, 0);
  // The build accepts version 3, and only reading the order back refuses it.
  EXPECT_EQ(b.check(other.orderText(), info), 678);
}

TEST(ReqOrder, BuildRefusals) {
  OrderBench b;
  // Valid Base64 of something that is not DER gets past the decoder and fails in the parser,
  // whereas "%%%" leaves no bytes at all. Both give the same code for the same argument.
  const std::string junk = base64Encode("not DER at all");
  struct Case {
    const char* what;
    const char* csr;
    const char* raCert;
    int expected;
  } cases[] = {
      {"empty RA certificate", nullptr, "", 671},
      {"request without Base64 characters", "%%%", nullptr, 1086},
      {"request not a request", junk.c_str(), nullptr, 1086},
      {"RA certificate without Base64 characters", nullptr, "%%%", 1006},
      {"RA certificate not a certificate", nullptr, junk.c_str(), 1006},
  };
  for (const auto& k : cases) {
    OrderBufs o;
    b.issue(0, o, k.csr, k.raCert);
    EXPECT_EQ(o.status, k.expected) << k.what;
    EXPECT_EQ(o.orderLen, 0) << k.what;
    EXPECT_EQ(o.order[0], 0) << k.what;
  }
  int tbsLen = 0, orderLen = 0, st = Host::kUnset;
  std::vector<char> tbs(100);
  // Called directly because issue would replace the null record and always passes an order buffer.
  b.host->fn<genCertIssueReq_fn>("genCertIssueReq")(0, nullptr, b.csrB64.c_str(), "", 1, -1, b.raB64.c_str(),
                                                    tbs.data(), &tbsLen, nullptr, &orderLen, &st);
  EXPECT_EQ(st, 535);
}

TEST(ReqOrder, ReissueOrders) {
  OrderBench b;
  // Entry 0 is the serial, 1 the version, 2 the order ID; the entries left null select the version
  // 1 path.
  const char* params[15] = {"1A2B"};
  // Order type by request kind: the first TBS field.
  const std::pair<int, std::string> kinds[] = {{0, "1"}, {1, "2"}, {2, "5"}, {3, "3"}};
  for (const auto& k : kinds) {
    OrderBufs o;
    b.reissue(0, o, params, k.first);
    ASSERT_EQ(o.status, 0) << k.first;
    std::string tbs = base64Decode(o.tbsText());
    // Comparing size + 1 bytes takes in the terminator, so type "1" cannot match a field such as
    // "10".
    EXPECT_EQ(tbs.compare(0, k.second.size() + 1, nul(k.second.c_str())), 0) << k.first;
    EXPECT_NE(tbs.find(nul("keyCompromise")), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        tbs, std::regex("\\b20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]")))
        << "time of the build";
  }

  const std::string junk = base64Encode("not DER at all");
  const char* noSerial[15] = {""};
  const char* v2NoOrder[15] = {"1A", "2"};
  const char* v2NoToken[15] = {"1A", "2", "order"};
  // The refusals also fix an order of checks: a bad RA certificate gives 623 even with null
  // parameters and kind 9. The code differs from the 1006 of an issue order, while an empty
  // certificate gives 671 in both.
  struct Case {
    const char* what;
    const char* const* params;
    int kind;
    const char* raCert;
    int expected;
  } cases[] = {
      {"kind 4", params, 4, nullptr, 670},
      {"no parameters", nullptr, 0, nullptr, 669},
      {"no serial", noSerial, 0, nullptr, 668},
      {"version 2 without order ID", v2NoOrder, 0, nullptr, 1043},
      {"version 2 without token ID", v2NoToken, 0, nullptr, 1044},
      {"RA certificate before parameters", nullptr, 9, junk.c_str(), 623},
      {"RA certificate without Base64 characters", params, 0, "%%%", 623},
      {"empty RA certificate", params, 0, "", 671},
  };
  for (const auto& k : cases) {
    OrderBufs o;
    b.reissue(0, o, k.params, k.kind, k.raCert);
    EXPECT_EQ(o.status, k.expected) << k.what;
    EXPECT_EQ(o.order[0], 0) << k.what;
  }

  // External signature, then assembly as a re-issue order.
  OrderBufs o;
  b.reissue(0, o, params, 1);
  ASSERT_EQ(o.status, 0);
  ASSERT_EQ(b.setSignMech(1, 2, 1), 0);
  b.putSignature(o, b.externalSignature(o.tbsText(), b.ra.keyPem));
  b.reissue(0, o, params, 1);
  ASSERT_EQ(o.status, 0);
  EXPECT_NE(base64Decode(o.orderText()).find(nul("SIGN") + nul("256") + nul("sha1")), std::string::npos);

  // And on the token.
  ASSERT_EQ(b.setSignMech(1, 2, 1), 0);
  // New buffers again, since phase 1 refuses texts that are passed in.
  OrderBufs t;
  b.reissue(1, t, params, 3);
  EXPECT_EQ(t.status, 0);
}

TEST(ReqOrder, CheckOrderRefusals) {
  OrderBench b;
  std::string info = "unchanged";
  // An empty order is accepted and yields empty text, unlike one that decodes to nothing, which is
  // refused with 620.
  EXPECT_EQ(b.check("", info), 0);
  EXPECT_EQ(info, "");
  EXPECT_EQ(b.check("%%%", info), 620);
  // "PO" without its terminator is not a complete first field.
  EXPECT_EQ(b.check(base64Encode("PO"), info), 620);
  EXPECT_EQ(b.check(base64Encode("junk bytes"), info, false), 620) << "a bad order reports itself first";
  OrderBufs o;
  b.issue(0, o);
  ASSERT_EQ(o.status, 0);
  EXPECT_EQ(b.check(o.orderText(), info, false), 535);
}

TEST(ReqOrder, CheckOrderNeedsABoundModule) {
  TempDir dir("kmtvxe-order-cold");
  Host host(dir.path());
  // initVXE alone binds no module, so even the empty order that passes on a bound host gets 512.
  ASSERT_EQ(host.initVXE(), 0);
  std::vector<char> out(8196, 0);
  int st = Host::kUnset;
  host.fn<checkOrder_fn>("checkOrder")("", out.data(), &st);
  EXPECT_EQ(st, 512);
  OrderBufs o;
  host.fn<genCertIssueReq_fn>("genCertIssueReq")(0, nullptr, "", "", 0, -1, "", o.tbs.data(), &o.tbsLen,
                                                 o.order.data(), &o.orderLen, &o.status);
  // The empty RA certificate is reported although no module is bound and the record is null, so
  // that check comes first.
  EXPECT_EQ(o.status, 671);
}

}  // namespace
