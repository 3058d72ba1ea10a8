// The object functions over a simulated token: templates in and out, the search cursor, private and
// sensitive objects, object events across processes.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "pkcs11_fixture.h"
#include "plat/notify.h"

namespace {

using p11test::ModuleTest;

const std::string kUserPin = "12345678";

// A template with its own storage.
class Tmpl {
 public:
  // Stores the number at the host's own CK_ULONG width, as an application would pass it. Like the
  // other adders it returns the template, so calls can be chained.
  Tmpl& ulong(CK_ATTRIBUTE_TYPE t, CK_ULONG v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return add(t, b);
  }
  Tmpl& flag(CK_ATTRIBUTE_TYPE t, bool v) { return add(t, {static_cast<uint8_t>(v ? 1 : 0)}); }
  // Takes the characters without a terminating zero: "aes" becomes 3 bytes.
  Tmpl& bytes(CK_ATTRIBUTE_TYPE t, const std::string& s) {
    return add(t, std::vector<uint8_t>(s.begin(), s.end()));
  }
  // Each value gets a heap block of its own. When values_ grows, only the owning pointers move and
  // the addresses already stored in attrs_ stay valid; with the bytes in one shared vector they
  // would dangle. An empty value is passed as a null pointer with length 0.
  Tmpl& add(CK_ATTRIBUTE_TYPE t, std::vector<uint8_t> v) {
    values_.push_back(std::make_unique<std::vector<uint8_t>>(std::move(v)));
    attrs_.push_back({t, values_.back()->empty() ? nullptr : values_.back()->data(), values_.back()->size()});
    return *this;
  }
  // Not const, because the Cryptoki functions take a mutable template. A later add may move the
  // array, so the pointer is fetched anew for each call.
  CK_ATTRIBUTE* data() { return attrs_.data(); }
  CK_ULONG size() const { return attrs_.size(); }
  // Every byte of the attribute array and of the values.
  std::vector<uint8_t> image() const {
    // The raw structures include the value pointers and lengths, so comparing two images also
    // reveals a call that redirected a pointer or changed a length and did not put it back.
    std::vector<uint8_t> out(reinterpret_cast<const uint8_t*>(attrs_.data()),
                             reinterpret_cast<const uint8_t*>(attrs_.data() + attrs_.size()));
    for (const auto& v : values_) out.insert(out.end(), v->begin(), v->end());
    return out;
  }

 private:
  // Owns the bytes that attrs_ points to, so both vectors have to live and move together.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> values_;
  std::vector<CK_ATTRIBUTE> attrs_;
};

// The helpers act through the module as an application would, while tokenValue looks straight into
// the simulated token. A test can so tell what the module reports from what is really stored.
class P11Objects : public ModuleTest {
 protected:
  CK_SESSION_HANDLE userSession(uint8_t major = 5, uint8_t minor = 120) {
    startWith(major, minor);
    CK_SESSION_HANDLE h = open();
    EXPECT_EQ(login(h, CKU_USER, kUserPin), CKR_OK);
    return h;
  }
  // Creates an object and checks the result code, by default for success. The handle starts at 0,
  // a value that is never a valid object handle.
  CK_OBJECT_HANDLE create(CK_SESSION_HANDLE h, Tmpl& t, CK_RV expected = CKR_OK) {
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(f_->C_CreateObject(h, t.data(), t.size(), &o), expected);
    return o;
  }
  // Stores a data object on the token with a value derived from its label. It is public unless
  // priv is set, so it can be seen without a login.
  CK_OBJECT_HANDLE dataObject(CK_SESSION_HANDLE h, const std::string& label, bool priv = false) {
    Tmpl t;
    t.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true).flag(CKA_PRIVATE, priv).bytes(CKA_LABEL, label);
    t.bytes(CKA_VALUE, "value of " + label);
    return create(h, t);
  }
  // Asks for up to max handles and cuts the vector to the number returned. Because n starts at 0,
  // a call that fails without setting it gives an empty vector.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE h, CK_ULONG max, CK_RV expected = CKR_OK) {
    std::vector<CK_OBJECT_HANDLE> out(max);
    CK_ULONG n = 0;
    EXPECT_EQ(f_->C_FindObjects(h, out.data(), max, &n), expected);
    out.resize(n);
    return out;
  }
  const tovsim::TokenObject& onToken(CK_OBJECT_HANDLE o) {
    return tokenState_ = sim_->state("t"), tokenState_.objects.at(o);
  }
  // An attribute the object lacks gives an empty vector, while an unknown object makes at() throw
  // and so fails the test. The token numbers its objects with 32 bits, hence the casts.
  std::vector<uint8_t> tokenValue(CK_OBJECT_HANDLE o, uint32_t type) {
    auto st = sim_->state("t");
    auto it = st.objects.at(static_cast<uint32_t>(o)).attributes.find(type);
    return it == st.objects.at(static_cast<uint32_t>(o)).attributes.end() ? std::vector<uint8_t>{}
                                                                          : it->second;
  }
  tovsim::TokenState tokenState_;
};

