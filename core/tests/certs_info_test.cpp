// Certificate field, information and extension texts, the usage profile check and normalize, checked
// against what openssl prints of the same certificates.
#include <gtest/gtest.h>

#include <algorithm>

#include "certs_util.h"
#include "host.h"

using namespace kmtvxe_test;
using testsupport::TempDir;

namespace {

// Put into a status before a call, so that a status the library never wrote shows up as this
// value.
constexpr int kUnset = Host::kUnset;

// Holds a started library and wraps its C-style calls: each wrapper passes a zeroed buffer,
// returns the status and cuts the text at its first zero byte, so an untouched buffer reads as "".
// The directory is declared before the host because the host is built from its path; it is also
// destroyed after it.
struct Started {
  TempDir dir{"kmtvxe-certinfo"};
  Host host{dir.path()};
  Started() { EXPECT_EQ(host.initVXE(), 0); }

  // The 256 bytes include the terminating zero, so a name of at most 255 characters fits.
  int getCN(const std::string& cert, std::string& cn) {
    int st = kUnset;
    std::string buf(256, '\0');
    host.fn<getCN_fn>("getCN")(cert.c_str(), &buf[0], &st);
    cn = buf.c_str();
    return st;
  }
  // Form 1 takes the certificate itself as PEM or bare Base64, form 0 takes the path of a DER
  // file. The same two forms serve info and extensions.
  int getCertData(const std::string& cert, int form, std::string& subj, std::string& key,
                  std::string& keyId) {
    int st = kUnset;
    std::string s(4096, '\0'), k(8196, '\0'), id(1024, '\0');
    host.fn<getCertData_fn>("getCertData")(cert.c_str(), form, &s[0], &k[0], &id[0], &st);
    subj = s.c_str();
    key = k.c_str();
    keyId = id.c_str();
    return st;
  }
  // The buffer has to start zeroed, because the library appends its text after whatever string is
  // already there.
  int info(const std::string& cert, int form, std::string& text) {
    int st = kUnset;
    std::string buf(8196, '\0');
    host.fn<getInfoCertificate_fn>("getInfoCertificate")(cert.c_str(), form, &buf[0], &st);
    text = buf.c_str();
    return st;
  }
  // Unlike the other certificate calls, getCertExtension takes the form before the certificate.
  int extensions(const std::string& cert, int form, std::string& text) {
    int st = kUnset;
    std::string buf(8196, '\0');
    host.fn<getCertExtension_fn>("getCertExtension")(form, cert.c_str(), &buf[0], &st);
    text = buf.c_str();
    return st;
  }
  // Searches the text that extensions returned, not a certificate, so the two are called in that
  // order.
  int extByName(const std::string& text, const std::string& name, std::string& value) {
    int st = kUnset;
    std::string buf(1024, '\0');
    host.fn<getExtByName_fn>("getExtByName")(text.c_str(), name.c_str(), &buf[0], &st);
    value = buf.c_str();
    return st;
  }
  // The profile stays a raw pointer so that a test can pass null, which a std::string could not
  // carry.
  int usage(const std::string& cert, const char* profile) {
    int st = kUnset;
    host.fn<checkCertUsage_fn>("checkCertUsage")(cert.c_str(), profile, &st);
    return st;
  }
};

// Empty pieces are kept, including the one after a closing separator: "a;b;" gives "a", "b" and
// "". The field counts in the tests rely on this.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(sep, from)) != std::string::npos; from = at + 1)
    out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}

// The character is taken as unsigned char because std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string withoutColons(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return s;
}

}  // namespace

