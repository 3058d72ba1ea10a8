/*
 * Checks how certificate orders and re-orders are saved, loaded, limited in size and verified. A
 * saved certificate order is a tag, PO or PN, followed by texts that each end in a zero byte, so
 * the tests find fields by their position between zeros. createTBS gives the part that gets
 * signed, setSign stores a signature made by the caller, and save writes both. verify builds the
 * TBS again from the current fields, so a field changed after signing makes it fail.
 */
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/rsa.h>

#include <pki/certificate.h>
#include <pki/order.h>
#include <pki/rsa.h>

#include "testutil.h"

using namespace pkitest;

namespace {

// Texts of a buffer split at its zero bytes.
std::vector<std::string> texts(const PKI_Buf& b) {
  std::vector<std::string> out;
  std::string cur;
  for (int i = 0; i < b.len; ++i) {
    if (b.start[i] == 0) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(b.start[i]);
    }
  }
  // Bytes after the last zero are dropped, and two zeros in a row give an empty text. A signature
  // with a zero in it is split as well, so positions behind a signature are not reliable.
  return out;
}

void fill(PKI_CertOrder& o) {
  o.orderType = 2;
  // The flag is written inverted: 1 becomes the text "0" and a clear flag becomes "1". Loading
  // turns it back.
  o.flag = 1;
  o.addr = "Street 1";
  o.fullName = "Jan Jansen";
  o.subject.commonName = "Jan";
  o.subject.organizationName = "Org";
  o.subject.countryName = "NL";
  o.subject.givenName = "Jan";
  // Set so that the layout test can prove this field stays out of the TBS.
  o.subject.domainComponent = "not written";
  o.duration = 365;
  o.keyLen = 256;
  o.custId = 42;
  o.csr = "MIIC...";
  o.raCert = "MIIB...";
}

}  // namespace

TEST(PkiCertOrder, DefaultOrderRoundTrips) {
  PKI_CertOrder o;
  PKI_Buf saved;
  ASSERT_EQ(o.save(saved, false), 0);
  std::vector<std::string> t = texts(saved);
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0], "PO");
  EXPECT_EQ(t[1], "0");  // orderType
  EXPECT_EQ(t[2], "1");  // flag clear
  EXPECT_EQ(t[3], "-");  // addr

  PKI_CertOrder back;
  // A field that already has a value must be overwritten by the load.
  back.addr = "changed";
  ASSERT_EQ(back.load(saved, true), 0);
  EXPECT_EQ(back.version, 1);
  EXPECT_EQ(back.addr, "-");
  EXPECT_EQ(back.csr, "-");
  EXPECT_EQ(back.raCert, "");  // saved as "0"
  EXPECT_EQ(back.orderId, "0");
  PKI_Buf again;
  ASSERT_EQ(back.save(again, true), 0);
  // The empty raCert is written as "0" and read back as empty, so a second save gives the same
  // bytes.
  EXPECT_EQ(bytesOf(again), bytesOf(saved));
}

TEST(PkiCertOrder, TbsLayout) {
  PKI_CertOrder o;
  fill(o);
  o.orderType = 12;
  PKI_Buf tbs;
  ASSERT_EQ(o.createTBS(tbs), 0);
  std::vector<std::string> t = texts(tbs);
  // Unset fields are still written, so the count does not depend on what was filled in and the
  // positions below hold.
  ASSERT_EQ(t.size(), 41u);
  EXPECT_EQ(t[0], "2");  // modulo 10
  EXPECT_EQ(t[1], "0");  // flag set
  EXPECT_EQ(t[2], "Street 1");
  EXPECT_EQ(t[3], "Jan Jansen");
  EXPECT_EQ(t[7], "Jan");  // commonName after emailAddress
  EXPECT_EQ(t[8], "Org");
  EXPECT_EQ(t[12], "NL");
  EXPECT_EQ(t[16], "Jan");  // givenName
  EXPECT_EQ(t[21], "365");
  EXPECT_EQ(t[23], "256");
  EXPECT_EQ(t[25], "42");
  EXPECT_EQ(t[40], "MIIC...");
  for (const std::string& s : t) EXPECT_NE(s, "not written");

  o.version = 2;
  ASSERT_EQ(o.createTBS(tbs), 0);
  EXPECT_EQ(texts(tbs).size(), 40u);  // the request moves behind the signature

  std::string b64;
  // The string overload gives the same bytes in Base64, which is why decoding it must lead back to
  // tbs.
  ASSERT_EQ(o.createTBS(b64), 0);
  PKI_Buf in = bufOf(b64), decoded;
  PKI_Convert::pem2Der(&in, &decoded);
  EXPECT_EQ(bytesOf(decoded), bytesOf(tbs));
}

