// The host-side arithmetic: the named-curve table against OpenSSL's curves, ECDSA verification of
// OpenSSL's signatures on every curve, EC point parsing, and RSA key completion checked by openssl.
#define OPENSSL_API_COMPAT 0x10101000L

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ec_curves.h"
#include "rsa_completion.h"

using namespace tovelin;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// OpenSSL's group for the DER object identifier of a row.
EC_GROUP* opensslGroup(const NamedCurve& c) {
  const Bytes der = fromHex(c.oidHex);
  // d2i_ASN1_OBJECT moves the pointer it is given, so it gets a cursor and not the buffer's own
  // start.
  const unsigned char* p = der.data();
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
  // Returns null when the identifier does not parse or OpenSSL has no such curve. Otherwise the
  // caller owns the group and must free it.
  EC_GROUP* g = obj ? EC_GROUP_new_by_curve_name(OBJ_obj2nid(obj)) : nullptr;
  ASN1_OBJECT_free(obj);
  return g;
}

// Shortest big-endian form, the same shape that bnBytes gives, so numbers of the two libraries
// compare as byte vectors. The sign is not written, so a negative value must be reduced first.
Bytes mpiBytes(const Mpi& v) {
  Bytes out(mbedtls_mpi_size(v.get()));
  mbedtls_mpi_write_binary(v.get(), out.data(), out.size());
  return out;
}

Bytes bnBytes(const BIGNUM* b) {
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  return out;
}

// Carries a number from OpenSSL to mbedTLS through its bytes. It returns void because ASSERT_EQ
// needs that, and a failure leaves this helper without ending the test.
void setMpi(Mpi& v, const BIGNUM* b) {
  const Bytes bytes = bnBytes(b);
  ASSERT_EQ(mbedtls_mpi_read_binary(v.get(), bytes.data(), bytes.size()), 0);
}

}  // namespace

TEST(NamedCurves, TableEqualsOpenSslsExplicitParameters) {
  for (const NamedCurve& c : namedCurveTable) {
    SCOPED_TRACE(c.name);
    EC_GROUP* g = opensslGroup(c);
    ASSERT_NE(g, nullptr);
    BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
    ASSERT_EQ(EC_GROUP_get_curve(g, p, a, b, nullptr), 1);
    ASSERT_EQ(EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, nullptr), 1);
    const Bytes oid = fromHex(c.oidHex);
    EcGroup group;
    int fieldBits = 0;
    // The row is loaded by its identifier and not by its index, so the lookup and the parsing of
    // the numbers are tested together.
    ASSERT_EQ(loadNamedCurve(oid.data(), oid.size(), group, &fieldBits), 0);
    EXPECT_EQ(fieldBits, c.fieldBits);
    // A is kept as -3 in the NIST rows: compare modulo P.
    Mpi aModP;
    // The remainder is never negative, so -3 becomes P - 3, the form OpenSSL reports. With P = 23
    // it would be 20.
    ASSERT_EQ(mbedtls_mpi_mod_mpi(aModP.get(), group.a.get(), group.p.get()), 0);
    EXPECT_EQ(mpiBytes(group.p), bnBytes(p));
    EXPECT_EQ(mpiBytes(aModP), bnBytes(a));
    EXPECT_EQ(mpiBytes(group.b), bnBytes(b));
    // The order and the generator belong to g, so they are not freed and must not be used after
    // EC_GROUP_free.
    EXPECT_EQ(mpiBytes(group.n), bnBytes(EC_GROUP_get0_order(g)));
    EXPECT_EQ(mpiBytes(group.g.x), bnBytes(x));
    EXPECT_EQ(mpiBytes(group.g.y), bnBytes(y));
    // The text itself matters as well as its value, because A is sent to the token as this text.
    if (std::string(c.name).rfind("NIST", 0) == 0) {
      EXPECT_STREQ(c.a, "-03");
    }
    for (BIGNUM* v : {p, a, b, x, y}) BN_free(v);
    EC_GROUP_free(g);
  }
}