TEST(KmtvxeCertInfo, CommonNameAndCertificateData) {
  inFreshProcess([] {
    Started t;
    TempDir d("certs");
    // The repeated CN and GN items show two different rules below: both common names are joined
    // with a comma, but only the first given name, Anna, reaches the subject text.
    TestCert two = makeCert(d, "two", "/C=NL/O=Example/CN=First/CN=Second/GN=Anna/GN=Berta/SN=Smith",
                            {"subjectKeyIdentifier=hash", "basicConstraints=CA:FALSE"});
    TestCert noCn = makeCert(d, "nocn", "/O=Only Org", {"basicConstraints=CA:FALSE"});

    std::string cn;
    EXPECT_EQ(t.getCN(two.pem, cn), 0);
    EXPECT_EQ(cn, "First,Second");
    EXPECT_EQ(t.getCN(two.b64, cn), 0);  // bare Base64 works as well
    EXPECT_EQ(cn, "First,Second");
    EXPECT_EQ(t.getCN(noCn.pem, cn), 0);
    // A certificate without a common name is not an error: the status is 0 and the text empty.
    EXPECT_EQ(cn, "");
    EXPECT_EQ(t.getCN("QUJD", cn), 1006);

    std::string subj, key, keyId, subj2, key2, keyId2;
    ASSERT_EQ(t.getCertData(two.pem, 1, subj, key, keyId), 0);
    EXPECT_EQ(subj, "C=NL/O=Example/CN=First,Second/G=Anna/S=Smith");
    EXPECT_EQ(key, opensslPubKeyItem(two.pemPath));
    // openssl prints the identifier indented by four blanks and with colons between the bytes.
    // Without them the 20-byte hash leaves 40 hexadecimal digits, the form getCertData gives.
    std::string ski = afterPrefix(opensslX509(two.pemPath, {"-ext", "subjectKeyIdentifier"}), "    ");
    EXPECT_EQ(keyId, withoutColons(ski));
    EXPECT_EQ(keyId.size(), 40u);
    // The DER file through a path gives the same three texts.
    ASSERT_EQ(t.getCertData(two.derPath, 0, subj2, key2, keyId2), 0);
    EXPECT_EQ(subj2, subj);
    EXPECT_EQ(key2, key);
    EXPECT_EQ(keyId2, keyId);
    // Without a subject key identifier the key ID buffer stays as it was.
    ASSERT_EQ(t.getCertData(noCn.b64, 1, subj, key, keyId), 0);
    // The country stands first without a slash and the other items bring their own, so a subject
    // without a country begins with "/".
    EXPECT_EQ(subj, "/O=Only Org");
    // The wrapper passes a fresh buffer on each call, so the empty text means nothing was written
    // here; it cannot be left over from the earlier certificate. The status is 0 all the same.
    EXPECT_EQ(keyId, "");
    EXPECT_EQ(t.getCertData(d.file("missing.der"), 0, subj, key, keyId), 1006);
  });
}

