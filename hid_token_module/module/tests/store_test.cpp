// Objects kept on a simulated token: files, handles, the change counter, searches and destruction,
// through the module as a host loads it.
#include <algorithm>

#include "objects_fixture.h"
#include "object_file.h"

namespace {

using namespace hidtest;

constexpr const char* kUser = kObjectsUser;

// The tests work from both ends: f_ calls the module as a host would, while fw_ reads or changes
// the simulated token behind the module's back. Comparing the two shows whether the module's
// handles and lists still match the files really there.
class ModuleObjects : public TokenWithPins {
 protected:
  // Checks the result against want itself, so a test that expects a refusal passes the code and
  // ignores the returned handle. Three flags decide the outcome: token or session object, private
  // or public, and the session it is made in.
  CK_OBJECT_HANDLE data(CK_SESSION_HANDLE s, bool token, bool priv, const std::string& label,
                        CK_RV want = CKR_OK) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL t = token, pr = priv;
    CK_ATTRIBUTE a[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &t, 1},
                        {CKA_PRIVATE, &pr, 1},
                        {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(f_->C_CreateObject(s, a, 4, &h), want);
    return h;
  }

  // An empty template matches whatever the session may see. The handles keep the module's order,
  // and the tests compare whole vectors, so a change of order fails them too.
  std::vector<CK_OBJECT_HANDLE> find(CK_SESSION_HANDLE s) {
    EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all;
    // Room for two handles makes the search continue over several calls: three objects come as 2,
    // then 1, then 0, which ends the loop.
    CK_OBJECT_HANDLE h[2];
    CK_ULONG n = 0;
    while (f_->C_FindObjects(s, h, 2, &n) == CKR_OK && n) all.insert(all.end(), h, h + n);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    return all;
  }

  // The pointer leads into state_, which the next call of file() or objectFiles() overwrites. Use
  // it at once, or copy what it points to, as the tests do with content.
  const hidsim::FileRecord* file(const std::string& name) {
    state_ = fw_->state();
    return state_.applications.empty() ? nullptr : state_.applications[0].file(name);
  }

  // The object files on the token, in their order.
  std::vector<std::string> objectFiles() {
    // Called for its side effect: it takes a fresh snapshot into state_, and the result is not
    // needed.
    file("");
    std::vector<std::string> names;
    for (const auto& f : state_.applications[0].files)
      if (f.name.rfind("PUBOBJ", 0) == 0 || f.name.rfind("PRIOBJ", 0) == 0) names.push_back(f.name);
    return names;
  }
  // Both prefixes are six characters long, so "PUBOBJ9" and "PRIOBJ9" both give 9. A name without
  // digits after the prefix makes stoul throw.
  static uint32_t indexOf(const std::string& name) { return std::stoul(name.substr(6)); }

  static CK_OBJECT_HANDLE crc(const std::string& name) { return hidp11::handle_of_file(name); }