TEST(NamedCurves, LookupOrderBitsAndTruncation) {
  struct Case {
    const char* oid;
    int bits;
  };
  // The expected figures are the bits of the order, which can differ from those of the field: the
  // third curve has a 224-bit field and an order of 225 bits.
  for (const Case& c : {Case{"06082A8648CE3D030107", 256}, Case{"06052B81040023", 521},
                        Case{"06052B81040020", 225}, Case{"06082A8648CE3D030104", 239}}) {
    const Bytes oid = fromHex(c.oid);
    int bits = 0;
    ASSERT_EQ(findCurveOrderBits(oid.data(), oid.size(), &bits), 0) << c.oid;
    EXPECT_EQ(bits, c.bits) << c.oid;
  }
  // Row 2 comes before its twin, row 27; the text form of the identifier matches too.
  const Bytes p256 = fromHex("06082A8648CE3D030107");
  EXPECT_STREQ(findNamedCurve(p256.data(), p256.size())->name, "NIST P-256");
  const std::string text = "06052B81040022";
  // The 14 characters are passed with their count and without the closing zero, so the lookup has
  // to tell text from DER by content and length.
  EXPECT_STREQ(findNamedCurve(reinterpret_cast<const uint8_t*>(text.data()), text.size())->name,
               "NIST P-384");
  const Bytes unknown = fromHex("06052B81040099");
  int bits = 0;
  EXPECT_EQ(findCurveOrderBits(unknown.data(), unknown.size(), &bits), 1);
  // A null identifier of length 0 gives the same answer as an unknown one.
  EXPECT_EQ(findCurveOrderBits(nullptr, 0, &bits), 1);

  Bytes hash(64, 0xAB), out(64);
  size_t n = 0;
  // 384 bits are exactly 48 bytes. Below, 239 bits are 29.875 bytes and round up to 30, so a
  // 32-byte hash loses two. An empty hash is refused with 1.
  ASSERT_EQ(truncateHashToOrder(out.data(), &n, hash.data(), hash.size(), 384), 0);
  EXPECT_EQ(n, 48u);
  ASSERT_EQ(truncateHashToOrder(out.data(), &n, hash.data(), 32, 239), 0);
  EXPECT_EQ(n, 30u);
  EXPECT_EQ(truncateHashToOrder(out.data(), &n, hash.data(), 0, 239), 1);
}

TEST(NamedCurves, EcPointParsingChecksEveryLength) {
  Bytes x(32, 0x11), y(32, 0x22);
  // 0x41 is 65: the mark 04 for an uncompressed point and two coordinates of 32 bytes.
  Bytes shortForm{0x04, 0x41, 0x04};
  shortForm.insert(shortForm.end(), x.begin(), x.end());
  shortForm.insert(shortForm.end(), y.begin(), y.end());
  Mpi px, py;
  ASSERT_EQ(readEcPoint(px, py, shortForm.data(), shortForm.size()), 0);
  // The comparison with the full 32 bytes holds because 0x11 and 0x22 are not zero; mpiBytes would
  // drop leading zeros.
  EXPECT_EQ(mpiBytes(px), x);
  EXPECT_EQ(mpiBytes(py), y);

  // 0x85 is 133 = 1 + 2 * 66, the size for a 521-bit curve. It is above 127 and so needs the
  // prefix 81.
  Bytes longForm{0x04, 0x81, 0x85, 0x04};
  longForm.insert(longForm.end(), 66, 0x33);
  longForm.insert(longForm.end(), 66, 0x44);
  ASSERT_EQ(readEcPoint(px, py, longForm.data(), longForm.size()), 0);
  EXPECT_EQ(mpiBytes(px).size(), 66u);

  Bytes compressed = shortForm;
  // 0x02 marks a compressed point, which carries x without y. The length is left as it was, so the
  // mark alone is at fault.
  compressed[2] = 0x02;
  // One byte less than the length 0x41 announces; the next case has one byte more.
  Bytes truncated(shortForm.begin(), shortForm.end() - 1);
  Bytes overlong = shortForm;
  overlong.push_back(0);
  // The two-byte length does say 65 and the point behind it is good, but this length form is not
  // accepted.
  Bytes twoByteLength{0x04, 0x82, 0x00, 0x41};
  twoByteLength.insert(twoByteLength.end(), shortForm.begin() + 2, shortForm.end());
  // The length 2 fits, but after the mark a single byte remains, which cannot be split into two
  // equal coordinates.
  Bytes evenContent{0x04, 0x02, 0x04, 0x01};
  for (const Bytes* bad : {&compressed, &truncated, &overlong, &twoByteLength, &evenContent})
    EXPECT_EQ(readEcPoint(px, py, bad->data(), bad->size()), 2);
}