TEST(KmtvxeCertInfo, InformationTextMatchesOpenssl) {
  inFreshProcess([] {
    Started t;
    TempDir d("certs");
    // The subject, the names and the extensions contain no ";", because the information text does
    // not set its separator apart from one inside a value and the split below would miscount.
    TestCert c =
        makeCert(d, "info", "/C=NL/O=Example Org/CN=Info User",
                 {"keyUsage=critical,digitalSignature,nonRepudiation", "basicConstraints=CA:FALSE",
                  "subjectAltName=email:info@example.org,otherName:1.3.6.1.4.1.311.20.2.3;UTF8:upn@example"},
                 2048, "1");
    std::string text;
    ASSERT_EQ(t.info(c.pem, 1, text), 0);
    std::vector<std::string> f = split(text, ';');
    ASSERT_EQ(f.size(), 12u) << text;  // eleven fields and the closing ";"
    // Some fields end in a line break before their ";" and others do not. The pieces are compared
    // with it, so moving a line break counts as a change of the text.
    EXPECT_EQ(f[0], "Version: 3\n");
    EXPECT_EQ(f[1], "Serial: 01");
    EXPECT_EQ(f[2], "    Signature Algorithm: sha256WithRSAEncryption\n");
    // The two names are written in different styles: the issuer with ", " between its items, the
    // subject further down with "/".
    EXPECT_EQ(f[3], "Issuer: C=NL, O=Example Org, CN=Info User");
    EXPECT_EQ(f[4], "Valid From: " + afterPrefix(opensslX509(c.pemPath, {"-startdate"}), "notBefore="));
    EXPECT_EQ(f[5], "Valid Until: " + afterPrefix(opensslX509(c.pemPath, {"-enddate"}), "notAfter=") + "\n");
    EXPECT_EQ(f[6], "Subject: C=NL/O=Example Org/CN=Info User");
    // rfind with position 0 can only match at the start, so this is a prefix test; the modulus
    // digits that follow differ with each new key.
    EXPECT_EQ(f[7].rfind("Public Key: Public-Key: (2048 bit)\nModulus:", 0), 0u) << f[7];
    // Extensions in certificate order; the alternative name with an otherName is given raw.
    const std::string& ext = f[8];
    EXPECT_EQ(ext.rfind("X509v3 extensions: \nX509v3 Key Usage >>Digital Signature, Non Repudiation\n<< "
                        "X509v3 Basic Constraints >>CA:FALSE\n<< X509v3 Subject Alternative Name >>",
                        0),
              0u)
        << ext;
    // The address is plain ASCII inside the encoded extension, so it can still be found in the raw
    // form. A printed form would have shown the word "othername" instead of the bytes.
    EXPECT_NE(ext.find("info@example.org"), std::string::npos);
    EXPECT_EQ(ext.find("othername"), std::string::npos);
    EXPECT_NE(ext.back(), ' ');  // no "\n<< " after the last extension
    // The signature: 256 bytes, 18 a line, each line indented by nine blanks.
    std::vector<std::string> sig = split(f[9], '\n');
    // 256 bytes make 14 full lines of 18 and one line of 4, so 15 lines. The algorithm line before
    // them and the empty piece after the last line break bring it to 17.
    ASSERT_EQ(sig.size(), 17u) << f[9];
    EXPECT_EQ(sig[0], "    Signature Algorithm: sha256WithRSAEncryption");
    EXPECT_EQ(sig[1].substr(0, 9), std::string(9, ' '));
    // Each byte takes two digits and a colon: 9 blanks and 18 times 3 characters make 63.
    EXPECT_EQ(sig[1].size(), 9u + 18 * 3);  // every byte but the very last is followed by ":"
    EXPECT_EQ(sig[16], "");
    std::string fp = afterPrefix(opensslX509(c.pemPath, {"-fingerprint", "-sha1"}), "Fingerprint=");
    // openssl prints the fingerprint in capitals with colons, the library in small letters without
    // them.
    EXPECT_EQ(f[10], "Thumbprint:" + lower(withoutColons(fp)));
    EXPECT_EQ(f[11], "");

    // An RSASSA-PSS signature: its parameter lines come before the bytes.
    TestCert pss = makeCert(d, "pss", "/CN=Pss", {"basicConstraints=CA:FALSE"}, 2048, "",
                            {"-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32"});
    std::string pssText;
    ASSERT_EQ(t.info(pss.pem, 1, pssText), 0);
    std::vector<std::string> pf = split(pssText, ';');
    ASSERT_EQ(pf.size(), 12u);
    EXPECT_EQ(pf[2], "    Signature Algorithm: rsassaPss\n");
    std::vector<std::string> pl = split(pf[9], '\n');
    ASSERT_GE(pl.size(), 7u) << pf[9];
    EXPECT_EQ(pl[0], "    Signature Algorithm: rsassaPss");
    EXPECT_EQ(pl[1], "         Hash Algorithm: sha256");
    EXPECT_EQ(pl[2], "         Mask Algorithm: mgf1 with sha256");
    // 0x20 is the salt length of 32 requested when the certificate was made.
    EXPECT_EQ(pl[3], "         Salt Length: 0x20");
    EXPECT_EQ(pl[4], "         Trailer Field: 0xBC (default)");
    // The parameter block ends with an empty line, so the signature bytes start at piece 6 here
    // and not at piece 1 as in the certificate above.
    EXPECT_EQ(pl[5], "");
    EXPECT_EQ(pl[6].size(), 9u + 18 * 3);  // then the bytes, 18 a line

    // A DER file by path gives the same text.
    std::string fromFile;
    ASSERT_EQ(t.info(c.derPath, 0, fromFile), 0);
    EXPECT_EQ(fromFile, text);
  });
}

