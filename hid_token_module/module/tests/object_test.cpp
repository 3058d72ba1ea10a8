// Objects made from templates: class defaults, the per-class template checks, attribute reads and
// the rules of attribute changes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "object.h"

using namespace hidp11;

namespace {

// Builds templates in memory and checks what the object layer makes of them, with no token or
// session involved. The chained setters fill an attribute manager, which goes to make_object for a
// finished object with defaults, or straight to a verifier or change check, which only returns a
// result code. The setters return a reference to the same builder, so a temporary chain must be
// used or copied within its own expression. Tests that start from host-style CK_ATTRIBUTE arrays
// go through from_template first, which brings numbers to the stored width.
struct tmpl {
  pkcs11_attribute_mgr m;
  tmpl& b(CK_ATTRIBUTE_TYPE t, bool v) { return m.set_bool(t, v), *this; }
  tmpl& u(CK_ATTRIBUTE_TYPE t, uint32_t v) { return m.set_ulong(t, v), *this; }
  tmpl& s(CK_ATTRIBUTE_TYPE t, const std::string& v) { return m.set(t, v.data(), v.size()), *this; }
};

// An omitted template means that the object consists of class defaults alone. The result is null
// when the class has no verifier, so a test of an unusual class checks it before use.
object_ptr made(CK_ULONG cls, const tmpl& t = {}) { return make_object(cls, t.m, 0); }

}  // namespace

TEST(Objects, DefaultsFollowTheTemplateAndKeepItsValues) {
  auto data = made(CKO_DATA, tmpl().s(CKA_LABEL, std::string(200, 'x')));
  ASSERT_TRUE(data);
  // The class has to stay the first attribute, because the object's file form begins with it.
  EXPECT_EQ(data->attributes().all()[0].type, CKA_CLASS);
  EXPECT_EQ(data->attributes().get(CKA_LABEL)->value.size(), 200u);
  EXPECT_TRUE(data->is_private());  // data defaults to private
  // Two kinds of empty default differ here: the application is a lone terminating zero, one byte
  // long, while the object id has no bytes at all.
  EXPECT_EQ(data->attributes().get(CKA_APPLICATION)->value, bytes{0});
  EXPECT_TRUE(data->attributes().get(CKA_OBJECT_ID)->value.empty());

  auto cert = made(CKO_CERTIFICATE);
  EXPECT_FALSE(cert->is_private());
  const pkcs11_attribute* label = cert->attributes().get(CKA_LABEL);
  // The default label keeps its terminating zero: 20 characters and the zero make 21 bytes. The
  // explicit length is needed, since a plain literal would stop before the zero and compare
  // unequal.
  EXPECT_EQ(std::string(label->value.begin(), label->value.end()), std::string("A certificate object", 21));

  auto secret = made(CKO_SECRET_KEY);
  uint32_t mech = 0;
  EXPECT_TRUE(secret->attributes().ulong_of(CKA_KEY_GEN_MECHANISM, mech));
  // All ones is CK_UNAVAILABLE_INFORMATION cut to the four bytes in which numbers are stored.
  EXPECT_EQ(mech, 0xFFFFFFFFu);
  EXPECT_EQ(secret->attributes().get(CKA_START_DATE)->value, bytes(8, 0));

  EXPECT_FALSE(made(7));  // no verifier, no object
  EXPECT_FALSE(made(ZEFR_CKO_MSCONTAINER));
}

TEST(Objects, NumbersAreFourBytesAndTheLastRepeatWins) {
  CK_ULONG cls = CKO_DATA, one = 1, two = 2;
  CK_BBOOL yes = CK_TRUE;
  // The second CKA_VALUE_LEN gives a length of 2, so just the low two bytes of the number are
  // offered, and they must still read as 2. It replaces the first one instead of being added,
  // which leaves three attributes from four entries.
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                      {CKA_VALUE_LEN, &one, sizeof one},
                      {CKA_VALUE_LEN, &two, 2},
                      {CKA_TOKEN, &yes, 1}};
  pkcs11_attribute_mgr m = from_template(t, 4);
  EXPECT_EQ(m.get(CKA_CLASS)->value.size(), 4u);
  uint32_t v = 0;
  EXPECT_TRUE(m.ulong_of(CKA_VALUE_LEN, v));
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(m.all().size(), 3u);
  EXPECT_EQ(template_class(t, 4), CKO_DATA);
  // Starting one entry later skips CKA_CLASS, and a template without a class reports all ones,
  // which cannot be mistaken for CKO_DATA, whose value is 0.
  EXPECT_EQ(template_class(t + 1, 3), static_cast<CK_ULONG>(-1));
}