TEST_F(P11Objects, TemplatesConvertAndTheCallersTemplateStaysAsItWas) {
  CK_SESSION_HANDLE h = userSession();
  Tmpl t;
  t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES).flag(CKA_TOKEN, true);
  t.bytes(CKA_VALUE, std::string(16, 'k')).bytes(CKA_LABEL, "aes");
  // Taken before the call because the module has to convert the CK_ULONG values for the token and
  // add defaults, and must do neither in the caller's own memory.
  const auto before = t.image();
  CK_OBJECT_HANDLE key = create(h, t);
  ASSERT_NE(key, 0u);
  EXPECT_EQ(t.image(), before);
  // On the wire the CK_ULONG values are 4 bytes; the host defaults follow the caller's attributes.
  EXPECT_EQ(tokenValue(key, CKA_CLASS), (std::vector<uint8_t>{4, 0, 0, 0}));
  // The caller gave none of these three. A key created from a known value starts as not sensitive
  // and extractable.
  EXPECT_EQ(tokenValue(key, CKA_ENCRYPT), std::vector<uint8_t>{1});
  EXPECT_EQ(tokenValue(key, CKA_SENSITIVE), std::vector<uint8_t>{0});
  EXPECT_EQ(tokenValue(key, CKA_EXTRACTABLE), std::vector<uint8_t>{1});

  // Reads: CK_ULONG at this platform's width, lengths, short buffers.
  CK_ULONG cls = 0, type = 0;
  char label[2];
  // The null pointer in the third entry asks for the length only; the answer is 3, for "aes".
  CK_ATTRIBUTE read[] = {
      {CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type}, {CKA_LABEL, nullptr, 0}};
  ASSERT_EQ(f_->C_GetAttributeValue(h, key, read, 3), CKR_OK);
  EXPECT_EQ(cls, CKO_SECRET_KEY);
  EXPECT_EQ(type, CKK_AES);
  // The token holds 4 bytes for the class, but the caller gets a full CK_ULONG and its size.
  EXPECT_EQ(read[0].ulValueLen, sizeof(CK_ULONG));
  EXPECT_EQ(read[2].ulValueLen, 3u);
  // Both buffers are too small: 2 bytes for a label of 3, and 4 bytes for a CK_ULONG of 8. Each
  // entry must report the length it needs, so the first failure may not end the work on the
  // second.
  CK_ATTRIBUTE shortRead[] = {{CKA_LABEL, label, sizeof label}, {CKA_CLASS, &cls, 4}};
  EXPECT_EQ(f_->C_GetAttributeValue(h, key, shortRead, 2), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortRead[0].ulValueLen, 3u);
  EXPECT_EQ(shortRead[1].ulValueLen, sizeof(CK_ULONG));
  // An AES key has no modulus. Apart from the return code, the entry itself is marked by its
  // length.
  CK_ATTRIBUTE unknown[] = {{CKA_MODULUS, nullptr, 0}};
  EXPECT_EQ(f_->C_GetAttributeValue(h, key, unknown, 1), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(unknown[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);

  // A CK_ULONG or CK_BBOOL attribute of the wrong size is refused before it is read.
  for (CK_ULONG len : {CK_ULONG{0}, CK_ULONG{2}, CK_ULONG{16}}) {
    // Two elements, so that even the length of 16 stays inside the array with a CK_ULONG of 8
    // bytes.
    CK_ULONG big[2] = {CKO_DATA, 0};
    CK_ATTRIBUTE bad[] = {{CKA_CLASS, big, len}};
    CK_OBJECT_HANDLE o;
    EXPECT_EQ(f_->C_CreateObject(h, bad, 1, &o), CKR_ATTRIBUTE_VALUE_INVALID) << len;
  }
  // The length of 1 is right for a CK_BBOOL, so only the null pointer can cause the refusal.
  CK_ATTRIBUTE nullBool[] = {{CKA_TOKEN, nullptr, 1}};
  CK_OBJECT_HANDLE o;
  EXPECT_EQ(f_->C_CreateObject(h, nullBool, 1, &o), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(P11Objects, SensitiveKeyMaterialReadsAsUnavailable) {
  CK_SESSION_HANDLE h = userSession();
  Tmpl t;
  t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES).flag(CKA_SENSITIVE, true);
  t.bytes(CKA_VALUE, std::string(32, 's')).bytes(CKA_LABEL, "secret");
  CK_OBJECT_HANDLE key = create(h, t);
  uint8_t value[64];
  CK_ATTRIBUTE alone[] = {{CKA_VALUE, value, sizeof value}};
  EXPECT_EQ(f_->C_GetAttributeValue(h, key, alone, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(alone[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  char label[16] = {};
  // The refused value comes first on purpose: the label after it must still be delivered, although
  // the call as a whole returns an error.
  CK_ATTRIBUTE both[] = {{CKA_VALUE, value, sizeof value}, {CKA_LABEL, label, sizeof label}};
  EXPECT_EQ(f_->C_GetAttributeValue(h, key, both, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(both[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(std::string(label, both[1].ulValueLen), "secret");

  // A private RSA key that is not extractable keeps its parts, whatever the token would answer.
  CK_OBJECT_HANDLE pub, priv;
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  Tmpl pubT, privT;
  pubT.ulong(CKA_MODULUS_BITS, 1024);
  // Only CKA_EXTRACTABLE is given, so the sensitive flag checked below can only be a default.
  privT.flag(CKA_EXTRACTABLE, false);
  ASSERT_EQ(f_->C_GenerateKeyPair(h, &gen, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub, &priv),
            CKR_OK);
  // The module completed the private template with CKA_SENSITIVE CK_TRUE.
  EXPECT_EQ(tokenValue(priv, CKA_SENSITIVE), std::vector<uint8_t>{1});
  uint8_t part[512];
  CK_ATTRIBUTE parts[] = {{CKA_PRIME_1, part, sizeof part}, {CKA_MODULUS, nullptr, 0}};
  EXPECT_EQ(f_->C_GetAttributeValue(h, priv, parts, 2), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(parts[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  // The modulus is no secret and its length is still answered, 1024 / 8 = 128, in the same call
  // that refuses the prime.
  EXPECT_EQ(parts[1].ulValueLen, 128u);
}

TEST_F(P11Objects, SearchCursorContinuesAndStepsBack) {
  CK_SESSION_HANDLE h = userSession();
  std::vector<CK_OBJECT_HANDLE> all;
  // The handles are kept in the order of creation, which is the order the search is expected to
  // return them in.
  for (int i = 0; i < 5; ++i) all.push_back(dataObject(h, "d" + std::to_string(i)));
  Tmpl t;
  t.ulong(CKA_CLASS, CKO_DATA);
  const auto before = t.image();
  ASSERT_EQ(f_->C_FindObjectsInit(h, t.data(), t.size()), CKR_OK);
  EXPECT_EQ(t.image(), before);
  // A second init is refused, and the first search must survive it, as the reads below go on with
  // it.
  EXPECT_EQ(f_->C_FindObjectsInit(h, t.data(), t.size()), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(find(h, 2), (std::vector<CK_OBJECT_HANDLE>{all[0], all[1]}));
  // Destroying the cursor object steps the cursor back: the search goes on after the one before.
  ASSERT_EQ(f_->C_DestroyObject(h, all[1]), CKR_OK);
  EXPECT_EQ(find(h, 2), (std::vector<CK_OBJECT_HANDLE>{all[2], all[3]}));
  // Eight are asked for and one is left. The next call shows that a search at its end succeeds
  // with no handles instead of failing.
  EXPECT_EQ(find(h, 8), (std::vector<CK_OBJECT_HANDLE>{all[4]}));
  EXPECT_TRUE(find(h, 8).empty());
  EXPECT_EQ(f_->C_FindObjectsFinal(h), CKR_OK);
  EXPECT_EQ(f_->C_FindObjectsFinal(h), CKR_OPERATION_NOT_INITIALIZED);
  find(h, 1, CKR_OPERATION_NOT_INITIALIZED);

  // A search for key material finds nothing and asks the token nothing.
  Tmpl secret;
  // The private exponent is secret, so even a search that matched it would tell the caller
  // something about a key.
  secret.add(CKA_PRIVATE_EXPONENT, {1, 2, 3});
  ASSERT_EQ(f_->C_FindObjectsInit(h, secret.data(), secret.size()), CKR_OK);
  // Counted after the init, so the comparison covers the C_FindObjects call alone.
  const size_t requests = sim_->requests("t").size();
  EXPECT_TRUE(find(h, 4).empty());
  EXPECT_EQ(sim_->requests("t").size(), requests);
  EXPECT_EQ(f_->C_FindObjectsFinal(h), CKR_OK);

  // Argument checks.
  CK_ULONG n;
  CK_OBJECT_HANDLE one;
  // No search is active at this point, yet the expected error is the one for bad arguments: they
  // are checked before the state of the operation.
  EXPECT_EQ(f_->C_FindObjects(h, nullptr, 1, &n), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_FindObjects(h, &one, 0, &n), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(f_->C_FindObjects(h, &one, 1, nullptr), CKR_ARGUMENTS_BAD);
  // A null template is an error only with a count above 0. With a count of 0 it is the search for
  // all objects, used in the tests below.
  EXPECT_EQ(f_->C_FindObjectsInit(h, nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST_F(P11Objects, PrivateObjectsStayHiddenWithoutTheUser) {
  CK_SESSION_HANDLE h = userSession();
  CK_OBJECT_HANDLE hidden = dataObject(h, "private", true);
  CK_OBJECT_HANDLE shown = dataObject(h, "public");
  ASSERT_EQ(f_->C_Logout(h), CKR_OK);
  CK_ULONG size = 0;
  CK_ATTRIBUTE label{CKA_LABEL, nullptr, 0};
  Tmpl change;
  change.bytes(CKA_LABEL, "x");
  // A hidden object is answered like a handle that does not exist, not with a login error, so the
  // caller cannot learn that it is there.
  EXPECT_EQ(f_->C_GetAttributeValue(h, hidden, &label, 1), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f_->C_GetObjectSize(h, hidden, &size), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f_->C_SetAttributeValue(h, hidden, change.data(), change.size()), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f_->C_DestroyObject(h, hidden), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f_->C_GetObjectSize(h, shown, &size), CKR_OK);
  EXPECT_GT(size, 0u);
  ASSERT_EQ(f_->C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  // The search has no criteria and would match both objects; after the logout only the public one
  // may come back.
  EXPECT_EQ(find(h, 8), std::vector<CK_OBJECT_HANDLE>{shown});
  EXPECT_EQ(f_->C_FindObjectsFinal(h), CKR_OK);
  // Both objects are still on the token, so the refused C_DestroyObject did not remove the hidden
  // one.
  EXPECT_EQ(sim_->state("t").objects.size(), 2u);

  // A public read/write session creates no private object; a read-only one no token object.
  Tmpl priv;
  priv.ulong(CKA_CLASS, CKO_DATA).flag(CKA_PRIVATE, true);
  create(h, priv, CKR_USER_NOT_LOGGED_IN);
  CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
  Tmpl tokenObject;
  tokenObject.ulong(CKA_CLASS, CKO_DATA).flag(CKA_TOKEN, true);
  create(ro, tokenObject, CKR_SESSION_READ_ONLY);
  // The object is public and could be read here; it is the read-only session that forbids the
  // change.
  EXPECT_EQ(f_->C_SetAttributeValue(ro, shown, change.data(), change.size()), CKR_SESSION_READ_ONLY);

  // The security officer does no object work.
  CK_SESSION_HANDLE so = open();
  // Cryptoki refuses a login of the security officer while a read-only session exists, so this one
  // has to go first.
  f_->C_CloseSession(ro);
  ASSERT_EQ(login(so, CKU_SO, "87654321"), CKR_OK);
  EXPECT_EQ(f_->C_GetObjectSize(so, shown, &size), CKR_USER_TYPE_INVALID);
  EXPECT_EQ(f_->C_FindObjectsInit(so, nullptr, 0), CKR_USER_TYPE_INVALID);
  create(so, tokenObject, CKR_USER_TYPE_INVALID);
}

TEST_F(P11Objects, SetAttributeValueKeepsOneWayAttributes) {
  CK_SESSION_HANDLE h = userSession();
  Tmpl t;
  t.ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES).flag(CKA_SENSITIVE, true);
  t.bytes(CKA_VALUE, std::string(16, 'v'));
  CK_OBJECT_HANDLE key = create(h, t);
  // A template and the result expected when it is applied to the key above.
  struct Case {
    Tmpl t;
    CK_RV rv;
  };
  // Built at full size and filled in place, because a Tmpl owns its values through unique pointers
  // and cannot be copied.
  std::vector<Case> cases(4);
  // The key was created sensitive, and that flag can only be switched on, never off.
  cases[0].t.flag(CKA_SENSITIVE, false), cases[0].rv = CKR_ATTRIBUTE_READ_ONLY;
  // A single template that claims the key was never extractable and makes it extractable
  // contradicts itself. The next case shows that CKA_ALWAYS_SENSITIVE cannot be set by the caller
  // either.
  cases[1].t.flag(CKA_NEVER_EXTRACTABLE, true).flag(CKA_EXTRACTABLE, true),
      cases[1].rv = CKR_TEMPLATE_INCONSISTENT;
  cases[2].t.flag(CKA_ALWAYS_SENSITIVE, true), cases[2].rv = CKR_TEMPLATE_INCONSISTENT;
  cases[3].t.bytes(CKA_ID, "new id"), cases[3].rv = CKR_OK;
  // All cases run against the same key, the permitted one last. The loop takes references because
  // Tmpl is not copyable.
  for (auto& c : cases) EXPECT_EQ(f_->C_SetAttributeValue(h, key, c.t.data(), c.t.size()), c.rv);
  EXPECT_EQ(tokenValue(key, CKA_ID), (std::vector<uint8_t>{'n', 'e', 'w', ' ', 'i', 'd'}));
}

TEST_F(P11Objects, RsaPrivateKeysAreCompletedOnTheHost) {
  CK_SESSION_HANDLE h = userSession();
  // A key pair the token made gives the numbers (its parts are extractable and not sensitive).
  CK_OBJECT_HANDLE pub, priv;
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  Tmpl pubT, privT;
  pubT.ulong(CKA_MODULUS_BITS, 1024);
  privT.flag(CKA_EXTRACTABLE, true);
  ASSERT_EQ(f_->C_GenerateKeyPair(h, &gen, pubT.data(), pubT.size(), privT.data(), privT.size(), &pub, &priv),
            CKR_OK);
  // The order matters: made takes the same order, and the code below picks its entries by index,
  // with 0 to 2 for modulus, public and private exponent and 3 and 4 for the primes.
  const uint32_t parts[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                            CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};
  std::vector<std::vector<uint8_t>> made;
  for (uint32_t p : parts) made.push_back(tokenValue(priv, p));

  Tmpl t;
  t.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA);
  // Only these three numbers are given. The primes, the two CRT exponents and the coefficient have
  // to be worked out from them.
  t.add(CKA_MODULUS, made[0]).add(CKA_PUBLIC_EXPONENT, made[1]).add(CKA_PRIVATE_EXPONENT, made[2]);
  CK_OBJECT_HANDLE completed = create(h, t);
  ASSERT_NE(completed, 0u);
  // The primes must also come out in the same order as in the original. Swapped, they would
  // exchange the two exponents and give another coefficient.
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(tokenValue(completed, parts[i]), made[i]) << i;
  EXPECT_EQ(tokenValue(completed, CKA_SIGN), std::vector<uint8_t>{1});

  // From the primes and the public exponent the token completes the key itself: nothing is added.
  Tmpl primes;
  // All usage and protection flags are set here, so that no default is left for the module to add.
  primes.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).flag(CKA_DECRYPT, true);
  primes.flag(CKA_SIGN, true).flag(CKA_SENSITIVE, true).flag(CKA_EXTRACTABLE, false);
  primes.add(CKA_PRIME_1, made[3]).add(CKA_PRIME_2, made[4]).add(CKA_PUBLIC_EXPONENT, made[1]);
  CK_OBJECT_HANDLE ignored;
  // The result is not checked, as only the request that reached the token matters. The loop below
  // keeps the last one with command 6, the object creation.
  f_->C_CreateObject(h, primes.data(), primes.size(), &ignored);
  std::vector<uint8_t> sent;
  for (const auto& r : sim_->requests("t"))
    if (r.command == 6) sent = r.plain;
  ASSERT_GT(sent.size(), 6u);
  // Byte 6 is the lowest byte of the attribute count in the request. The nine attributes of the
  // template must arrive as nine.
  EXPECT_EQ(sent[6], primes.size());

  Tmpl onlyModulus;
  onlyModulus.ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).add(CKA_MODULUS, made[0]);
  // A modulus alone does not determine the private key, so there is nothing to complete it from.
  create(h, onlyModulus, CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(P11Objects, CertificateEventsReachOtherProcesses) {
  sim_->attach(token("t"));
  start();
  // Another host process waits, blocking, for the next event.
  int out[2];
  // The child writes its standard output into this pipe, which serves both to learn when it is
  // ready and to read the event it saw.
  ASSERT_EQ(pipe(out), 0);
  const std::string program = std::string(VELMORIN_BIN_DIR) + "/../tests/tovelin11_host";
  pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), modulePath_.c_str(), "object-event", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers of the test
    // process that the child was copied from.
    _exit(127);
  }
  // With the parent's copy of the write end closed, a read ends when the child does instead of
  // blocking for good.
  close(out[1]);
  CK_SESSION_HANDLE h = open();
  ASSERT_EQ(login(h, CKU_USER, kUserPin), CKR_OK);
  // Starts at a number other than the expected slot 0, so the check at the end shows that the wait
  // really wrote it.
  CK_SLOT_ID slot = 9;
  CK_ULONG event = 0;
  auto wait = reinterpret_cast<CK_RV (*)(CK_FLAGS, CK_SLOT_ID*, CK_ULONG, CK_ULONG*)>(
      reinterpret_cast<p11test::ExtendedList*>(f_)->vendor[9]);
  // A count of 3 is not supported, and a null slot pointer is a bad argument. The valid call after
  // them finds no event, so the queue is empty before the certificate is made.
  EXPECT_EQ(wait(CKF_DONT_BLOCK, &slot, 3, &event), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(wait(CKF_DONT_BLOCK, nullptr, 1, &event), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(wait(CKF_DONT_BLOCK, &slot, 1, &event), CKR_NO_EVENT);
  char ready[7] = {};
  ASSERT_EQ(read(out[0], ready, 6), 6);
  ASSERT_STREQ(ready, "ready\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the child's wait has begun
  plat::MessageReceiver messages;
  // Opened before the certificate is created, since a receiver that starts later could miss the
  // message.
  ASSERT_TRUE(messages.open());
  Tmpl cert;
  cert.ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509).flag(CKA_TOKEN, true);
  cert.bytes(CKA_VALUE, std::string(100, 'c')).bytes(CKA_LABEL, "cert");
  CK_OBJECT_HANDLE o = create(h, cert);
  // The window message too: 917, created, slot 0.
  auto m = messages.next(2000);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->message, 917u);
  EXPECT_EQ(m->wParam, 40u);
  EXPECT_EQ(m->lParam, 0u);
  int status = 0;
  // The child was blocked in its wait, so its normal end shows that the event from this process
  // woke it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  char seen[64] = {};
  EXPECT_GT(read(out[0], seen, sizeof seen - 1), 0);
  close(out[0]);
  EXPECT_STREQ(seen, "slot 0 event 40\n");
  // The other process took the event: none is left.
  EXPECT_EQ(wait(CKF_DONT_BLOCK, &slot, 1, &event), CKR_NO_EVENT);
  ASSERT_EQ(f_->C_DestroyObject(h, o), CKR_OK);
  EXPECT_EQ(wait(CKF_DONT_BLOCK, &slot, 1, &event), CKR_OK);
  // 50 stands for the destroyed certificate, against 40 for the created one. The last call checks
  // that an event is delivered once and then gone.
  EXPECT_EQ(event, 50u);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(wait(CKF_DONT_BLOCK, &slot, 1, &event), CKR_NO_EVENT);
}

TEST_F(P11Objects, ThreadsSearchWhileOthersLogInAndOut) {
  // The handle is dropped but the session stays open, as does h. Closing the last session would
  // log the user out, so without them the threads' C_CloseSession calls would add logouts of their
  // own.
  userSession();
  CK_SESSION_HANDLE h = open();
  dataObject(h, "shared");
  dataObject(h, "mine", true);
  // The threads begin from the logged-out state, with one public and one private object on the
  // token.
  f_->C_Logout(h);
  std::vector<std::thread> threads;
  std::atomic<int> unexpected{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 15; ++round) {
        CK_SESSION_HANDLE s = 0;
        if (f_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
          continue;
        CK_RV rv = f_->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kUserPin.data(), kUserPin.size());
        // The login belongs to all sessions of the process, so another thread may have logged in
        // first. That answer is normal; any other error counts.
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) ++unexpected;
        if (f_->C_FindObjectsInit(s, nullptr, 0) == CKR_OK) {
          CK_OBJECT_HANDLE found[8];
          CK_ULONG n = 0;
          rv = f_->C_FindObjects(s, found, 8, &n);
          // Another thread may log out between the init and this call. That may change which
          // objects are found, but it must not turn the search into an error.
          if (rv != CKR_OK) ++unexpected;
          f_->C_FindObjectsFinal(s);
        }
        // Spreads the logouts over the threads: thread 0 logs out in rounds 0, 3, 6, thread 1 in
        // rounds 2, 5, 8, so they fall between the searches of the others.
        if ((round + i) % 3 == 0) f_->C_Logout(s);
        f_->C_CloseSession(s);
      }
    });
  }
  // Joining first makes the count final before it is checked.
  for (auto& t : threads) t.join();
  EXPECT_EQ(unexpected, 0);
}

}  // namespace

namespace {

TEST_F(P11Objects, TheSharedCacheServesReadsAndFollowsChanges) {
  // Written before userSession, which starts the module.
  writeConfig("[caching]\nenable = true\nreadallobjectsfromcache = true\n");
  CK_SESSION_HANDLE h = userSession();
  CK_OBJECT_HANDLE o = dataObject(h, "first");
  char label[32];
  CK_ATTRIBUTE read[] = {{CKA_LABEL, label, sizeof label}};
  ASSERT_EQ(f_->C_GetAttributeValue(h, o, read, 1), CKR_OK);
  // A second read comes from the cache: no token command.
  const size_t before = sim_->requests("t").size();
  // The length field is both input and output. The first read left 5 in it, so it is set back to
  // the size of the buffer.
  read[0].ulValueLen = sizeof label;
  ASSERT_EQ(f_->C_GetAttributeValue(h, o, read, 1), CKR_OK);
  EXPECT_EQ(std::string(label, read[0].ulValueLen), "first");
  // An unchanged request count is the proof that the second read did not go to the token.
  EXPECT_EQ(sim_->requests("t").size(), before);
  Tmpl change;
  change.bytes(CKA_LABEL, "second");
  ASSERT_EQ(f_->C_SetAttributeValue(h, o, change.data(), change.size()), CKR_OK);
  // Needed again: the 5 left from "first" would be too small for the 6 characters of "second".
  read[0].ulValueLen = sizeof label;
  ASSERT_EQ(f_->C_GetAttributeValue(h, o, read, 1), CKR_OK);
  // The change must replace the cached label, or this read would still return "first".
  EXPECT_EQ(std::string(label, read[0].ulValueLen), "second");
  // A short buffer is the token's to answer.
  read[0].ulValueLen = 2;
  EXPECT_EQ(f_->C_GetAttributeValue(h, o, read, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(read[0].ulValueLen, 6u);
  ASSERT_EQ(f_->C_DestroyObject(h, o), CKR_OK);
  read[0].ulValueLen = sizeof label;
  // The label was cached before, so this error shows that the entry went together with the object.
  EXPECT_EQ(f_->C_GetAttributeValue(h, o, read, 1), CKR_OBJECT_HANDLE_INVALID);
}

}  // namespace