TEST(KmtvxeCertInfo, InformationTextWithoutExtensionsAndAtItsRoom) {
  inFreshProcess([] {
    Started t;
    TempDir d("certs");
    TestCert v1 = makeCert(d, "v1", "/CN=Version One", {}, 1024);
    std::string text;
    // Status 658 reports the missing extensions, but the fields before them are already in the
    // buffer. A caller cannot take a nonzero status to mean that nothing was written.
    EXPECT_EQ(t.info(v1.pem, 1, text), 658);
    EXPECT_EQ(text.rfind("Version: 1\n;Serial: ", 0), 0u);
    // Eight pieces mean seven separators: the public key field comes last and has no closing ";"
    // here.
    EXPECT_EQ(split(text, ';').size(), 8u);  // fields 1 to 8 stay
    EXPECT_NE(text.find("Public Key: "), std::string::npos);

    // A certificate larger than 4 KiB is read whole.
    std::string names = "subjectAltName=DNS:host0.example.org";
    // Each name takes its length plus two bytes in the certificate: 10 of 19, 90 of 20 and 150 of
    // 21 bytes, together 5140. That alone passes 4096, whatever the key and signature add.
    for (int i = 1; i < 250; ++i) names += ",DNS:host" + std::to_string(i) + ".example.org";
    TestCert big = makeCert(d, "big", "/CN=Big", {names}, 4096);
    // Without this size the checks below would pass without testing a long read, so the test stops
    // if the certificate comes out smaller.
    ASSERT_GT(big.der.size(), 4096u);
    ASSERT_EQ(t.info(big.pem, 1, text), 0);
    EXPECT_NE(text.find("DNS:host0.example.org"), std::string::npos);
    std::string cn;
    EXPECT_EQ(t.getCN(big.b64, cn), 0);
    EXPECT_EQ(cn, "Big");

    // The text is appended after what the buffer holds, within the 8196 bytes the callers pass.
    std::string info;
    ASSERT_EQ(t.info(v1.pem, 1, info), 658);
    // With 8000 characters in place, 196 bytes are left, one of them for the terminating zero, far
    // too few for this certificate.
    std::string buf(8196, '\0');
    std::fill(buf.begin(), buf.begin() + 8000, 'x');
    int st = kUnset;
    t.host.fn<getInfoCertificate_fn>("getInfoCertificate")(big.pem.c_str(), 1, &buf[0], &st);
    EXPECT_EQ(st, 531);
    // Comparing the whole buffer shows that a text that does not fit is left out entirely: no part
    // of it is written and the existing characters stay.
    EXPECT_EQ(buf, std::string(8000, 'x') + std::string(196, '\0'));

    // A common name of 255 characters fills the callers' 256 bytes; one more is refused.
    const std::string part(63, 'a');
    // Four names of 63 characters and three commas make 255, and the terminating zero fills byte
    // 256. The longer certificate below adds one letter to its last name, which reaches 64, the
    // most X.509 allows for a common name.
    TestCert fits = makeCert(d, "fits", "/CN=" + part + "/CN=" + part + "/CN=" + part + "/CN=" + part, {});
    EXPECT_EQ(t.getCN(fits.pem, cn), 0);
    EXPECT_EQ(cn.size(), 255u);
    TestCert tooLong =
        makeCert(d, "toolong", "/CN=" + part + "/CN=" + part + "/CN=" + part + "/CN=" + part + "a", {});
    EXPECT_EQ(t.getCN(tooLong.pem, cn), 531);
  });
}

TEST(KmtvxeCertInfo, ExtensionsTextAndLookupByName) {
  inFreshProcess([] {
    Started t;
    TempDir d("certs");
    // The order of this list matters: the text follows it, and the lookup of "Key Usage" below
    // finds the extended usage only because that extension comes first.
    TestCert c =
        makeCert(d, "ext", "/CN=Ext",
                 {"extendedKeyUsage=clientAuth,emailProtection", "keyUsage=critical,digitalSignature",
                  "basicConstraints=CA:FALSE", "1.2.3.4.5=DER:0500"});
    std::string text;
    ASSERT_EQ(t.extensions(c.pem, 1, text), 0);
    std::string fp =
        lower(withoutColons(afterPrefix(opensslX509(c.pemPath, {"-fingerprint", "-sha1"}), "Fingerprint=")));
    // The unknown extension gives no item; criticality is not shown.
    EXPECT_EQ(text,
              "X509v3 Extended Key Usage::TLS Web Client Authentication, E-mail Protection;;"
              "X509v3 Key Usage::Digital Signature;;X509v3 Basic Constraints::CA:FALSE;;Thumbprint::" +
                  fp + ";;");
    // The usages read as openssl prints them.
    std::string v;
    for (const char* ext : {"keyUsage", "extendedKeyUsage"}) {
      // openssl prints a heading line and then the indented value. The next lines drop the
      // heading, the leading blanks and whatever follows the line end, leaving only the value.
      std::string printed = opensslX509(c.pemPath, {"-ext", ext});
      std::string value = printed.substr(printed.find('\n') + 1);
      value = value.substr(value.find_first_not_of(' '));
      value = value.substr(0, value.find('\n'));
      // The value itself serves as the search text, since a match may lie anywhere in an item. The
      // whole item comes back, so its name up to "::" is cut off before comparing.
      EXPECT_EQ(t.extByName(text, value, v), 0) << value;
      EXPECT_EQ(v.substr(v.find("::") + 2), value);
    }
    EXPECT_EQ(t.extByName(text, "Thumbprint", v), 0);
    EXPECT_EQ(v, "Thumbprint::" + fp);
    // Containment, first item wins: "Key Usage" is inside "Extended Key Usage".
    EXPECT_EQ(t.extByName(text, "Key Usage", v), 0);
    EXPECT_EQ(v.rfind("X509v3 Extended Key Usage::", 0), 0u);
    // A match in the value also returns the full item, name included, but without the closing
    // ";;".
    EXPECT_EQ(t.extByName(text, "CA:FALSE", v), 0);
    EXPECT_EQ(v, "X509v3 Basic Constraints::CA:FALSE");
    // A text without ";;" counts as one single item and is returned whole.
    EXPECT_EQ(t.extByName("no separators", "separ", v), 0);
    EXPECT_EQ(v, "no separators");
    // Three failures are kept apart: 647 for a name found in no item, 645 for an empty text and
    // 646 for an empty name.
    EXPECT_EQ(t.extByName(text, "nowhere", v), 647);
    EXPECT_EQ(t.extByName("", "x", v), 645);
    EXPECT_EQ(t.extByName(text, "", v), 646);

    TestCert v1 = makeCert(d, "v1", "/CN=V1", {}, 1024);
    // The status for missing extensions is the same 658 as in the information text, but here the
    // buffer stays empty: not even the thumbprint item is written.
    EXPECT_EQ(t.extensions(v1.derPath, 0, text), 658);
    EXPECT_EQ(text, "");
    EXPECT_EQ(t.extensions("", 1, text), 1006);
  });
}