TEST(PkiCertOrder, Version2TrailerAndIds) {
  PKI_CertOrder o;
  fill(o);
  o.version = 2;
  // The zero inside shows that a signature is read by its stored length and not up to the next
  // zero byte.
  const unsigned char sig[] = {9, 8, 0, 7};
  ASSERT_EQ(o.setSign(sig, 4, 0), 0);
  PKI_Buf saved;
  ASSERT_EQ(o.save(saved, true), 0);
  EXPECT_EQ(o.orderId, "0");
  EXPECT_EQ(o.tokenId, "0");
  // Version 2 has the tag PN where version 1 has PO, and load sets the version back from it.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(saved.start), 2), "PN");
  std::vector<std::string> t = texts(saved);
  EXPECT_EQ(t.back(), "MIIC...");

  o.orderId = "ord-7";
  o.tokenId = "tok-9";
  ASSERT_EQ(o.save(saved, true), 0);
  PKI_CertOrder back;
  ASSERT_EQ(back.load(saved, true), 0);
  EXPECT_EQ(back.version, 2);
  EXPECT_EQ(back.csr, "MIIC...");
  EXPECT_EQ(back.orderId, "ord-7");
  EXPECT_EQ(back.tokenId, "tok-9");
  EXPECT_EQ(back.raCert, "MIIB...");
  EXPECT_EQ(back.keyLen, 256);
  EXPECT_EQ(back.flag, 1);
  ASSERT_NE(back.sign, nullptr);
  EXPECT_EQ(back.sign->signatureAlgorithmCode, 0);
  EXPECT_EQ(back.sign->value.len, 4);

  PKI_CertOrder unsignedLoad;
  // With false the signature is skipped but still stepped over, so the request text behind it is
  // found.
  ASSERT_EQ(unsignedLoad.load(saved, false), 0);
  EXPECT_EQ(unsignedLoad.sign, nullptr);
  EXPECT_EQ(unsignedLoad.csr, "MIIC...");

  TempDir dir;
  ASSERT_EQ(o.save(dir.file("order").c_str()), 0);
  int32_t type = -1;
  ASSERT_EQ(o.loadType(dir.file("order").c_str(), &type), 0);
  EXPECT_EQ(type, 2);
}

TEST(PkiCertOrder, LoadErrors) {
  PKI_CertOrder o;
  fill(o);
  PKI_Buf saved;
  ASSERT_EQ(o.save(saved, false), 0);

  PKI_Buf big;
  big.allocate(5001);
  memset(big.start, 'A', big.len);
  PKI_CertOrder t;
  // The size is checked first: these bytes hold no valid tag either, yet the code is 1 and not the
  // 2 or 3 expected below.
  EXPECT_EQ(t.load(big, true), 1);
  PKI_Buf px;
  px.initHex("50 58 00 30 00");
  EXPECT_EQ(t.load(px, true), 3);
  // The right tag, but without the zero that has to end it.
  PKI_Buf noTerm = bufOf("PO");
  EXPECT_EQ(t.load(noTerm, true), 2);

  // Cut right after commonName: the organizationName text is missing.
  int cut = 0, zeros = 0;
  while (zeros < 9) zeros += saved.start[cut++] == 0;
  // commonName is text 7 of the TBS and the tag in front makes it text 8 here, so the ninth zero
  // ends it. cut then points just past that zero.
  PKI_Buf part;
  saved.getRange(part, 0, cut);
  EXPECT_EQ(t.load(part, true), 11);

  // Signature length: strictly decimal and within the data.
  std::string s = strOf(saved);
  // The explicit length 5 keeps the zero in the search text; a plain literal would stop before it.
  size_t at = s.find(std::string("SIGN\0", 5));
  ASSERT_NE(at, std::string::npos);
  for (const char* bad : {"99", "-1", "1x", ""}) {
    // Puts the bad text between the zero after SIGN and the zero that ends the length, and leaves
    // all other bytes alone.
    std::string m = s.substr(0, at + 5) + bad + s.substr(s.find('\0', at + 5));
    PKI_Buf mb = bufOf(m);
    PKI_CertOrder u;
    EXPECT_EQ(u.load(mb, true), 36) << bad;
  }
  // The byte after the signature is skipped as a separator whatever it holds.
  std::string sep = s;
  // The signature follows the algorithm text. It is one byte long in this unsigned order, so its
  // separator is at sigAt + 1.
  size_t sigAt = sep.find(std::string("sha1\0", 5), at) + 5;
  ASSERT_EQ(sep[sigAt + 1], '\0');
  sep[sigAt + 1] = 'X';
  PKI_Buf sb = bufOf(sep);
  PKI_CertOrder v;
  EXPECT_EQ(v.load(sb, true), 0);
  EXPECT_EQ(v.raCert, "MIIB...");
  std::string wrongTag = s;
  // Same size as the real tag, so nothing behind it moves.
  wrongTag.replace(at, 4, "SIGX");
  PKI_Buf wb = bufOf(wrongTag);
  EXPECT_EQ(t.load(wb, true), 33);
}