// Every curve of the table verifies OpenSSL's signatures and refuses changed ones.
TEST(NamedCurves, VerifiesOpenSslSignaturesOnEveryCurve) {
  for (const NamedCurve& c : namedCurveTable) {
    SCOPED_TRACE(c.name);
    EC_GROUP* g = opensslGroup(c);
    ASSERT_NE(g, nullptr);
    EC_KEY* key = EC_KEY_new();
    // EC_KEY_set_group copies the group, which is why both g and key are freed at the end.
    EC_KEY_set_group(key, g);
    ASSERT_EQ(EC_KEY_generate_key(key), 1);
    const Bytes oid = fromHex(c.oidHex);
    EcGroup group;
    ASSERT_EQ(loadNamedCurve(oid.data(), oid.size(), group, nullptr), 0);
    // A hash no longer than the order in whole bits, where both truncation rules agree.
    const size_t hashLength = mbedtls_mpi_bitlen(group.n.get()) / 8;
    Bytes hash(hashLength);
    for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xA5 ^ i);
    ECDSA_SIG* sig = ECDSA_do_sign(hash.data(), static_cast<int>(hash.size()), key);
    ASSERT_NE(sig, nullptr);
    Mpi r, s, e;
    setMpi(r, ECDSA_SIG_get0_r(sig));
    setMpi(s, ECDSA_SIG_get0_s(sig));
    ASSERT_EQ(mbedtls_mpi_read_binary(e.get(), hash.data(), hash.size()), 0);
    AffinePoint q;
    BIGNUM *qx = BN_new(), *qy = BN_new();
    EC_POINT_get_affine_coordinates(g, EC_KEY_get0_public_key(key), qx, qy, nullptr);
    setMpi(q.x, qx);
    setMpi(q.y, qy);
    // setMpi fills in the coordinates alone, so the point has to be marked as finite separately.
    q.infinity = false;
    EXPECT_EQ(verifyEcdsa(r, s, group, q, e), 0);
    Mpi e2;
    // A neighbouring hash value with an unchanged signature must give a mismatch, which shows that
    // the hash takes part in the check.
    mbedtls_mpi_add_int(e2.get(), e.get(), 1);
    EXPECT_EQ(verifyEcdsa(r, s, group, q, e2), kEcSignatureMismatch);
    Mpi zero;
    mbedtls_mpi_lset(zero.get(), 0);
    // ECDSA needs s from 1 to the order less one, and zero has no inverse. The test asks for a
    // refusal without fixing its code.
    EXPECT_NE(verifyEcdsa(r, zero, group, q, e), 0);
    // A public point off the curve is refused.
    AffinePoint off = q;
    // For a given x the curve has just y and -y, so y + 1 misses it apart from a negligible
    // chance. The result must name the key and not the signature.
    mbedtls_mpi_add_int(off.y.get(), off.y.get(), 1);
    EXPECT_EQ(verifyEcdsa(r, s, group, off, e), kEcKeyNotOnCurve);
    BN_free(qx);
    BN_free(qy);
    ECDSA_SIG_free(sig);
    EC_KEY_free(key);
    EC_GROUP_free(g);
  }
}