TEST(KmtvxeCertInfo, UsageProfiles) {
  inFreshProcess([] {
    Started t;
    TempDir d("certs");
    // Each certificate is made to meet or miss particular rules in the table below. Changing a
    // usage or the CA flag here can change which requirement fails first and so the expected code.
    TestCert sign = makeCert(d, "sign", "/CN=Signer",
                             {"keyUsage=critical,digitalSignature", "basicConstraints=CA:FALSE"});
    TestCert enc = makeCert(d, "enc", "/CN=Enc", {"keyUsage=keyEncipherment", "basicConstraints=CA:FALSE"});
    TestCert noKu = makeCert(d, "noku", "/CN=NoKu", {"basicConstraints=CA:FALSE"});
    TestCert ca = makeCert(
        d, "ca", "/CN=CA",
        {"keyUsage=critical,digitalSignature,keyCertSign,cRLSign", "basicConstraints=critical,CA:TRUE"});
    TestCert eeCertSign =
        makeCert(d, "eecs", "/CN=EE", {"keyUsage=digitalSignature,keyCertSign", "basicConstraints=CA:FALSE"});
    TestCert code = makeCert(d, "code", "/CN=Code",
                             {"keyUsage=digitalSignature,keyEncipherment", "extendedKeyUsage=codeSigning"});
    TestCert logon = makeCert(d, "logon", "/CN=Logon",
                              {"keyUsage=digitalSignature", "basicConstraints=CA:FALSE",
                               "extendedKeyUsage=critical,1.3.6.1.4.1.311.20.2.2,clientAuth"});

    // Builds the key usage half of a profile with its ten items in their fixed order. The
    // parameters set the critical flag C and the usages the cases vary; the rest stay F. The
    // closing ";" lets an extended list be appended directly.
    auto ku = [](const std::string& c, const std::string& ds, const std::string& kcs = "F",
                 const std::string& crl = "F", const std::string& ke = "F") {
      return "KeyUsage::C=" + c + ",DIGITAL_SIGNATURE=" + ds + ",NON_REPUDIATION=F,KEY_ENCIPHERMENT=" + ke +
             ",DATA_ENCIPHERMENT=F,KEY_AGREEMENT=F,KEY_CERT_SIGN=" + kcs + ",CRL_SIGN=" + crl +
             ",ENCIPHER_ONLY=F,DECIPHER_ONLY=F;";
    };
    // The extended list in full with nothing asked, so that a case using it is decided by the key
    // usage half or by the certificate's own rules.
    const std::string noEku =
        "ExtendedKeyUsage::C=F,SERVER_AUTH=F,CLIENT_AUTH=F,CODE_SIGN=F,EMAIL_PROTECTION=F,TIME_STAMPING=F,"
        "OCSP_SIGN=F,SMART_CARD_LOGIN=F";
    // The certificate lists smart-card logon before client authentication, the profile the other
    // way round; the match must not depend on that order.
    const std::string logonEku =
        "ExtendedKeyUsage::C=T,SERVER_AUTH=F,CLIENT_AUTH=T,CODE_SIGN=F,EMAIL_PROTECTION=F,TIME_STAMPING=F,"
        "OCSP_SIGN=F,SMART_CARD_LOGIN=T";
    const std::string codeEku =
        "ExtendedKeyUsage::C=F,SERVER_AUTH=F,CLIENT_AUTH=F,CODE_SIGN=T,EMAIL_PROTECTION=F,TIME_STAMPING=F,"
        "OCSP_SIGN=F,SMART_CARD_LOGIN=F";

    // The certificate is held by reference, so the certificates above have to outlive the table.
    // Only the first failing requirement is reported: a CA asked for signing alone gives 617, with
    // KEY_CERT_SIGN added it gives 618, and with CRL_SIGN as well it gives 0.
    struct Case {
      const char* what;
      const TestCert& cert;
      std::string profile;
      int expected;
    } cases[] = {
        {"signing certificate asked for signing", sign, ku("F", "T") + noEku, 0},
        {"encipherment certificate asked for signing", enc, ku("F", "T") + noEku, 579},
        {"critical asked, extension critical", sign, ku("T", "T") + noEku, 0},
        {"critical asked, extension not critical", enc, ku("T", "F") + noEku, 577},
        {"critical asked, no key usage", noKu, ku("T", "F") + noEku, 576},
        {"signing asked, no key usage", noKu, ku("F", "T") + noEku, 576},
        {"CA without KEY_CERT_SIGN asked", ca, ku("F", "T") + noEku, 617},
        {"CA without CRL_SIGN asked", ca, ku("F", "T", "T") + noEku, 618},
        {"CA with both asked", ca, ku("F", "T", "T", "T") + noEku, 0},
        {"end entity able to sign certificates", eeCertSign, ku("F", "T") + noEku, 615},
        {"end entity asked for KEY_CERT_SIGN", sign, ku("F", "T", "T") + noEku, 615},
        {"lower-case item", sign, "KeyUsage::C=F,digital_signature=T" + std::string(";") + noEku, 580},
        {"name in the wrong position", sign, "KeyUsage::C=F,NON_REPUDIATION=T;" + noEku, 580},
        {"short key-usage list", sign, "KeyUsage::C=F,DIGITAL_SIGNATURE=T;" + noEku, 582},
        {"extended usage critical but absent", sign,
         ku("F", "T") + "ExtendedKeyUsage::C=T,SERVER_AUTH=F,CLIENT_AUTH=F,CODE_SIGN=F,EMAIL_PROTECTION=F,"
                        "TIME_STAMPING=F,OCSP_SIGN=F,SMART_CARD_LOGIN=F",
         598},
        {"smart-card logon anywhere in the list", logon, ku("F", "T") + logonEku, 0},
        {"smart-card logon missing", code,
         ku("F", "T") + "ExtendedKeyUsage::C=F,SERVER_AUTH=F,CLIENT_AUTH=F,"
                        "CODE_SIGN=F,EMAIL_PROTECTION=F,TIME_STAMPING=F,"
                        "OCSP_SIGN=F,SMART_CARD_LOGIN=T",
         612},
        {"client auth asked of a code-signing certificate", code,
         ku("F", "T") + "ExtendedKeyUsage::C=F,SERVER_AUTH=F,CLIENT_AUTH=T,CODE_SIGN=F,EMAIL_PROTECTION=F,"
                        "TIME_STAMPING=F,OCSP_SIGN=F,SMART_CARD_LOGIN=F",
         602},
        {"code signing with encipherment", code, ku("F", "T", "F", "F", "T") + codeEku, 614},
        {"client auth asked, no extended usage", sign,
         ku("F", "T") + "ExtendedKeyUsage::C=F,SERVER_AUTH=F,CLIENT_AUTH=T,CODE_SIGN=F,EMAIL_PROTECTION=F,"
                        "TIME_STAMPING=F,OCSP_SIGN=F,SMART_CARD_LOGIN=F",
         597},
        {"key usage alone", enc, "KeyUsage::", 0},
        {"extended list first", enc, noEku, 0},
    };
    // Item names are matched exactly and by position: a small-letter name or one in the wrong
    // place gives 580, and a list that stops after two of its ten items gives 582. A bare
    // "KeyUsage::" or an extended list alone asks nothing of the key usage and passes.
    for (const Case& c : cases) EXPECT_EQ(t.usage(c.cert.b64, c.profile.c_str()), c.expected) << c.what;
    // An empty profile and a null one are treated alike, as missing, unlike the bare "KeyUsage::"
    // that passes in the table.
    EXPECT_EQ(t.usage(sign.b64, ""), 642);
    EXPECT_EQ(t.usage(sign.b64, nullptr), 642);
    EXPECT_EQ(t.usage("QUJD", ""), 1006);  // the certificate is looked at before the profile
  });
}