TEST(PkiReOrder, RoundTripLimitsAndType) {
  PKI_ReOrder o;
  o.orderType = 3;
  o.requestParam = "01ab";
  o.reason = "lost";
  o.subject.commonName = "Jan";
  o.time = "2026-01-02 03:04:05";
  const unsigned char sig[] = {1, 2, 3};
  ASSERT_EQ(o.setSign(sig, 3, 2), 0);
  TempDir dir;
  ASSERT_EQ(o.save(dir.file("re").c_str()), 0);
  PKI_ReOrder back;
  ASSERT_EQ(back.load(dir.file("re").c_str(), true), 0);
  EXPECT_EQ(back.orderType, 3);
  EXPECT_EQ(back.requestParam, "01ab");
  EXPECT_EQ(back.reason, "lost");
  EXPECT_EQ(back.subject.commonName, "Jan");
  ASSERT_NE(back.sign, nullptr);
  EXPECT_EQ(back.sign->value.len, 3);

  PKI_ReOrder noSign;
  ASSERT_EQ(noSign.load(dir.file("re").c_str(), false), 0);
  // Dropping the signature does not disturb the other fields.
  EXPECT_EQ(noSign.sign, nullptr);
  EXPECT_EQ(noSign.reason, "lost");

  PKI_Buf big;
  // Re-orders have a lower size limit than certificate orders: 3001 bytes are already too many.
  big.allocate(3001);
  memset(big.start, 'A', big.len);
  EXPECT_EQ(back.load(big, true), 2);
  PKI_Buf px;
  px.initHex("50 58 00");
  EXPECT_EQ(back.load(px, true), 3);
  EXPECT_EQ(back.load(dir.file("missing").c_str(), true), 1);

  PKI_ReOrder unsignedOrder;
  // A re-order without a signature cannot be saved to a file.
  EXPECT_EQ(unsignedOrder.save(dir.file("x").c_str()), 1);

  o.orderType = 7;
  ASSERT_EQ(o.save(dir.file("seven").c_str()), 0);
  int32_t type = 0;
  // Saving does not check the order type, so the 7 reaches the file and is refused when the type
  // is read.
  EXPECT_EQ(o.loadType(dir.file("seven").c_str(), &type), 5);
  PKI_Order base;
  PKI_Buf tbs;
  // The base class has no fields to sign and reports that with 1.
  EXPECT_EQ(base.createTBS(tbs), 1);
}

TEST(PkiOrder, VerifyOverBase64AndRawTbs) {
  TempDir dir;
  makeCa(dir);
  PKI_Certificate ca;
  ASSERT_EQ(ca.load(dir.file("ca.pem").c_str()), 0);
  PKI_RSAAgent key;
  PKI_Buf keyPem = bufOf(readFile(dir.file("ca.key")));
  ASSERT_EQ(key.load(&keyPem, 0, ""), 0);

  // verify is not told which form was signed, so it has to accept a signature over the raw TBS and
  // one over its Base64 text.
  for (bool overBase64 : {true, false}) {
    PKI_CertOrder o;
    fill(o);
    PKI_Buf tbs, signedBytes, digest, sig;
    ASSERT_EQ(o.createTBS(tbs), 0);
    if (overBase64)
      PKI_Convert::der2Pem(&tbs, &signedBytes, false);
    else
      signedBytes.copy(tbs);
    // 2 is the code for SHA-1. It must agree with NID_sha1 below and with the code given to
    // setSign.
    PKI_Hash::hash(&signedBytes, &digest, 2);
    sig.allocate(256);
    unsigned int n = 0;
    ASSERT_EQ(RSA_sign(NID_sha1, digest.start, digest.len, sig.start, &n, key.key), 1);
    ASSERT_EQ(o.setSign(sig.start, sig.len, 2), 0);
    EXPECT_EQ(o.verify(&ca), 0) << overBase64;

    PKI_Buf saved;
    ASSERT_EQ(o.save(saved, true), 0);
    PKI_CertOrder back;
    ASSERT_EQ(back.load(saved, true), 0);
    EXPECT_EQ(back.verify(&ca), 0) << overBase64;
    back.fullName = "someone else";
    // The signature itself is intact; the rebuilt TBS now has another name in it. The value is
    // 1027 * 256 + 3 = 262915.
    EXPECT_EQ(back.verify(&ca), (((4 << 8) + 3) << 8) + 3);
  }
  PKI_CertOrder unsignedOrder;
  EXPECT_EQ(unsignedOrder.verify(&ca), 2);
}