// Each row: class, which check, template, expected result.
TEST(Objects, VerifierTable) {
  enum which { CREATE, GENERATE, UNWRAP };
  struct row {
    CK_ULONG cls;
    which check;
    tmpl t;
    CK_RV rv;
  };
  const std::string n = "\x01\x02";
  // CKR_TEMPLATE_INCOMPLETE marks a missing attribute that the check needs,
  // CKR_TEMPLATE_INCONSISTENT one that it does not accept. For CKA_LOCAL the presence alone
  // counts, as even false is refused on creation, whereas CKA_TRUSTED is judged by its value: true
  // fails and false passes.
  std::vector<row> rows = {
      {CKO_DATA, CREATE, tmpl(), CKR_OK},
      {CKO_DATA, CREATE, tmpl().b(CKA_LOCAL, false), CKR_TEMPLATE_INCONSISTENT},
      {CKO_CERTIFICATE, CREATE, tmpl().u(CKA_CERTIFICATE_TYPE, 0).s(CKA_VALUE, n), CKR_TEMPLATE_INCOMPLETE},
      {CKO_CERTIFICATE, CREATE, tmpl().u(CKA_CERTIFICATE_TYPE, 0).s(CKA_VALUE, n).s(CKA_SUBJECT, n), CKR_OK},
      {CKO_PUBLIC_KEY, CREATE, tmpl().s(CKA_MODULUS, n), CKR_TEMPLATE_INCOMPLETE},
      {CKO_PUBLIC_KEY, CREATE, tmpl().s(CKA_MODULUS, n).s(CKA_PUBLIC_EXPONENT, n), CKR_OK},
      {CKO_PUBLIC_KEY, CREATE, tmpl().s(CKA_MODULUS, n).s(CKA_PUBLIC_EXPONENT, n).u(CKA_MODULUS_BITS, 16),
       CKR_TEMPLATE_INCONSISTENT},
      {CKO_PUBLIC_KEY, CREATE, tmpl().s(CKA_MODULUS, n).s(CKA_PUBLIC_EXPONENT, n).b(CKA_TRUSTED, true),
       CKR_TEMPLATE_INCONSISTENT},
      {CKO_PUBLIC_KEY, CREATE, tmpl().s(CKA_MODULUS, n).s(CKA_PUBLIC_EXPONENT, n).b(CKA_TRUSTED, false),
       CKR_OK},
      {CKO_PUBLIC_KEY, GENERATE, tmpl(), CKR_TEMPLATE_INCOMPLETE},
      {CKO_PUBLIC_KEY, GENERATE, tmpl().u(CKA_MODULUS_BITS, 1024), CKR_OK},
      {CKO_PUBLIC_KEY, UNWRAP, tmpl().u(CKA_KEY_TYPE, 0).b(CKA_LOCAL, true), CKR_TEMPLATE_INCONSISTENT},
      {CKO_PRIVATE_KEY, CREATE, tmpl().s(CKA_MODULUS, n), CKR_TEMPLATE_INCOMPLETE},
      {CKO_PRIVATE_KEY, CREATE, tmpl().s(CKA_MODULUS, n).s(CKA_PRIVATE_EXPONENT, n).b(CKA_LOCAL, 0),
       CKR_TEMPLATE_INCONSISTENT},
      {CKO_PRIVATE_KEY, GENERATE, tmpl().s(CKA_COEFFICIENT, n), CKR_TEMPLATE_INCONSISTENT},
      {CKO_PRIVATE_KEY, GENERATE, tmpl().b(CKA_SIGN, true), CKR_OK},
      {CKO_PRIVATE_KEY, UNWRAP, tmpl(), CKR_TEMPLATE_INCOMPLETE},
      {CKO_PRIVATE_KEY, UNWRAP, tmpl().u(CKA_KEY_TYPE, 0).u(CKA_KEY_GEN_MECHANISM, 0),
       CKR_TEMPLATE_INCONSISTENT},
      {CKO_SECRET_KEY, CREATE, tmpl().s(CKA_VALUE, n), CKR_TEMPLATE_INCOMPLETE},
      {CKO_SECRET_KEY, CREATE, tmpl().u(CKA_KEY_TYPE, CKK_AES).s(CKA_VALUE, n).u(CKA_VALUE_LEN, 2),
       CKR_TEMPLATE_INCONSISTENT},
      {CKO_SECRET_KEY, GENERATE, tmpl().s(CKA_VALUE, n), CKR_TEMPLATE_INCONSISTENT},
      {CKO_SECRET_KEY, UNWRAP, tmpl().u(CKA_KEY_TYPE, CKK_AES), CKR_OK},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    auto v = make_verifier(rows[i].cls);
    // A row must name a class that has a verifier, because the pointer is used directly. The row
    // number in a failure message counts from zero.
    CK_RV rv = rows[i].check == CREATE     ? v->check_create(rows[i].t.m)
               : rows[i].check == GENERATE ? v->check_generate(rows[i].t.m)
                                           : v->check_unwrap(rows[i].t.m);
    EXPECT_EQ(rv, rows[i].rv) << "row " << i;
  }
}