TEST(KmtvxeCertInfo, NormalizeAndNotStarted) {
  inFreshProcess([] {
    // Started is not used here, because its constructor would call initVXE and these calls have to
    // run before that.
    TempDir d("kmtvxe-certinfo");
    Host h(d.path());
    auto norm = h.fn<normalize_fn>("normalize");
    std::string out(32, '\0');
    int st = kUnset;
    norm("a\r\nb\tc\x7f", &out[0], &st);  // works before initVXE
    // Carriage return, line feed, tab and 0x7f are dropped without a replacement, so the three
    // letters close up to "abc".
    EXPECT_EQ(st, 0);
    EXPECT_EQ(std::string(out.c_str()), "abc");
    // Clearing the buffer keeps the previous result from being read as this one. The bytes of the
    // accented letters lie above 0x7f and must pass unchanged, or UTF-8 text would be damaged.
    out.assign(32, '\0');
    norm("\xc3\xa9t\xc3\xa9", &out[0], &st);
    EXPECT_EQ(std::string(out.c_str()), "\xc3\xa9t\xc3\xa9");
    norm(nullptr, &out[0], &st);
    EXPECT_EQ(st, 518);

    char buf[256] = "";
    // "x" is no certificate, so 511 instead of 1006 shows that the start check comes before the
    // certificate is read.
    h.fn<getCN_fn>("getCN")("x", buf, &st);
    EXPECT_EQ(st, 511);
    h.fn<checkCertUsage_fn>("checkCertUsage")("x", "KeyUsage::", &st);
    EXPECT_EQ(st, 511);
  });
}

