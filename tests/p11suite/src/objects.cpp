// Object search cursors, private objects before and after login, the expected objects and their
// attributes, attribute reads with short buffers, unknown types and sensitive values.
#include <set>

#include "names.h"
#include "rules.h"

namespace p11suite {

namespace {

// Lies below 0x80000000, where the vendor-defined attribute types begin, so a module cannot take
// it for an extension of its own and has to refuse it.
constexpr CK_ATTRIBUTE_TYPE kNoAttribute = 0x7FFFFFF0;
// Filler laid down before a call so that an untouched slot shows afterwards. It serves as the
// guard handle in walk and as the initial object class in the attribute rules, where no standard
// class has this value.
constexpr CK_ULONG kMark = 0xA5A5A5A5;

// A failed read also gives false, with the reason left in rv. The sensitive-value rule relies on
// this: a key whose CKA_EXTRACTABLE cannot be read counts as unextractable and is still tested.
bool flagAttribute(const Module& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
                   CK_RV& rv) {
  CK_BBOOL b = CK_FALSE;
  CK_ATTRIBUTE a{type, &b, sizeof b};
  rv = m->C_GetAttributeValue(s, o, &a, 1);
  return rv == CKR_OK && b == CK_TRUE;
}

// Walks one search with room for `batch` handles a call; records cursor faults in r.
std::vector<CK_OBJECT_HANDLE> walk(Rule& r, const Module& m, CK_SESSION_HANDLE s, CK_ULONG batch) {
  // Handles are kept in the order the module gave them, repeats included. If C_FindObjectsInit
  // fails there is no search to finish, so the function returns before reaching
  // C_FindObjectsFinal.
  std::vector<CK_OBJECT_HANDLE> found;
  if (!r.expectRv(m->C_FindObjectsInit(s, nullptr, 0), CKR_OK, "C_FindObjectsInit(all)")) return found;
  // One slot more than the module is told about. With batch 1 there are two slots, and slot 1 must
  // still hold kMark after the call.
  std::vector<CK_OBJECT_HANDLE> room(batch + 1);
  std::set<CK_OBJECT_HANDLE> seen;
  // The cap ends a search whose cursor never reports 0 handles, so a broken module gives failures
  // instead of a hang.
  for (int call = 0; call < 10000; ++call) {
    // Refilled before each call, because the guard slot proves nothing unless it holds kMark at
    // the start.
    room.assign(batch + 1, kMark);
    CK_ULONG n = 0;
    if (!r.expectRv(m->C_FindObjects(s, room.data(), batch, &n), CKR_OK, "C_FindObjects")) break;
    // Both halves are needed: a module may report too large a count without writing it, or write
    // past the room while reporting a proper count.
    r.check(n <= batch && room[batch] == kMark,
            "C_FindObjects wrote more handles than it was given room for");
    if (n == 0) {
      // An exhausted cursor stays exhausted.
      r.expectRv(m->C_FindObjects(s, room.data(), batch, &n), CKR_OK, "C_FindObjects after the end");
      r.check(n == 0, "C_FindObjects found more after it had reported the end");
      break;
    }
    // The count comes from the module, so it is cut to batch. A claim of 5 with batch 1 reads one
    // handle and stays inside room.
    for (CK_ULONG i = 0; i < std::min(n, batch); ++i) {
      r.check(room[i] != CK_INVALID_HANDLE, "C_FindObjects returned handle 0");
      if (!r.check(seen.insert(room[i]).second, "C_FindObjects returned handle " + hex(room[i]) +
                                                    " twice in one search (batch " + std::to_string(batch) +
                                                    ")"))
        call = 10000;  // a cursor that repeats may never end
      found.push_back(room[i]);
    }
  }
  // Reached from each way out of the loop, failures included, so the session has no open search
  // when the next one starts on it.
  r.expectRv(m->C_FindObjectsFinal(s), CKR_OK, "C_FindObjectsFinal");
  return found;
}

}  // namespace

// The class is part of each search, while id and label narrow it only when the expected file gives
// them. Several handles can therefore come back, and callers decide whether that matters:
// objects-expected demands exactly one, others take the first.
std::vector<CK_OBJECT_HANDLE> findExpected(const Module& m, CK_SESSION_HANDLE s, const ObjectExpectation& o,
                                           CK_RV& rv) {
  Template t;
  t.add(CKA_CLASS, o.cls);
  if (!o.id.empty()) t.add(CKA_ID, o.id);
  if (!o.label.empty()) t.add(CKA_LABEL, o.label);
  return findObjects(m, s, t, rv);
}

// One session serves four of the five rules, and private-objects-hidden opens a second one. Login
// state belongs to the application and not to a session, so that rule's logout and login reach the
// shared session too, and the login is renewed after it. Object handles are looked up afresh
// inside each rule and not carried across the logout.
void objectRules(Context& c) {
  const Module& m = c.m;
  const char* kTitles[][2] = {
      {"find-cursor", "Object search cursors hand out every object once"},
      {"private-objects-hidden", "Private objects stay hidden until the user logs in"},
      {"objects-expected", "The token holds the expected objects"},
      {"attribute-read", "Attribute reads size, fill and refuse short buffers and unknown types"},
      {"attribute-sensitive", "Sensitive key values cannot be read"},
  };
  // All five rules search or read attributes, so a single unsupported function skips the whole
  // group, with a report line for each rule.
  for (const char* fn : {"C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_GetAttributeValue"})
    if (!c.e.supports(fn)) {
      for (const auto& t : kTitles) c.report.skip(t[0], t[1], std::string(fn) + " is marked unsupported");
      return;
    }

  Session s(m, c.slot, false);
  // False for an empty PIN, a session that did not open or a refused login. Rules that need
  // private objects test this flag and skip, and the cursor rule drops its count check.
  const bool loggedIn = s.ok() && !c.o.pin.empty() && login(m, s, CKU_USER, c.o.pin) == CKR_OK;

  c.report.rule(kTitles[0][0], kTitles[0][1], [&](Rule& r) {
    if (!r.expectRv(s.openRv(), CKR_OK, "C_OpenSession")) return;
    CK_OBJECT_HANDLE h;
    CK_ULONG n = 0;
    // These two calls must come before the first walk, while the session has never had a search
    // started on it.
    r.expectRv(m->C_FindObjects(s, &h, 1, &n), CKR_OPERATION_NOT_INITIALIZED,
               "C_FindObjects without C_FindObjectsInit");
    r.expectRv(m->C_FindObjectsFinal(s), CKR_OPERATION_NOT_INITIALIZED,
               "C_FindObjectsFinal without C_FindObjectsInit");
    // One handle a call forces the module to keep its position between calls, while 1000 usually
    // empties the cursor at once. Different results point to a cursor that loses or repeats
    // objects at the seams.
    const auto one = walk(r, m, s, 1);
    const auto many = walk(r, m, s, 1000);
    // Compared as sets, since the order of handles may differ between two searches. Repeats vanish
    // here, but walk has already recorded them.
    r.check(std::set<CK_OBJECT_HANDLE>(one.begin(), one.end()) ==
                std::set<CK_OBJECT_HANDLE>(many.begin(), many.end()),
            "searches one handle at a time and all at once found " + std::to_string(one.size()) + " and " +
                std::to_string(many.size()) + " objects");
    // Without a login the private objects are hidden and the count would fall short. More objects
    // than expected are accepted, because the expected file need not list everything the token
    // holds.
    if (loggedIn)
      r.check(many.size() >= c.e.objects.size(), "found " + std::to_string(many.size()) +
                                                     " objects, the token is expected to hold " +
                                                     std::to_string(c.e.objects.size()));
    if (r.expectRv(m->C_FindObjectsInit(s, nullptr, 0), CKR_OK, "C_FindObjectsInit")) {
      // The refused second init must leave the first search open, which is why C_FindObjectsFinal
      // is still expected to succeed right after it.
      r.expectRv(m->C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE,
                 "C_FindObjectsInit during a search");
      r.expectRv(m->C_FindObjectsFinal(s), CKR_OK, "C_FindObjectsFinal");
      r.expectRv(m->C_FindObjects(s, &h, 1, &n), CKR_OPERATION_NOT_INITIALIZED,
                 "C_FindObjects after C_FindObjectsFinal");
    }
  });

  c.report.rule(kTitles[1][0], kTitles[1][1], [&](Rule& r) {
    if (c.o.pin.empty()) return r.skip("no user PIN given");
    // Opened inside the rule because the login state is about to change. The shared session stays
    // open meanwhile and loses its login as well.
    Session pub(m, c.slot, false);
    if (!r.expectRv(pub.openRv(), CKR_OK, "C_OpenSession")) return;
    // The suite's own session above is logged in; this one shares the login, so log out first.
    m->C_Logout(pub);
    CK_RV rv;
    Template priv;
    priv.flag(CKA_PRIVATE, true);
    // A search that fails could also come back empty, so rv is checked next to keep an error from
    // passing as "nothing visible".
    const auto visible = findObjects(m, pub, priv, rv);
    r.expectRv(rv, CKR_OK, "the search for CKA_PRIVATE objects");
    r.check(visible.empty(), std::to_string(visible.size()) + " private objects are visible before login");
    for (const auto& o : c.e.objects) {
      if (o.cls != CKO_PRIVATE_KEY) continue;
      // Searched by class, id and label as well, which catches a private key the module shows
      // without marking it CKA_PRIVATE.
      r.check(findExpected(m, pub, o, rv).empty(), o.describe() + " is visible before login");
    }
    // Must succeed before the second half of the rule: the same searches that had to come back
    // empty now have to find their keys, proving that the login made the difference.
    if (!r.expectRv(login(m, pub, CKU_USER, c.o.pin), CKR_OK, "C_Login")) return;
    for (const auto& o : c.e.objects)
      if (o.cls == CKO_PRIVATE_KEY)
        r.check(!findExpected(m, pub, o, rv).empty(), o.describe() + " is not found after login");
  });
  // The login above was the session's too; keep the suite's session logged in.
  if (loggedIn) login(m, s, CKU_USER, c.o.pin);

  c.report.rule(kTitles[2][0], kTitles[2][1], [&](Rule& r) {
    if (c.e.objects.empty()) return r.skip("the expected file lists no objects");
    if (!loggedIn) return r.skip("the user is not logged in");
    for (const auto& o : c.e.objects) {
      CK_RV rv;
      const auto found = findExpected(m, s, o, rv);
      // Two matches fail just like none, since an ambiguous id or label would leave it open which
      // object the later checks read. The loop then goes on to the next expected object.
      if (!r.check(found.size() == 1, o.describe() + ": " + std::to_string(found.size()) +
                                          " objects found (" + rvName(rv) + ")"))
        continue;
      const CK_OBJECT_HANDLE h = found[0];
      // The search already filtered on these values. Reading them back checks that the search and
      // the attribute read agree with each other.
      r.check(ulongAttribute(m, s, h, CKA_CLASS, rv) == o.cls && rv == CKR_OK,
              o.describe() + ": wrong CKA_CLASS");
      if (!o.id.empty()) r.check(attribute(m, s, h, CKA_ID, rv) == o.id, o.describe() + ": wrong CKA_ID");
      if (!o.label.empty())
        r.check(attribute(m, s, h, CKA_LABEL, rv) == o.label, o.describe() + ": wrong CKA_LABEL");
      // The key type is optional in the expected file. An absent one must not be confused with
      // CKK_RSA, whose value is 0, so presence is tested apart from the value.
      if (o.keyType) {
        const CK_ULONG type = ulongAttribute(m, s, h, CKA_KEY_TYPE, rv);
        r.check(rv == CKR_OK && type == *o.keyType, o.describe() + ": CKA_KEY_TYPE is " + hex(type));
      }
      if (o.bits && o.keyType == CKK_RSA) {
        const std::string modulus = attribute(m, s, h, CKA_MODULUS, rv);
        // Size is counted in whole bytes: 256 bytes give 2048 bits. A modulus returned with an
        // extra leading zero byte counts as 2056 and fails.
        r.check(modulus.size() * 8 == o.bits, o.describe() + ": a modulus of " +
                                                  std::to_string(modulus.size() * 8) + " bits, expected " +
                                                  std::to_string(o.bits));
      } else if (o.bits && o.keyType == CKK_AES) {
        // CKA_VALUE_LEN is in bytes while the expected file counts bits, so 32 matches an expected
        // size of 256.
        const CK_ULONG bytes = ulongAttribute(m, s, h, CKA_VALUE_LEN, rv);
        r.check(bytes * 8 == o.bits, o.describe() + ": CKA_VALUE_LEN of " + std::to_string(bytes) + " bytes");
      }
    }
  });

  c.report.rule(kTitles[3][0], kTitles[3][1], [&](Rule& r) {
    // Ends on the last labelled object that is not a private key, or on the first labelled private
    // key if there is no other kind. For private A, public B, private C it picks B, which can be
    // read without a login.
    const ObjectExpectation* target = nullptr;
    for (const auto& o : c.e.objects)
      if (!o.label.empty() && (!target || o.cls != CKO_PRIVATE_KEY)) target = &o;
    if (!target) return r.skip("the expected file lists no object with a label");
    if (!loggedIn && target->cls == CKO_PRIVATE_KEY) return r.skip("the user is not logged in");
    CK_RV rv;
    const auto found = findExpected(m, s, *target, rv);
    if (!r.check(!found.empty(), target->describe() + " is not found")) return;
    const CK_OBJECT_HANDLE h = found[0];
    const std::string& label = target->label;

    // A null pointer asks for the size alone, so the length passed in does not matter and the
    // module must replace it with the label's size.
    CK_ATTRIBUTE a{CKA_LABEL, nullptr, 0};
    if (r.expectRv(m->C_GetAttributeValue(s, h, &a, 1), CKR_OK, "C_GetAttributeValue(CKA_LABEL, NULL)"))
      r.check(a.ulValueLen == label.size(), "the size query gives " + std::to_string(a.ulValueLen) +
                                                " bytes for a " + std::to_string(label.size()) +
                                                "-byte label");
    // Eight spare bytes of a known pattern behind the label's size make an overrun visible.
    std::string room(label.size() + 8, '\x5a');
    // For a 5-byte label the room is 13 bytes and the module is told 4. Bytes 4 to 12, nine in
    // all, must keep the pattern; the first four may have been written.
    a = {CKA_LABEL, room.data(), label.size() - 1};
    r.expectRv(m->C_GetAttributeValue(s, h, &a, 1), CKR_BUFFER_TOO_SMALL,
               "C_GetAttributeValue with room for one byte less");
    r.check(a.ulValueLen == CK_UNAVAILABLE_INFORMATION, "after CKR_BUFFER_TOO_SMALL ulValueLen is " +
                                                            hex(a.ulValueLen) +
                                                            ", expected CK_UNAVAILABLE_INFORMATION");
    r.check(room.compare(label.size() - 1, 9, std::string(9, '\x5a')) == 0,
            "C_GetAttributeValue wrote past the room it was given");
    // Set up anew because the refused call left ulValueLen at CK_UNAVAILABLE_INFORMATION, which as
    // an input would claim a huge buffer.
    a = {CKA_LABEL, room.data(), room.size()};
    if (r.expectRv(m->C_GetAttributeValue(s, h, &a, 1), CKR_OK, "C_GetAttributeValue(CKA_LABEL)"))
      r.check(a.ulValueLen == label.size() && room.compare(0, label.size(), label) == 0,
              "CKA_LABEL reads back wrong");

    // The buffer is ample here, so the unknown type is the one thing wrong with the request.
    a = {kNoAttribute, room.data(), room.size()};
    r.expectRv(m->C_GetAttributeValue(s, h, &a, 1), CKR_ATTRIBUTE_TYPE_INVALID,
               "C_GetAttributeValue(undefined type)");
    r.check(a.ulValueLen == CK_UNAVAILABLE_INFORMATION,
            "an undefined type leaves ulValueLen " + hex(a.ulValueLen));

    // Every attribute of a template is processed, whatever the others give.
    std::string labelRoom(label.size(), '\0');
    CK_OBJECT_CLASS cls = kMark;
    // The undefined type stands first on purpose: a module that stops at the first error leaves
    // labelRoom zeroed and cls at kMark, and the check below fails.
    CK_ATTRIBUTE mixed[] = {{kNoAttribute, room.data(), room.size()},
                            {CKA_LABEL, labelRoom.data(), labelRoom.size()},
                            {CKA_CLASS, &cls, sizeof cls}};
    r.expectRv(m->C_GetAttributeValue(s, h, mixed, 3), CKR_ATTRIBUTE_TYPE_INVALID,
               "C_GetAttributeValue(undefined type, CKA_LABEL, CKA_CLASS)");
    r.check(labelRoom == label && cls == target->cls,
            "the valid attributes beside an undefined one are not filled");

    a = {CKA_LABEL, room.data(), room.size()};
    r.expectRv(m->C_GetAttributeValue(s, CK_INVALID_HANDLE, &a, 1), CKR_OBJECT_HANDLE_INVALID,
               "C_GetAttributeValue on CK_INVALID_HANDLE");
  });

  c.report.rule(kTitles[4][0], kTitles[4][1], [&](Rule& r) {
    if (!loggedIn) return r.skip("the user is not logged in");
    int checked = 0;
    for (const auto& o : c.e.objects) {
      if (o.cls != CKO_PRIVATE_KEY && o.cls != CKO_SECRET_KEY) continue;
      CK_RV rv;
      const auto found = findExpected(m, s, o, rv);
      if (found.empty()) continue;
      const CK_OBJECT_HANDLE h = found[0];
      const bool sensitive = flagAttribute(m, s, h, CKA_SENSITIVE, rv);
      const bool extractable = flagAttribute(m, s, h, CKA_EXTRACTABLE, rv);
      // A key is protected if it is sensitive or not extractable, so only one that is neither gets
      // passed over. A non-sensitive key with CKA_EXTRACTABLE false is still tested.
      if (!sensitive && extractable) continue;
      // An RSA private key keeps its secret in the private exponent, while the EC and AES keys
      // used here keep it in CKA_VALUE.
      const CK_ATTRIBUTE_TYPE secret = o.keyType == CKK_RSA ? CKA_PRIVATE_EXPONENT : CKA_VALUE;
      const std::string name = secret == CKA_VALUE ? "CKA_VALUE" : "CKA_PRIVATE_EXPONENT";
      std::string room(1024, '\0');
      CK_ULONG cls = kMark;
      // The first entry asks just for the size, since even the length of a protected value must be
      // withheld. CKA_CLASS beside it must still be filled in the same call.
      CK_ATTRIBUTE t[] = {{secret, nullptr, 0}, {CKA_CLASS, &cls, sizeof cls}};
      r.expectRv(m->C_GetAttributeValue(s, h, t, 2), CKR_ATTRIBUTE_SENSITIVE,
                 o.describe() + ": C_GetAttributeValue(" + name + " size, CKA_CLASS)");
      r.check(t[0].ulValueLen == CK_UNAVAILABLE_INFORMATION,
              o.describe() + ": the size of " + name + " is given as " + std::to_string(t[0].ulValueLen));
      r.check(cls == o.cls, o.describe() + ": CKA_CLASS beside a sensitive attribute is not filled");
      t[0] = {secret, room.data(), room.size()};
      r.expectRv(m->C_GetAttributeValue(s, h, t, 1), CKR_ATTRIBUTE_SENSITIVE,
                 o.describe() + ": reading " + name);
      // The return code alone is not trusted: a module could report the error and copy the value
      // anyway, which would show as nonzero bytes in room.
      r.check(t[0].ulValueLen == CK_UNAVAILABLE_INFORMATION && room == std::string(1024, '\0'),
              o.describe() + ": " + name + " was handed out");
      ++checked;
    }
    // Keeps the rule from passing when it tested nothing, as with a token whose expected keys are
    // all missing or openly extractable.
    if (checked == 0) r.skip("no expected key is sensitive or unextractable");
  });
  if (loggedIn) m->C_Logout(s);
}

}  // namespace p11suite