TEST(Objects, CopyChecksCompareWithTheSource) {
  auto key = made(CKO_SECRET_KEY, tmpl().b(CKA_SENSITIVE, true).b(CKA_EXTRACTABLE, false));
  auto v = make_verifier(CKO_SECRET_KEY);
  // Protection can only be tightened by a copy: a sensitive key may not become readable, nor an
  // unextractable one extractable. CKA_LOCAL may be given if it equals the source's value, so
  // false passes here and true does not; the label is free to differ.
  EXPECT_EQ(v->check_copy(tmpl().b(CKA_SENSITIVE, false).m, *key), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(v->check_copy(tmpl().b(CKA_EXTRACTABLE, true).m, *key), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(v->check_copy(tmpl().b(CKA_LOCAL, true).m, *key), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(v->check_copy(tmpl().b(CKA_LOCAL, false).s(CKA_LABEL, "x").m, *key), CKR_OK);
}

TEST(Objects, AttributeReadsFillWhatTheyCanAndReportTheLastError) {
  auto key = made(CKO_SECRET_KEY,
                  tmpl().u(CKA_KEY_TYPE, CKK_AES).s(CKA_VALUE, std::string(16, 'k')).b(CKA_SENSITIVE, true));
  uint8_t value[32], label[64];
  CK_ULONG type = 0;
  CK_ATTRIBUTE t[] = {{CKA_VALUE, value, sizeof value},
                      {CKA_LABEL, label, sizeof label},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_MODULUS, nullptr, 0}};
  // The refused value comes first on purpose: the label and key type after it must still be filled
  // in, although the call as a whole returns an error.
  EXPECT_EQ(get_attribute_values(*key, true, t, 3), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(t[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(t[1].ulValueLen, 16u);
  // The string comparison relies on the stored terminating zero, which is the 16th byte of the
  // label.
  EXPECT_STREQ(reinterpret_cast<char*>(label), "A secret object");
  EXPECT_EQ(type, CKK_AES);
  // The first call left 16 in the label's length, which now serves as the buffer size and is just
  // enough.
  EXPECT_EQ(get_attribute_values(*key, true, t + 1, 3), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(t[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  CK_ATTRIBUTE small = {CKA_LABEL, label, 3};
  // Three bytes cannot hold the 16-byte label, and the length becomes the unavailable marker, not
  // the size needed. A host learns the size by asking with a null pointer.
  EXPECT_EQ(get_attribute_values(*key, true, &small, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.ulValueLen, CK_UNAVAILABLE_INFORMATION);
  CK_ATTRIBUTE query = {CKA_LABEL, nullptr, 0};
  // With false as the second argument even a length query for the harmless label is refused on
  // this key.
  EXPECT_EQ(get_attribute_values(*key, false, &query, 1), CKR_ATTRIBUTE_SENSITIVE);
}

TEST(Objects, SizeCountsEightBytesAnEntry) {
  // Constructing the object directly, not through make_object, keeps the defaults out, so the sum
  // is exact: three entries of 8 bytes plus values of 4, 1 and 14 give 43.
  pkcs11_object o(CKO_DATA);
  o.attributes().set_ulong(CKA_CLASS, CKO_DATA);
  o.attributes().set_bool(CKA_TOKEN, false);
  o.attributes().set(CKA_LABEL, "A data object", 14);
  EXPECT_EQ(o.size(), 43u);
}

TEST(Objects, AttributeChangesFollowTheirRules) {
  auto priv = made(CKO_PRIVATE_KEY, tmpl().s(CKA_MODULUS, "m").s(CKA_PRIVATE_EXPONENT, "d"));
  auto pub = made(CKO_PUBLIC_KEY);
  EXPECT_EQ(check_set_attributes(*priv, true, CKS_RW_USER_FUNCTIONS, tmpl().b(CKA_SENSITIVE, false).m),
            CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(check_set_attributes(*priv, true, CKS_RW_USER_FUNCTIONS, tmpl().b(CKA_EXTRACTABLE, true).m),
            CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(check_set_attributes(*priv, true, CKS_RW_USER_FUNCTIONS, tmpl().s(CKA_ID, "id").m), CKR_OK);
  // The same CKA_ID change passed just above; only the second argument differs.
  EXPECT_EQ(check_set_attributes(*priv, false, CKS_RW_USER_FUNCTIONS, tmpl().s(CKA_ID, "id").m),
            CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(check_set_attributes(*pub, true, CKS_RW_USER_FUNCTIONS, tmpl().b(CKA_TRUSTED, true).m),
            CKR_ATTRIBUTE_READ_ONLY);
  // Marking a key as trusted is left to the security officer, but that login does not open
  // CKA_NEVER_EXTRACTABLE or the modulus, as the next two checks show.
  EXPECT_EQ(check_set_attributes(*pub, true, CKS_RW_SO_FUNCTIONS, tmpl().b(CKA_TRUSTED, true).m), CKR_OK);
  EXPECT_EQ(check_set_attributes(*pub, true, CKS_RW_SO_FUNCTIONS, tmpl().b(CKA_NEVER_EXTRACTABLE, true).m),
            CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(check_set_attributes(*pub, true, CKS_RW_SO_FUNCTIONS, tmpl().s(CKA_MODULUS, "m").m),
            CKR_ATTRIBUTE_READ_ONLY);  // not settable for a public key

  auto data = made(CKO_DATA, tmpl().b(CKA_MODIFIABLE, false));
  EXPECT_EQ(check_set_attributes(*data, true, CKS_RW_USER_FUNCTIONS, tmpl().s(CKA_LABEL, "l").m),
            CKR_ATTRIBUTE_READ_ONLY);
  auto secret = made(CKO_SECRET_KEY, tmpl().b(CKA_EXTRACTABLE, false));
  pkcs11_attribute_mgr value;
  value.set(CKA_VALUE, "v", 1);
  EXPECT_EQ(check_set_attributes(*secret, true, CKS_RW_USER_FUNCTIONS, value), CKR_ATTRIBUTE_READ_ONLY);

  // Writing through attributes() bypasses check_set_attributes, which makes this contradictory
  // pair possible. The rules must run after the writes; they then clear CKA_NEVER_EXTRACTABLE
  // because the key is extractable.
  secret->attributes().set_bool(CKA_EXTRACTABLE, true);
  secret->attributes().set_bool(CKA_NEVER_EXTRACTABLE, true);
  secret->apply_post_creation_rules();
  EXPECT_FALSE(secret->attributes().is_true(CKA_NEVER_EXTRACTABLE));
}

TEST(Objects, SeeingAndChangingBySessionState) {
  auto session_public = made(CKO_DATA, tmpl().b(CKA_PRIVATE, false));
  auto token_public = made(CKO_DATA, tmpl().b(CKA_PRIVATE, false).b(CKA_TOKEN, true));
  auto session_private = made(CKO_DATA);
  auto token_private = made(CKO_DATA, tmpl().b(CKA_TOKEN, true));
  const object_ptr objects[] = {session_public, token_public, session_private, token_private};
  // Per state: seen, then changeable, for the four objects above in order. Seeing follows the login
  // alone; changing also the session's read/write flag.
  struct row {
    CK_STATE state;
    bool see[4], change[4];
  } rows[] = {{CKS_RO_PUBLIC_SESSION, {true, true, false, false}, {true, false, false, false}},
              {CKS_RW_PUBLIC_SESSION, {true, true, false, false}, {true, true, false, false}},
              {CKS_RW_SO_FUNCTIONS, {true, true, false, false}, {true, true, false, false}},
              {CKS_RO_USER_FUNCTIONS, {true, true, true, true}, {true, false, true, false}},
              {CKS_RW_USER_FUNCTIONS, {true, true, true, true}, {true, true, true, true}}};
  for (const row& r : rows)
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(may_see(r.state, *objects[i]), r.see[i]) << r.state << " object " << i;
      // A change needs an object that can be seen and, if it lives on the token, a read-write
      // session. In the read-only user state the private token object is therefore seen but not
      // changeable, while the private session object is both. The security officer gets the same
      // answers as a public read-write session.
      EXPECT_EQ(may_change(r.state, *objects[i]), r.change[i]) << r.state << " object " << i;
    }
}

TEST(Objects, MatchingComparesNumbersByValue) {
  auto cert = made(CKO_CERTIFICATE, tmpl().s(CKA_ID, "ab"));
  CK_ULONG cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, (void*)"ab", 2}};
  // The host's CK_ULONG may be eight bytes wide while the object stores four; from_template
  // narrows it, so the class still matches.
  EXPECT_TRUE(matches(*cert, from_template(t, 2)));
  t[1].ulValueLen = 1;
  // With length 1 the template asks for "a", and a mere prefix of the id "ab" is no match.
  EXPECT_FALSE(matches(*cert, from_template(t, 2)));
  EXPECT_TRUE(names_internal_attribute(tmpl().s(ZEFR_CKA_FILE_NAME, "PUBOBJ1").m));
  // Not every attribute with the ZEFR prefix is internal: a template may name the key spec, but
  // not the file name.
  EXPECT_FALSE(names_internal_attribute(tmpl().u(ZEFR_CKA_KEY_SPEC, 1).m));
}