  // A copy of the token's state, not the live one: changing it does nothing to the token, which is
  // changed through withState.
  hidsim::TokenState state_;
};

TEST_F(ModuleObjects, TokenObjectsAreFilesNamedAndHandledByTheirIndex) {
  CK_SESSION_HANDLE s = open(0);
  ASSERT_EQ(login(s, CKU_USER, kUser), CKR_OK);
  CK_OBJECT_HANDLE pub = data(s, true, false, "public");
  CK_OBJECT_HANDLE priv = data(s, true, true, "private");
  CK_OBJECT_HANDLE session = data(s, false, true, "session");
  std::vector<std::string> names = objectFiles();
  // Three objects but two files: the session object leaves nothing on the token.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].substr(0, 6), "PUBOBJ");
  EXPECT_EQ(names[1].substr(0, 6), "PRIOBJ");
  // Public and private files draw on one run of indexes, so the later file has the higher one
  // whatever its prefix.
  EXPECT_GT(indexOf(names[1]), indexOf(names[0]));
  EXPECT_EQ(file(names[0])->readRights, 0xFFu);
  EXPECT_EQ(file(names[1])->readRights, 0x10u);
  EXPECT_EQ(file(names[1])->writeRights, 0x10u);
  EXPECT_EQ(pub, crc(names[0]));
  EXPECT_EQ(priv, crc(names[1]));
  EXPECT_GE(session, 1000u);
  ASSERT_NE(file("CacheFile"), nullptr);
  EXPECT_EQ(find(s), (std::vector<CK_OBJECT_HANDLE>{pub, priv, session}));

  // What the file holds reads back through the module after a restart; private objects need a login.
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slots(CK_TRUE).size(), 1u);
  // C_Finalize ended the old session and its login, so the handle has to be replaced before any
  // further call.
  s = open(0);
  EXPECT_EQ(find(s), (std::vector<CK_OBJECT_HANDLE>{pub}));
  ASSERT_EQ(login(s, CKU_USER, kUser), CKR_OK);
  EXPECT_EQ(find(s), (std::vector<CK_OBJECT_HANDLE>{pub, priv}));
  char label[16] = {};
  CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label};
  EXPECT_EQ(f_->C_GetAttributeValue(s, priv, &a, 1), CKR_OK);
  // The module sets ulValueLen to the label's real length, 7 here, and the string is cut by that,
  // not by a terminator.
  EXPECT_EQ(std::string(label, a.ulValueLen), "private");
  CK_OBJECT_HANDLE next = data(s, true, false, "next");
  names = objectFiles();
  ASSERT_EQ(names.size(), 3u);
  // The module was restarted in between, so the next index has to come from the files on the token
  // and not from a count kept in memory.
  EXPECT_GT(indexOf(names[2]), indexOf(names[1]));
  EXPECT_EQ(next, crc(names[2]));

  ASSERT_EQ(f_->C_Logout(s), CKR_OK);
  // The two public objects remain; the private one is neither listed nor reachable through a
  // handle the host still remembers.
  EXPECT_EQ(find(s).size(), 2u);
  EXPECT_EQ(f_->C_GetAttributeValue(s, priv, &a, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(ModuleObjects, AnotherWriterIsSeenThroughTheChangeCounter) {
  CK_SESSION_HANDLE s = open(0);
  ASSERT_EQ(login(s, CKU_USER, kUser), CKR_OK);
  CK_OBJECT_HANDLE first = data(s, true, false, "first");
  ASSERT_EQ(find(s).size(), 1u);
  // Another process writes an object file and moves the counter.
  hidsim::Bytes content = file(objectFiles()[0])->content;
  fw_->withState([&](hidsim::TokenState& st) {
    auto& app = st.applications[0];
    // The content is a copy of a real object file, so the module can read the new one as an
    // object.
    app.files.push_back({"PUBOBJ9", 0xFF, 0xFF, content});
    // Without this step the new file alone would not tell the module that its list is out of date.
    // The first byte is the low one: a count of 1 is stored as 1, 0, 0, 0.
    app.file("CacheFile")->content[0] += 1;
  });
  ASSERT_EQ(find(s), (std::vector<CK_OBJECT_HANDLE>{first, crc("PUBOBJ9")}));
  // The next index is above every object file, not read from the last listed name.
  fw_->withState([&](hidsim::TokenState& st) {
    // PUBOBJ9 moves from the end of the list to its front, so taking the last name's index plus
    // one would no longer be sure to pass 9.
    std::swap(st.applications[0].files.front(), st.applications[0].files.back());
  });
  CK_OBJECT_HANDLE after = data(s, true, false, "after");
  std::vector<std::string> names = objectFiles();
  EXPECT_GT(indexOf(names.back()), 9u);
  EXPECT_EQ(after, crc(names.back()));
}

TEST_F(ModuleObjects, AFileListLongerThanOneReadHidesNoObject) {
  CK_SESSION_HANDLE s = open(0);
  ASSERT_EQ(login(s, CKU_USER, kUser), CKR_OK);
  CK_OBJECT_HANDLE first = data(s, true, false, "first");
  hidsim::Bytes content = file(objectFiles()[0])->content;
  fw_->withState([&](hidsim::TokenState& st) {
    auto& app = st.applications[0];
    // Names filler1000 to filler1299 have 10 characters each, 3000 in all before any separators,
    // and the object file is listed behind them. Their prefix keeps them from counting as objects.
    for (int i = 0; i < 300; ++i) app.files.push_back({"filler" + std::to_string(1000 + i), 0xFF, 0xFF, {0}});
    app.files.push_back({"PUBOBJ77", 0xFF, 0xFF, content});
    app.file("CacheFile")->content[0] += 1;
  });
  EXPECT_EQ(find(s), (std::vector<CK_OBJECT_HANDLE>{first, crc("PUBOBJ77")}));
}

TEST_F(ModuleObjects, DestroyKeepsAnObjectWhoseFileStays) {
  CK_SESSION_HANDLE s = open(0);
  ASSERT_EQ(login(s, CKU_USER, kUser), CKR_OK);
  CK_OBJECT_HANDLE h = data(s, true, false, "kept");
  hidsim::CommandFault fault;
  fault.ins = 0x32;  // file removal
  fault.status = 0x6581;
  fw_->addFault(fault);
  EXPECT_NE(f_->C_DestroyObject(s, h), CKR_OK);
  // After the failed removal the module must still list the object, under the same handle, so that
  // the host can try again. The second attempt below meets no fault and succeeds.
  EXPECT_EQ(find(s), std::vector<CK_OBJECT_HANDLE>{h});
  EXPECT_EQ(objectFiles().size(), 1u);

  EXPECT_EQ(f_->C_DestroyObject(s, h), CKR_OK);
  EXPECT_TRUE(objectFiles().empty());
  EXPECT_TRUE(find(s).empty());

  // A file already gone: the object goes with the not-found result.
  h = data(s, true, false, "gone");
  // The counter is left alone here, so the module still lists the object and learns that the file
  // is missing when it tries to remove it.
  fw_->withState([&](hidsim::TokenState& st) {
    auto& files = st.applications[0].files;
    files.erase(
        std::remove_if(files.begin(), files.end(), [](auto& f) { return f.name.rfind("PUBOBJ", 0) == 0; }),
        files.end());
  });
  EXPECT_EQ(f_->C_DestroyObject(s, h), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_TRUE(find(s).empty());
}

TEST_F(ModuleObjects, SessionRulesAndTemplates) {
  CK_SESSION_HANDLE ro = open(0, false), rw = open(0);
  // No login: a private object cannot be made, a public session object can.
  data(rw, false, true, "p", CKR_USER_NOT_LOGGED_IN);
  CK_OBJECT_HANDLE pub = data(ro, false, false, "ro");
  ASSERT_EQ(login(rw, CKU_USER, kUser), CKR_OK);
  data(ro, true, false, "t", CKR_USER_NOT_LOGGED_IN);  // a read-only session makes no token object

  CK_OBJECT_CLASS cls = CKO_DATA;
  char name[] = "PUBOBJ5";
  CK_ATTRIBUTE internal[] = {{CKA_CLASS, &cls, sizeof cls}, {0x80000065, name, 7}};
  CK_OBJECT_HANDLE h = 0;
  EXPECT_EQ(f_->C_CreateObject(rw, internal, 2, &h), CKR_ATTRIBUTE_READ_ONLY);
  // The same attribute without a class gives the same code, while a label without a class is
  // inconsistent: the module's own attributes are refused before the class is looked for.
  EXPECT_EQ(f_->C_CreateObject(rw, internal + 1, 1, &h), CKR_ATTRIBUTE_READ_ONLY);
  CK_ATTRIBUTE label_only[] = {{CKA_LABEL, name, 7}};
  EXPECT_EQ(f_->C_CreateObject(rw, label_only, 1, &h), CKR_TEMPLATE_INCONSISTENT);

  // A copy belongs to the copying session and goes with it.
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(f_->C_CopyObject(rw, pub, nullptr, 0, &copy), CKR_OK);
  CK_ULONG size = 0;
  // The other session can use the copy although it does not own it; ownership decides how long the
  // copy lives, not who sees it.
  EXPECT_EQ(f_->C_GetObjectSize(ro, copy, &size), CKR_OK);
  EXPECT_GT(size, 0u);
  CK_ATTRIBUTE label = {CKA_LABEL, name, 3};
  EXPECT_EQ(f_->C_SetAttributeValue(rw, copy, &label, 1), CKR_OK);
  ASSERT_EQ(f_->C_CloseSession(rw), CKR_OK);
  EXPECT_EQ(f_->C_GetObjectSize(ro, copy, &size), CKR_OBJECT_HANDLE_INVALID);
  // The original was made by the read-only session, which is still open, so closing the other one
  // leaves it in place.
  EXPECT_EQ(f_->C_GetObjectSize(ro, pub, &size), CKR_OK);
}

TEST_F(ModuleObjects, OperationsLookTheirKeysUpAndNewKeysTakeNoModuleAttribute) {
  CK_SESSION_HANDLE s = open(0);
  ASSERT_EQ(login(s, CKU_USER, kUser), CKR_OK);
  CK_OBJECT_HANDLE h = data(s, false, false, "not a key");
  CK_MECHANISM m = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(f_->C_SignInit(s, &m, 12345), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(f_->C_SignInit(s, &m, h), CKR_ATTRIBUTE_TYPE_INVALID);  // no CKA_SIGN: not a key
  EXPECT_EQ(f_->C_WrapKey(s, &m, 12345, h, nullptr, nullptr), CKR_WRAPPING_KEY_HANDLE_INVALID);
  // The error names the handle that failed. The data object in the wrapping key's place is not
  // complained of, since the unknown key to be wrapped is reported first.
  EXPECT_EQ(f_->C_WrapKey(s, &m, h, 12345, nullptr, nullptr), CKR_WRAPPED_KEY_INVALID);
  CK_MECHANISM gen = {CKM_AES_KEY_GEN, nullptr, 0};
  CK_BYTE handle[8] = {};
  CK_ATTRIBUTE t[] = {{0x80000068, handle, sizeof handle}};
  CK_OBJECT_HANDLE k = 0;
  EXPECT_EQ(f_->C_GenerateKey(s, &gen, t, 1, &k), CKR_ATTRIBUTE_READ_ONLY);
  // Neither the mechanism nor the base object suits a derivation, yet the template's forbidden
  // attribute is what gets reported.
  EXPECT_EQ(f_->C_DeriveKey(s, &m, h, t, 1, &k), CKR_ATTRIBUTE_READ_ONLY);

  // The init checks ahead of the context.
  uint8_t iv[8] = {};
  // The IV has 8 bytes where an AES block has 16, but the expected code is about the object: the
  // key is checked before the parameter.
  CK_MECHANISM cbc = {CKM_AES_CBC, iv, sizeof iv};
  EXPECT_EQ(f_->C_EncryptInit(s, &cbc, h), CKR_ATTRIBUTE_TYPE_INVALID);
  CK_KEY_TYPE des = CKK_DES;
  CK_ATTRIBUTE wrong[] = {{CKA_KEY_TYPE, &des, sizeof des}};
  EXPECT_EQ(f_->C_GenerateKey(s, &gen, wrong, 1, &k), CKR_TEMPLATE_INCONSISTENT);
  CK_MECHANISM generic = {CKM_GENERIC_SECRET_KEY_GEN, nullptr, 0};
  // A generic secret has no length of its own, so without a template nothing says how many bytes
  // to make.
  EXPECT_EQ(f_->C_GenerateKey(s, &generic, nullptr, 0, &k), CKR_TEMPLATE_INCOMPLETE);
}

TEST_F(ModuleObjects, ATokenWithoutCounterFileGetsOne) {
  fw_->withState([](hidsim::TokenState& st) {
    auto& files = st.applications[0].files;
    files.erase(std::remove_if(files.begin(), files.end(), [](auto& f) { return f.name == "CacheFile"; }),
                files.end());
  });
  ASSERT_EQ(file("CacheFile"), nullptr);
  // The restart makes the module meet the token afresh, now without the file.
  ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(slots(CK_TRUE).size(), 1u);
  CK_SESSION_HANDLE s = open(0);
  EXPECT_TRUE(find(s).empty());
  const hidsim::FileRecord* f = file("CacheFile");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->content, (hidsim::Bytes{1, 0, 0, 0}));  // created, then moved once
}

TEST_F(ModuleObjects, MechanismTable) {
  CK_ULONG n = 0;
  ASSERT_EQ(f_->C_GetMechanismList(0, nullptr, &n), CKR_OK);
  EXPECT_EQ(n, 42u);
  std::vector<CK_MECHANISM_TYPE> list(10);
  n = 10;
  EXPECT_EQ(f_->C_GetMechanismList(0, list.data(), &n), CKR_BUFFER_TOO_SMALL);
  // A list that is too short still reports the full count, so a host can enlarge its 10 places to
  // 42 and ask again.
  EXPECT_EQ(n, 42u);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(f_->C_GetMechanismInfo(0, CKM_RSA_PKCS, &info), CKR_OK);
  EXPECT_EQ(info.flags, 0x62B01u);
  EXPECT_EQ(f_->C_GetMechanismInfo(0, CKM_SHA384, &info), CKR_MECHANISM_INVALID);
  EXPECT_EQ(f_->C_GetMechanismInfo(3, CKM_RSA_PKCS, &info), CKR_SLOT_ID_INVALID);
}

}  // namespace