TEST(KmtvxeCertInfo, MissingOutputBuffersAreRefused) {
  inFreshProcess([] {
    Started t;
    TempDir d("certs");
    // The certificate is valid and has a subject key identifier, so the null buffer is the only
    // thing wrong in each call below.
    TestCert c = makeCert(d, "c", "/CN=Out", {"subjectKeyIdentifier=hash", "basicConstraints=CA:FALSE"});
    std::string k(8196, '\0'), id(1024, '\0'), text;
    int st = kUnset;
    t.host.fn<getCN_fn>("getCN")(c.pem.c_str(), nullptr, &st);
    EXPECT_EQ(st, 535);
    // The status is reset between the calls because several expect the same 535; a call that wrote
    // nothing would otherwise pass on the previous value.
    st = kUnset;
    // Only the subject buffer is null; one missing output is enough to refuse the call even though
    // the other two are usable.
    t.host.fn<getCertData_fn>("getCertData")(c.pem.c_str(), 1, nullptr, &k[0], &id[0], &st);
    EXPECT_EQ(st, 535);
    st = kUnset;
    t.host.fn<getInfoCertificate_fn>("getInfoCertificate")(c.pem.c_str(), 1, nullptr, &st);
    EXPECT_EQ(st, 535);
    st = kUnset;
    t.host.fn<getCertExtension_fn>("getCertExtension")(1, c.pem.c_str(), nullptr, &st);
    // getCertExtension has its own code for a null buffer, 548, where the other calls give 535.
    EXPECT_EQ(st, 548);
    // The lookup needs a real text holding a thumbprint item; with an empty text it would stop at
    // 645, and the null buffer would go untested.
    ASSERT_EQ(t.extensions(c.pem, 1, text), 0);
    st = kUnset;
    t.host.fn<getExtByName_fn>("getExtByName")(text.c_str(), "Thumbprint", nullptr, &st);
    EXPECT_EQ(st, 535);
  });
}