TEST(RsaCompletion, FindsThePrimesOfAKeyReducedToNED) {
  RSA* full = RSA_new();
  BIGNUM* e = BN_new();
  BN_set_word(e, 65537);
  ASSERT_EQ(RSA_generate_key_ex(full, 2048, e, nullptr), 1);
  // These pointers belong to full and are read again further down, so full is freed last with the
  // others.
  const BIGNUM *n, *ee, *d, *p, *q;
  RSA_get0_key(full, &n, &ee, &d);
  RSA_get0_factors(full, &p, &q);

  RSA* reduced = RSA_new();
  // RSA_set0_key takes ownership of what it gets. Without the copies, full and reduced would free
  // the same numbers.
  RSA_set0_key(reduced, BN_dup(n), BN_dup(ee), BN_dup(d));
  ASSERT_EQ(completeRsaPrivateKey(reduced), kRsaComplete);
  const BIGNUM *rp, *rq, *dmp1, *dmq1, *iqmp;
  RSA_get0_factors(reduced, &rp, &rq);
  RSA_get0_crt_params(reduced, &dmp1, &dmq1, &iqmp);
  ASSERT_TRUE(rp && rq && dmp1 && dmq1 && iqmp);
  // The larger prime has to come first. OpenSSL's own pair may stand in either order, so the next
  // check picks its larger one.
  EXPECT_GT(BN_cmp(rp, rq), 0);
  EXPECT_EQ(BN_cmp(rp, BN_cmp(p, q) > 0 ? p : q), 0);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* check = BN_new();
  // The coefficient is the inverse of q modulo p, so iqmp * q mod p must be 1. Swapped primes
  // would break this.
  BN_mod_mul(check, iqmp, rq, rp, ctx);
  EXPECT_TRUE(BN_is_one(check));

  // openssl's own check of the completed key.
  char dir[] = "/tmp/rsacompleteXXXXXX";
  // mkdtemp writes the final name over the X characters, so dir has to be a writable array.
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string pem = std::string(dir) + "/key.pem";
  FILE* f = fopen(pem.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_RSAPrivateKey(f, reduced, nullptr, nullptr, 0, nullptr, nullptr);
  // Closing flushes the key to disk; the openssl process started below would otherwise find an
  // incomplete file.
  fclose(f);
  // popen reads standard output alone, so error output is joined to it and shows up in the failure
  // message.
  const std::string cmd = "openssl rsa -check -noout -in " + pem + " 2>&1";
  FILE* out = popen(cmd.c_str(), "r");
  std::string text;
  char buf[256];
  while (fgets(buf, sizeof buf, out)) text += buf;
  EXPECT_EQ(pclose(out), 0) << text;
  EXPECT_NE(text.find("RSA key ok"), std::string::npos) << text;
  // rmdir removes an empty directory only, so the file goes first.
  unlink(pem.c_str());
  rmdir(dir);

  // A d of another key: the exponents do not belong together.
  RSA* other = RSA_new();
  ASSERT_EQ(RSA_generate_key_ex(other, 1024, e, nullptr), 1);
  const BIGNUM *on, *oe, *od;
  RSA_get0_key(other, &on, &oe, &od);
  RSA* mixed = RSA_new();
  // This d comes from a 1024-bit key with other primes, so e * d does not reduce to 1 for this n.
  RSA_set0_key(mixed, BN_dup(n), BN_dup(ee), BN_dup(od));
  EXPECT_EQ(completeRsaPrivateKey(mixed), kRsaExponentsMismatch);

  // A complete key is not checked at all, even with a wrong d.
  RSA* whole = RSAPrivateKey_dup(other);
  const BIGNUM* wd;
  RSA_get0_key(whole, nullptr, nullptr, &wd);
  // wd points into whole, so the cast changes its d in place. whole is a deep copy, and other
  // keeps its own d.
  BN_add_word(const_cast<BIGNUM*>(wd), 2);
  // The primes and CRT values are already there, so the key counts as complete without a look at
  // d.
  EXPECT_EQ(completeRsaPrivateKey(whole), kRsaComplete);

  for (RSA* k : {full, reduced, other, mixed, whole}) RSA_free(k);
  BN_free(e);
  BN_free(check);
  BN_CTX_free(ctx);
}
