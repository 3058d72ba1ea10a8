// The standard's contract for the module frame, slots and tokens, mechanisms, function support,
// sessions and logins. Objects and cryptographic operations are in objects.cpp and operations.cpp.
#include <algorithm>
#include <cstring>
#include <set>

#include "names.h"
#include "rules.h"
#include "suite.h"

namespace p11suite {

namespace {

// A mechanism and an attribute type that no standard defines and that lie below the vendor range.
constexpr CK_MECHANISM_TYPE kNoMechanism = 0x7FFFFFF0;

// Turns a session state into text for failure messages. A value outside the five defined states
// falls to the default, so a module that reports nonsense still gives a readable message.
const char* stateName(CK_STATE s) {
  switch (s) {
    case CKS_RO_PUBLIC_SESSION:
      return "CKS_RO_PUBLIC_SESSION";
    case CKS_RO_USER_FUNCTIONS:
      return "CKS_RO_USER_FUNCTIONS";
    case CKS_RW_PUBLIC_SESSION:
      return "CKS_RW_PUBLIC_SESSION";
    case CKS_RW_USER_FUNCTIONS:
      return "CKS_RW_USER_FUNCTIONS";
    case CKS_RW_SO_FUNCTIONS:
      return "CKS_RW_SO_FUNCTIONS";
    default:
      return "an unknown state";
  }
}

// Reads the state through C_GetSessionInfo and compares it with the one wanted. When the call
// itself fails there is no state to judge, so only the return code is reported and the comparison
// is left out. The text in when is appended to both messages, which tells apart several checks
// within one rule.
void expectState(Rule& r, const Session& s, CK_STATE want, const std::string& when) {
  CK_RV rv;
  CK_STATE got = s.state(rv);
  if (!r.expectRv(rv, CKR_OK, "C_GetSessionInfo " + when)) return;
  r.check(got == want, std::string("session ") + hex(s.handle()) + " is in " + stateName(got) + " " + when +
                           ", expected " + stateName(want));
}

// A PIN of the same length that is not the right one.
std::string wrongPin(const std::string& pin) {
  std::string w = pin.empty() ? "0000" : pin;
  // Changing the last character to '0', or to '1' when it is '0' already, makes the result differ
  // for every input: "1234" becomes "1230", "1230" becomes "1231", and an empty PIN gives "0001".
  // The length stays that of a non-empty PIN, so a refusal cannot be put down to a length outside
  // the token's range.
  w.back() = w.back() == '0' ? '1' : '0';
  return w;
}

// Has to run before the module's first C_Initialize: the second rule here expects the
// uninitialised state. C_GetFunctionList is one of the few calls the standard allows that early,
// so the list can be examined at this point.
void frameBeforeInitialize(Context& c) {
  const Module& m = c.m;
  c.report.rule("function-list", "C_GetFunctionList hands out a complete version 2 list", [&](Rule& r) {
    auto get = reinterpret_cast<CK_C_GetFunctionList>(m.library().symbol("C_GetFunctionList"));
    r.expectRv(get(nullptr), CKR_ARGUMENTS_BAD, "C_GetFunctionList(NULL)");
    CK_FUNCTION_LIST* f = m.f();
    const std::string version = std::to_string(f->version.major) + "." + std::to_string(f->version.minor);
    // An expected version must match in both major and minor number. Without one, any 2.x list
    // passes, so 2.20 and 2.40 are both accepted.
    if (c.e.functionListVersion)
      r.check(f->version.major == c.e.functionListVersion->major &&
                  f->version.minor == c.e.functionListVersion->minor,
              "the list's version is " + version + ", expected " +
                  std::to_string(c.e.functionListVersion->major) + "." +
                  std::to_string(c.e.functionListVersion->minor));
    else
      r.check(f->version.major == 2, "the list's version is " + version + ", expected 2.x");
    // The entries follow the version without a gap; none may be empty.
    auto entries = reinterpret_cast<void* const*>(&f->C_Initialize);
    // The list is read as an array of pointers, so the name at index i must belong to the i-th
    // function in CK_FUNCTION_LIST. A name inserted out of order in functionNames() would not
    // break the test for NULL, but the message would blame the wrong function.
    for (size_t i = 0; i < functionNames().size(); ++i)
      r.check(entries[i] != nullptr, "the list has no entry for " + functionNames()[i]);
    // Fetches the list again through its own entry, not through the exported symbol. The new
    // pointer is dereferenced only once the call has succeeded and keepList() has accepted it;
    // comparing C_Initialize then shows whether both lists lead to the same functions.
    CK_FUNCTION_LIST* again = nullptr;
    if (r.expectRv(f->C_GetFunctionList(&again), CKR_OK, "C_GetFunctionList from the list") &&
        keepList(again))
      r.check(again->C_Initialize == f->C_Initialize, "a second list points at other functions");
  });

  c.report.rule(
      "not-initialized", "Calls before C_Initialize answer CKR_CRYPTOKI_NOT_INITIALIZED", [&](Rule& r) {
        // The output arguments are valid ones, so the missing initialisation is the only thing
        // left to complain about. A NULL here could bring CKR_ARGUMENTS_BAD instead and blur the
        // result.
        CK_INFO info;
        CK_ULONG n = 0;
        r.expectRv(m->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED, "C_GetInfo");
        r.expectRv(m->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED, "C_GetSlotList");
        // This C_Finalize has to be refused as well, as there is nothing to end yet. The real
        // C_Initialize follows in runConformance().
        r.expectRv(m->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED, "C_Finalize");
      });
}

// Expects a library that has been initialised exactly once. The repeated C_Initialize must be
// refused without disturbing the running library, since the next rule and everything after it go
// on using it.
void frameAfterInitialize(Context& c) {
  const Module& m = c.m;
  c.report.rule("initialize-twice", "A second C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED",
                [&](Rule& r) {
                  r.expectRv(m.initialize(), CKR_CRYPTOKI_ALREADY_INITIALIZED, "the second C_Initialize");
                });

  c.report.rule("info", "C_GetInfo describes the library in padded text", [&](Rule& r) {
    r.expectRv(m->C_GetInfo(nullptr), CKR_ARGUMENTS_BAD, "C_GetInfo(NULL)");
    CK_INFO info;
    // Zeroing first makes the outcome definite if the module returns CKR_OK without filling the
    // structure: the major version then reads 0 and fails the comparison with 2 below, where stack
    // leftovers might have passed by chance.
    std::memset(&info, 0, sizeof info);
    if (!r.expectRv(m->C_GetInfo(&info), CKR_OK, "C_GetInfo")) return;
    const CK_ULONG major = info.cryptokiVersion.major;
    // With an expected major version the match must be exact; without one, 2 and anything above it
    // pass.
    if (c.e.cryptokiMajor)
      r.check(major == *c.e.cryptokiMajor, "cryptoki version " + std::to_string(major) + ", expected " +
                                               std::to_string(*c.e.cryptokiMajor));
    else
      r.check(major >= 2, "cryptoki version " + std::to_string(major) + " is below 2");
    r.check(info.flags == 0, "flags are " + hex(info.flags) + "; the standard reserves them (0)");
    r.check(isPaddedText(info.manufacturerID, sizeof info.manufacturerID) &&
                isPaddedText(info.libraryDescription, sizeof info.libraryDescription),
            "manufacturerID or libraryDescription holds a NUL byte instead of blank padding");
    // The comparison uses the text without its blank padding, so the expected file can hold the
    // plain string. An empty expectation means that the field is not compared.
    const std::string maker = trimmed(info.manufacturerID, sizeof info.manufacturerID);
    const std::string description = trimmed(info.libraryDescription, sizeof info.libraryDescription);
    if (!c.e.manufacturer.empty())
      r.check(maker == c.e.manufacturer,
              "manufacturerID is \"" + maker + "\", expected \"" + c.e.manufacturer + "\"");
    if (!c.e.description.empty())
      r.check(description == c.e.description,
              "libraryDescription is \"" + description + "\", expected \"" + c.e.description + "\"");
  });
}

// Takes the full list and the list of slots with a token once, and lets the rules below compare
// the module's other answers with them. The rules capture both lists by reference, so they have to
// run before this function returns.
void slotsAndTokens(Context& c) {
  const Module& m = c.m;
  CK_RV rv;
  const std::vector<CK_SLOT_ID> all = slotList(m, false, rv);
  const std::vector<CK_SLOT_ID> present = slotList(m, true, rv);
  auto in = [](const std::vector<CK_SLOT_ID>& list, CK_SLOT_ID s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };

  c.report.rule("slot-list", "C_GetSlotList sizes, fills and refuses short buffers", [&](Rule& r) {
    r.expectRv(m->C_GetSlotList(CK_FALSE, nullptr, nullptr), CKR_ARGUMENTS_BAD, "C_GetSlotList(count NULL)");
    CK_ULONG n = 0;
    if (!r.expectRv(m->C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK, "C_GetSlotList(list NULL)")) return;
    // The count from the size query must agree with the list fetched earlier. This assumes that no
    // slot appears or disappears while the suite runs.
    r.check(n == all.size(), "the size query says " + std::to_string(n) + " slots, the list holds " +
                                 std::to_string(all.size()));
    // A set drops duplicates, so the sizes differ as soon as one ID repeats: the list 1, 2, 2 has
    // three entries but gives a set of two.
    r.check(std::set<CK_SLOT_ID>(all.begin(), all.end()).size() == all.size(), "a slot ID is listed twice");
    for (CK_SLOT_ID s : present)
      r.check(in(all, s), "present slot " + hex(s) + " is missing from the full list");
    // With a single slot the shortened count would be 0, so the check is made only where a short
    // buffer still has room for at least one entry.
    if (all.size() >= 2) {
      // The vector has room for every slot although the module is told of one less, so an overrun
      // lands in memory that belongs to the test and shows as a changed marker. With three slots
      // the module is given a count of 2, must return 3 in it, and must leave room[2] alone.
      std::vector<CK_SLOT_ID> room(all.size(), 0xA5A5A5A5);
      CK_ULONG small = all.size() - 1;
      r.expectRv(m->C_GetSlotList(CK_FALSE, room.data(), &small), CKR_BUFFER_TOO_SMALL,
                 "C_GetSlotList with room for one slot less");
      r.check(small == all.size(), "after CKR_BUFFER_TOO_SMALL the count is " + std::to_string(small) +
                                       ", expected the needed " + std::to_string(all.size()));
      r.check(room.back() == 0xA5A5A5A5, "C_GetSlotList wrote past the room it was given");
    }
  });

  c.report.rule(
      "token-present-flag", "CKF_TOKEN_PRESENT is set exactly on the slots that hold a token", [&](Rule& r) {
        r.check(in(present, c.slot), "the token's slot " + hex(c.slot) + " is not in C_GetSlotList(CK_TRUE)");
        for (CK_SLOT_ID s : all) {
          CK_SLOT_INFO info;
          if (!r.expectRv(m->C_GetSlotInfo(s, &info), CKR_OK, "C_GetSlotInfo(" + hex(s) + ")")) continue;
          const bool flagged = info.flags & CKF_TOKEN_PRESENT;
          // Comparing the two truth values catches both directions: a flag on a slot missing from
          // the token list, and a listed slot without the flag.
          r.check(flagged == in(present, s),
                  "slot " + hex(s) + (flagged ? " has" : " lacks") + " CKF_TOKEN_PRESENT but is" +
                      (in(present, s) ? "" : " not") + " in C_GetSlotList(CK_TRUE)");
          // In the standard only a removable device can be absent, so a slot with neither flag
          // contradicts itself.
          r.check(flagged || (info.flags & CKF_REMOVABLE_DEVICE),
                  "slot " + hex(s) + " is not removable yet holds no token");
          r.check(isPaddedText(info.slotDescription, sizeof info.slotDescription) &&
                      isPaddedText(info.manufacturerID, sizeof info.manufacturerID),
                  "slot " + hex(s) + " has a NUL byte in its padded text");
        }
      });

  // One above the highest listed ID cannot be in the list, even if the IDs have gaps: slots 0, 1
  // and 5 give 6. The fixed value serves when there are no slots, where max_element would return
  // end(), which must not be dereferenced.
  const CK_SLOT_ID invalid = all.empty() ? 0x7FFFFF : *std::max_element(all.begin(), all.end()) + 1;
  c.report.rule("slot-id-invalid", "A slot ID that is not listed answers CKR_SLOT_ID_INVALID", [&](Rule& r) {
    CK_SLOT_INFO si;
    CK_TOKEN_INFO ti;
    CK_ULONG n = 0;
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    r.expectRv(m->C_GetSlotInfo(invalid, &si), CKR_SLOT_ID_INVALID, "C_GetSlotInfo");
    r.expectRv(m->C_GetTokenInfo(invalid, &ti), CKR_SLOT_ID_INVALID, "C_GetTokenInfo");
    r.expectRv(m->C_GetMechanismList(invalid, nullptr, &n), CKR_SLOT_ID_INVALID, "C_GetMechanismList");
    CK_RV rv = m->C_OpenSession(invalid, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    // If the module wrongly opens a session, it is closed at once. Left open, it could upset the
    // session counts and login states that later rules check. The return code is kept in rv and
    // judged afterwards.
    if (rv == CKR_OK) m->C_CloseSession(h);
    r.expectRv(rv, CKR_SLOT_ID_INVALID, "C_OpenSession");
  });

  c.report.rule("token-info", "C_GetTokenInfo describes the token as expected", [&](Rule& r) {
    CK_TOKEN_INFO info;
    if (!r.expectRv(m->C_GetTokenInfo(c.slot, &info), CKR_OK, "C_GetTokenInfo")) return;
    // The label is compared only if the token was asked for by label; otherwise there is no
    // expected value.
    if (!c.o.token.label.empty()) {
      const std::string label = trimmed(info.label, sizeof info.label);
      r.check(label == c.o.token.label, "label \"" + label + "\", expected \"" + c.o.token.label + "\"");
    }
    r.check(isPaddedText(info.label, sizeof info.label) &&
                isPaddedText(info.manufacturerID, sizeof info.manufacturerID) &&
                isPaddedText(info.model, sizeof info.model) &&
                isPaddedText(info.serialNumber, sizeof info.serialNumber),
            "a text field holds a NUL byte instead of blank padding");
    // Checks one flag in either direction, so with want false a flag that is set is the failure.
    // The conversion to bool is needed because the masked value is the flag's own bit and not 1.
    auto flag = [&](CK_FLAGS f, bool want, const char* name) {
      r.check(bool(info.flags & f) == want,
              std::string(name) + (want ? " is missing" : " is set") + " (flags " + hex(info.flags) + ")");
    };
    flag(CKF_TOKEN_INITIALIZED, true, "CKF_TOKEN_INITIALIZED");
    flag(CKF_LOGIN_REQUIRED, c.e.loginRequired, "CKF_LOGIN_REQUIRED");
    // A user PIN is demanded only of tokens that are expected to require a login; for others the
    // flag may have either value.
    if (c.e.loginRequired) flag(CKF_USER_PIN_INITIALIZED, true, "CKF_USER_PIN_INITIALIZED");
    flag(CKF_RNG, c.e.rng, "CKF_RNG");
    // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG and not a length. Comparing it as a
    // number would make an unknown minimum look larger than any real maximum.
    if (info.ulMinPinLen != CK_UNAVAILABLE_INFORMATION && info.ulMaxPinLen != CK_UNAVAILABLE_INFORMATION)
      r.check(info.ulMinPinLen <= info.ulMaxPinLen, "ulMinPinLen is above ulMaxPinLen");
    if (!c.o.pin.empty() && info.ulMaxPinLen != CK_UNAVAILABLE_INFORMATION)
      r.check(c.o.pin.size() >= info.ulMinPinLen && c.o.pin.size() <= info.ulMaxPinLen,
              "the user PIN's length lies outside ulMinPinLen..ulMaxPinLen");
    // Only the first slot without a token is asked, as the break below ends the loop. If all slots
    // hold a token, this part checks nothing.
    for (CK_SLOT_ID s : all)
      if (!in(present, s)) {
        CK_TOKEN_INFO none;
        r.expectRv(m->C_GetTokenInfo(s, &none), CKR_TOKEN_NOT_PRESENT,
                   "C_GetTokenInfo on empty slot " + hex(s));
        break;
      }
  });
}

// Compares the token's mechanisms with the expected file, first as a list and then one by one with
// their flags and key sizes. Each rule makes its own size query, so one can be skipped or fail
// without affecting the others.
void mechanisms(Context& c) {
  const Module& m = c.m;
  c.report.rule("mechanism-list", "C_GetMechanismList lists what the expected file lists", [&](Rule& r) {
    if (!c.needs(r, {"C_GetMechanismList"})) return;
    r.expectRv(m->C_GetMechanismList(c.slot, nullptr, nullptr), CKR_ARGUMENTS_BAD,
               "C_GetMechanismList(count NULL)");
    CK_ULONG n = 0;
    if (!r.expectRv(m->C_GetMechanismList(c.slot, nullptr, &n), CKR_OK, "C_GetMechanismList(list NULL)"))
      return;
    // The extra element at index n is a guard that the module must not touch. It also keeps data()
    // from being NULL when n is 0; a NULL pointer would turn the call into another size query.
    std::vector<CK_MECHANISM_TYPE> list(n + 1, 0xA5A5A5A5);
    CK_ULONG got = n;
    if (!r.expectRv(m->C_GetMechanismList(c.slot, list.data(), &got), CKR_OK, "C_GetMechanismList")) return;
    r.check(got == n, "the size query says " + std::to_string(n) + ", the list call " + std::to_string(got));
    r.check(list[n] == 0xA5A5A5A5, "C_GetMechanismList wrote past the room it was given");
    // Drops the guard and anything the module did not count, so that markers are not taken for
    // mechanisms. With n = 40 and got = 38, 38 entries remain. A count above n is cut to n,
    // because growing the vector would add zeros that the module never returned.
    list.resize(std::min(got, n));
    std::set<CK_MECHANISM_TYPE> listed(list.begin(), list.end());
    r.check(listed.size() == list.size(), "a mechanism is listed twice");
    // Together the two loops demand equal sets: the first finds expected mechanisms that are
    // missing, the second finds listed ones that the file does not know. A new mechanism in the
    // module therefore needs an entry in the expected file.
    for (const auto& want : c.e.mechanisms)
      r.check(listed.count(want.type), mechanismName(want.type) + " is not listed");
    for (CK_MECHANISM_TYPE t : listed)
      r.check(c.e.mechanism(t) != nullptr, mechanismName(t) + " is listed but not in the expected file");
  });

  c.report.rule(
      "mechanism-list-buffer", "C_GetMechanismList refuses a short buffer and gives the needed count",
      [&](Rule& r) {
        if (!c.needs(r, {"C_GetMechanismList"})) return;
        CK_ULONG n = 0;
        if (!r.expectRv(m->C_GetMechanismList(c.slot, nullptr, &n), CKR_OK, "C_GetMechanismList(list NULL)"))
          return;
        // Must come before n - 1 below, which would wrap to the largest CK_ULONG for an empty list
        // and tell the module that its buffer is huge.
        if (n == 0) return r.skip("the token lists no mechanisms");
        // The buffer holds all n entries while the module is told n - 1, so writing too much
        // changes the last marker and not foreign memory. For n = 1 the count passed is 0 with a
        // non-NULL pointer, which is still a short buffer and not a size query.
        std::vector<CK_MECHANISM_TYPE> room(n, 0xA5A5A5A5);
        CK_ULONG small = n - 1;
        r.expectRv(m->C_GetMechanismList(c.slot, room.data(), &small), CKR_BUFFER_TOO_SMALL,
                   "C_GetMechanismList with room for one less");
        r.check(small == n, "after CKR_BUFFER_TOO_SMALL the count is " + std::to_string(small) +
                                ", expected the needed " + std::to_string(n));
        r.check(room.back() == 0xA5A5A5A5, "C_GetMechanismList wrote past the room it was given");
      });

  c.report.rule("mechanism-info", "C_GetMechanismInfo announces the expected operations", [&](Rule& r) {
    if (!c.needs(r, {"C_GetMechanismInfo"})) return;
    CK_MECHANISM_INFO info;
    r.expectRv(m->C_GetMechanismInfo(c.slot, kNoMechanism, &info), CKR_MECHANISM_INVALID,
               "C_GetMechanismInfo of an undefined mechanism");
    for (const auto& want : c.e.mechanisms) {
      const std::string name = mechanismName(want.type);
      // After a failure info may still hold the previous mechanism's data, so the checks below are
      // left out and the loop goes on to the next one.
      if (!r.expectRv(m->C_GetMechanismInfo(c.slot, want.type, &info), CKR_OK,
                      "C_GetMechanismInfo(" + name + ")"))
        continue;
      // Looks only for operations that the file expects. Further flags announced by the module are
      // not reported here.
      for (Op op : want.ops)
        r.check(info.flags & opFlag(op),
                name + " lacks the flag of " + opName(op) + " (flags " + hex(info.flags) + ")");
      r.check(info.ulMinKeySize <= info.ulMaxKeySize, name + " has ulMinKeySize above ulMaxKeySize");
    }
  });
}

// Calls that a module without the function answers with CKR_FUNCTION_NOT_SUPPORTED and a module with
// it refuses for their arguments, changing nothing on the token.
void functionSupport(Context& c) {
  const Module& m = c.m;
  c.report.rule(
      "function-support", "Functions marked unsupported answer CKR_FUNCTION_NOT_SUPPORTED, others do not",
      [&](Rule& r) {
        Session s(m, c.slot, true);
        if (!r.expectRv(s.openRv(), CKR_OK, "C_OpenSession")) return;
        CK_FUNCTION_LIST& f = *m.f();
        const CK_SLOT_ID slot = c.slot;
        // The mechanism is undefined, so a module that implements an Init, key or wrap function
        // should refuse it before any operation starts or any key is made.
        CK_MECHANISM bad{kNoMechanism, nullptr, 0};
        // One buffer serves as input and output for all probes, and its contents do not matter.
        // Input calls pass 8 bytes of it; len tells output calls that all 64 are available.
        CK_BYTE buf[64] = {1, 2, 3, 4, 5, 6, 7, 8};
        CK_ULONG len = sizeof buf;
        CK_OBJECT_HANDLE h1 = 0, h2 = 0;
        // Creating and generating calls pass this with a count of 0, which makes an empty
        // template. The attribute calls pass a count of 1 but an invalid object handle, so no
        // object is read or changed.
        CK_ATTRIBUTE none{CKA_LABEL, nullptr, 0};
        CK_INFO info;
        CK_SLOT_INFO slotInfo;
        CK_TOKEN_INFO tokenInfo;
        CK_MECHANISM_INFO mechInfo;
        CK_SESSION_INFO sessionInfo;
        CK_SLOT_ID eventSlot = 0;
        // A search for an undefined attribute type should match no object. Should the module
        // accept it, the search is open for C_FindObjects and ended by C_FindObjectsFinal, which
        // is why these three must stay in this order in the table.
        CK_ATTRIBUTE noClass{0x7FFFFFF0, nullptr, 0};
        // Pairs each name, as the expected file spells it, with a harmless call. The lambdas use
        // the session and the variables above by reference, so the table must not outlive this
        // block. C_CloseSession, C_CloseAllSessions and C_Finalize are not in it: if they
        // succeeded, the probes after them would have no valid session.
        const std::vector<std::pair<const char*, std::function<CK_RV()>>> probes = {
            {"C_GetInfo", [&] { return f.C_GetInfo(&info); }},
            {"C_GetSlotList", [&] { return f.C_GetSlotList(CK_FALSE, nullptr, &len); }},
            {"C_GetSlotInfo", [&] { return f.C_GetSlotInfo(slot, &slotInfo); }},
            {"C_GetTokenInfo", [&] { return f.C_GetTokenInfo(slot, &tokenInfo); }},
            {"C_GetMechanismList", [&] { return f.C_GetMechanismList(slot, nullptr, &len); }},
            {"C_GetMechanismInfo", [&] { return f.C_GetMechanismInfo(slot, kNoMechanism, &mechInfo); }},
            {"C_InitToken", [&] { return f.C_InitToken(slot, nullptr, 0, nullptr); }},
            {"C_InitPIN", [&] { return f.C_InitPIN(s, nullptr, 0); }},
            {"C_SetPIN", [&] { return f.C_SetPIN(s, nullptr, 0, nullptr, 0); }},
            {"C_GetSessionInfo", [&] { return f.C_GetSessionInfo(s, &sessionInfo); }},
            {"C_GetOperationState", [&] { return f.C_GetOperationState(s, nullptr, &len); }},
            {"C_SetOperationState", [&] { return f.C_SetOperationState(s, buf, 8, 0, 0); }},
            {"C_CreateObject", [&] { return f.C_CreateObject(s, &none, 0, &h1); }},
            {"C_CopyObject", [&] { return f.C_CopyObject(s, CK_INVALID_HANDLE, &none, 0, &h1); }},
            {"C_DestroyObject", [&] { return f.C_DestroyObject(s, CK_INVALID_HANDLE); }},
            {"C_GetObjectSize", [&] { return f.C_GetObjectSize(s, CK_INVALID_HANDLE, &len); }},
            {"C_GetAttributeValue", [&] { return f.C_GetAttributeValue(s, CK_INVALID_HANDLE, &none, 1); }},
            {"C_SetAttributeValue", [&] { return f.C_SetAttributeValue(s, CK_INVALID_HANDLE, &none, 1); }},
            {"C_FindObjectsInit", [&] { return f.C_FindObjectsInit(s, &noClass, 1); }},
            {"C_FindObjects", [&] { return f.C_FindObjects(s, &h1, 1, &len); }},
            {"C_FindObjectsFinal", [&] { return f.C_FindObjectsFinal(s); }},
            {"C_EncryptInit", [&] { return f.C_EncryptInit(s, &bad, CK_INVALID_HANDLE); }},
            {"C_Encrypt", [&] { return f.C_Encrypt(s, buf, 8, buf, &len); }},
            {"C_EncryptUpdate", [&] { return f.C_EncryptUpdate(s, buf, 8, buf, &len); }},
            {"C_EncryptFinal", [&] { return f.C_EncryptFinal(s, buf, &len); }},
            {"C_DecryptInit", [&] { return f.C_DecryptInit(s, &bad, CK_INVALID_HANDLE); }},
            {"C_Decrypt", [&] { return f.C_Decrypt(s, buf, 8, buf, &len); }},
            {"C_DecryptUpdate", [&] { return f.C_DecryptUpdate(s, buf, 8, buf, &len); }},
            {"C_DecryptFinal", [&] { return f.C_DecryptFinal(s, buf, &len); }},
            {"C_DigestInit", [&] { return f.C_DigestInit(s, &bad); }},
            {"C_Digest", [&] { return f.C_Digest(s, buf, 8, buf, &len); }},
            {"C_DigestUpdate", [&] { return f.C_DigestUpdate(s, buf, 8); }},
            {"C_DigestKey", [&] { return f.C_DigestKey(s, CK_INVALID_HANDLE); }},
            {"C_DigestFinal", [&] { return f.C_DigestFinal(s, buf, &len); }},
            {"C_SignInit", [&] { return f.C_SignInit(s, &bad, CK_INVALID_HANDLE); }},
            {"C_Sign", [&] { return f.C_Sign(s, buf, 8, buf, &len); }},
            {"C_SignUpdate", [&] { return f.C_SignUpdate(s, buf, 8); }},
            {"C_SignFinal", [&] { return f.C_SignFinal(s, buf, &len); }},
            {"C_SignRecoverInit", [&] { return f.C_SignRecoverInit(s, &bad, CK_INVALID_HANDLE); }},
            {"C_SignRecover", [&] { return f.C_SignRecover(s, buf, 8, buf, &len); }},
            {"C_VerifyInit", [&] { return f.C_VerifyInit(s, &bad, CK_INVALID_HANDLE); }},
            {"C_Verify", [&] { return f.C_Verify(s, buf, 8, buf, 8); }},
            {"C_VerifyUpdate", [&] { return f.C_VerifyUpdate(s, buf, 8); }},
            {"C_VerifyFinal", [&] { return f.C_VerifyFinal(s, buf, 8); }},
            {"C_VerifyRecoverInit", [&] { return f.C_VerifyRecoverInit(s, &bad, CK_INVALID_HANDLE); }},
            {"C_VerifyRecover", [&] { return f.C_VerifyRecover(s, buf, 8, buf, &len); }},
            {"C_DigestEncryptUpdate", [&] { return f.C_DigestEncryptUpdate(s, buf, 8, buf, &len); }},
            {"C_DecryptDigestUpdate", [&] { return f.C_DecryptDigestUpdate(s, buf, 8, buf, &len); }},
            {"C_SignEncryptUpdate", [&] { return f.C_SignEncryptUpdate(s, buf, 8, buf, &len); }},
            {"C_DecryptVerifyUpdate", [&] { return f.C_DecryptVerifyUpdate(s, buf, 8, buf, &len); }},
            {"C_GenerateKey", [&] { return f.C_GenerateKey(s, &bad, &none, 0, &h1); }},
            {"C_GenerateKeyPair", [&] { return f.C_GenerateKeyPair(s, &bad, &none, 0, &none, 0, &h1, &h2); }},
            {"C_WrapKey",
             [&] { return f.C_WrapKey(s, &bad, CK_INVALID_HANDLE, CK_INVALID_HANDLE, buf, &len); }},
            {"C_UnwrapKey", [&] { return f.C_UnwrapKey(s, &bad, CK_INVALID_HANDLE, buf, 8, &none, 0, &h1); }},
            {"C_DeriveKey", [&] { return f.C_DeriveKey(s, &bad, CK_INVALID_HANDLE, &none, 0, &h1); }},
            {"C_SeedRandom", [&] { return f.C_SeedRandom(s, buf, 8); }},
            {"C_GenerateRandom", [&] { return f.C_GenerateRandom(s, buf, 8); }},
            {"C_GetFunctionStatus", [&] { return f.C_GetFunctionStatus(s); }},
            {"C_CancelFunction", [&] { return f.C_CancelFunction(s); }},
            {"C_WaitForSlotEvent", [&] { return f.C_WaitForSlotEvent(CKF_DONT_BLOCK, &eventSlot, nullptr); }},
        };
        for (const auto& [name, call] : probes) {
          // Many probes write their result into len. Without the reset, a slot count of 2 from
          // C_GetSlotList would be passed on as the buffer size of a later call.
          len = sizeof buf;
          const CK_RV rv = call();
          // For an unsupported function only the one code will do. For a supported one any other
          // answer passes, be it CKR_OK, CKR_MECHANISM_INVALID or CKR_ARGUMENTS_BAD, because the
          // rule asks whether the function exists and not how it checks its arguments.
          if (!c.e.supports(name))
            r.check(rv == CKR_FUNCTION_NOT_SUPPORTED,
                    std::string(name) + " is marked unsupported but returned " + rvName(rv));
          else
            r.check(rv != CKR_FUNCTION_NOT_SUPPORTED,
                    std::string(name) + " answers CKR_FUNCTION_NOT_SUPPORTED but is not marked unsupported");
        }
      });
}

// The rules here count sessions, so each must start with none left open by an earlier one. Session
// objects close theirs when they go out of scope, and rules that call the module directly have to
// see to it themselves.
void sessions(Context& c) {
  const Module& m = c.m;
  c.report.rule("session-open", "Sessions open read-only or read/write in the public state", [&](Rule& r) {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    // Leaving out CKF_SERIAL_SESSION asks for a parallel session, which the standard keeps only as
    // an error case.
    r.expectRv(m->C_OpenSession(c.slot, 0, nullptr, nullptr, &h), CKR_SESSION_PARALLEL_NOT_SUPPORTED,
               "C_OpenSession without CKF_SERIAL_SESSION");
    r.expectRv(m->C_OpenSession(c.slot, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD,
               "C_OpenSession(phSession NULL)");
    CK_SESSION_INFO info;
    r.expectRv(m->C_GetSessionInfo(CK_INVALID_HANDLE, &info), CKR_SESSION_HANDLE_INVALID,
               "C_GetSessionInfo(CK_INVALID_HANDLE)");
    // The last argument chooses read/write. Both sessions stay open to the end of the rule, since
    // the token's counters are compared with them below.
    Session ro(m, c.slot, false), rw(m, c.slot, true);
    if (!r.expectRv(ro.openRv(), CKR_OK, "C_OpenSession read-only") ||
        !r.expectRv(rw.openRv(), CKR_OK, "C_OpenSession read/write"))
      return;
    r.check(ro.handle() != CK_INVALID_HANDLE && rw.handle() != CK_INVALID_HANDLE, "a session handle is 0");
    for (const Session* s : {&ro, &rw}) {
      const bool isRw = s == &rw;
      if (!r.expectRv(m->C_GetSessionInfo(*s, &info), CKR_OK, "C_GetSessionInfo")) continue;
      r.check(info.slotID == c.slot, "session " + hex(*s) + " names slot " + hex(info.slotID));
      r.check(info.state == (isRw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION),
              std::string(isRw ? "read/write" : "read-only") + " session starts in " + stateName(info.state));
      // The serial flag must be set in both sessions, while the read/write flag must be set in one
      // and clear in the other.
      r.check((info.flags & CKF_SERIAL_SESSION) && bool(info.flags & CKF_RW_SESSION) == isRw,
              "session " + hex(*s) + " has flags " + hex(info.flags));
    }
    CK_TOKEN_INFO t;
    if (r.expectRv(m->C_GetTokenInfo(c.slot, &t), CKR_OK, "C_GetTokenInfo")) {
      // A token may decline to count its sessions. If it does count, the numbers must be exactly 2
      // in total and 1 read/write, so a session leaked by an earlier rule would show up here.
      if (t.ulSessionCount != CK_UNAVAILABLE_INFORMATION)
        r.check(t.ulSessionCount == 2,
                "ulSessionCount is " + std::to_string(t.ulSessionCount) + " with 2 open");
      if (t.ulRwSessionCount != CK_UNAVAILABLE_INFORMATION)
        r.check(t.ulRwSessionCount == 1,
                "ulRwSessionCount is " + std::to_string(t.ulRwSessionCount) + " with 1 open");
    }
  });

  c.report.rule("session-handles-unique", "Open sessions have distinct non-zero handles", [&](Rule& r) {
    // Holds all sessions open until the rule ends. If each were closed after its pass, the module
    // could rightly reuse the handle, and a repeat would mean nothing.
    std::vector<std::unique_ptr<Session>> open;
    std::set<CK_SESSION_HANDLE> seen;
    // Even passes open read-only sessions and odd passes read/write ones, eight of each. The flags
    // thus differ between neighbours, which the second loop relies on.
    for (int i = 0; i < 16; ++i) {
      auto s = std::make_unique<Session>(m, c.slot, i % 2 == 1);
      // A break and not a return, so that the sessions already open still go through the flag
      // check below.
      if (!r.expectRv(s->openRv(), CKR_OK, "C_OpenSession #" + std::to_string(i + 1))) break;
      r.check(s->handle() != CK_INVALID_HANDLE, "C_OpenSession gave handle 0");
      // insert() returns false in second when the handle is already in the set, which means that
      // an open session has it.
      r.check(seen.insert(s->handle()).second,
              "C_OpenSession gave handle " + hex(s->handle()) + " to two open sessions");
      open.push_back(std::move(s));
    }
    // A handle shared by two sessions shows the flags of only one of them.
    for (size_t i = 0; i < open.size(); ++i) {
      CK_SESSION_INFO info;
      if (m->C_GetSessionInfo(*open[i], &info) == CKR_OK)
        r.check(bool(info.flags & CKF_RW_SESSION) == (i % 2 == 1),
                "session " + hex(*open[i]) + " shows the flags of another session");
    }
  });

  c.report.rule("session-close", "A closed session's handle is invalid; other sessions stay", [&](Rule& r) {
    Session a(m, c.slot, false), b(m, c.slot, false);
    if (!r.expectRv(a.openRv(), CKR_OK, "C_OpenSession") || !r.expectRv(b.openRv(), CKR_OK, "C_OpenSession"))
      return;
    // The handle is copied and released first because the rule closes the session itself and still
    // needs the number afterwards. If the object kept it, its destructor would close the handle
    // again.
    const CK_SESSION_HANDLE h = a;
    a.release();
    r.expectRv(m->C_CloseSession(h), CKR_OK, "C_CloseSession");
    CK_SESSION_INFO info;
    r.expectRv(m->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID,
               "C_GetSessionInfo of the closed session");
    r.expectRv(m->C_CloseSession(h), CKR_SESSION_HANDLE_INVALID, "C_CloseSession a second time");
    // Shows that closing one session of a slot leaves its neighbour usable, which a module that
    // closes by slot would fail.
    r.expectRv(m->C_GetSessionInfo(b, &info), CKR_OK, "C_GetSessionInfo of the other session");
  });

  c.report.rule("close-all-sessions", "C_CloseAllSessions ends every session of the slot", [&](Rule& r) {
    if (!c.needs(r, {"C_CloseAllSessions"})) return;
    std::vector<CK_SESSION_HANDLE> handles;
    for (int i = 0; i < 3; ++i) {
      // The second of the three sessions is read/write, so both kinds have to be closed.
      Session s(m, c.slot, i == 1);
      if (!r.expectRv(s.openRv(), CKR_OK, "C_OpenSession")) return;
      handles.push_back(s);
      // Lets the session outlive this pass of the loop. Otherwise the destructor would close it,
      // and the check below would pass even if C_CloseAllSessions did nothing.
      s.release();
    }
    r.expectRv(m->C_CloseAllSessions(c.slot), CKR_OK, "C_CloseAllSessions");
    for (CK_SESSION_HANDLE h : handles) {
      CK_SESSION_INFO info;
      r.expectRv(m->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID,
                 "C_GetSessionInfo of " + hex(h) + " after C_CloseAllSessions");
    }
    CK_TOKEN_INFO t;
    if (m->C_GetTokenInfo(c.slot, &t) == CKR_OK && t.ulSessionCount != CK_UNAVAILABLE_INFORMATION)
      r.check(t.ulSessionCount == 0,
              "ulSessionCount is " + std::to_string(t.ulSessionCount) + " after C_CloseAllSessions");
  });
}

// A login belongs to the whole application and not to one session, so every rule here has to log
// out before it ends or the next one starts in the wrong state. Without a user PIN, the five rules
// that need it are reported as skipped under the same ids they have below.
void logins(Context& c) {
  const Module& m = c.m;
  if (c.o.pin.empty()) {
    for (const char* id :
         {"login-wrong-pin", "login-states", "logout-not-logged-in", "login-rules", "logout-on-last-close"})
      c.report.skip(id, "user login", "no user PIN given");
    return;
  }
  const std::string& pin = c.o.pin;

  c.report.rule("login-wrong-pin", "A wrong PIN answers CKR_PIN_INCORRECT and logs nobody in", [&](Rule& r) {
    Session s(m, c.slot, false);
    if (!r.expectRv(s.openRv(), CKR_OK, "C_OpenSession")) return;
    r.expectRv(login(m, s, CKU_USER, wrongPin(pin)), CKR_PIN_INCORRECT, "C_Login with a wrong PIN");
    expectState(r, s, CKS_RO_PUBLIC_SESSION, "after a wrong PIN");
    // The right PIN afterwards resets the token's retry counter.
    r.expectRv(login(m, s, CKU_USER, pin), CKR_OK, "C_Login with the right PIN");
    // Ends the login made above. Its result is not judged, because logging out has rules of its
    // own.
    m->C_Logout(s);
  });

  c.report.rule("login-states", "Login and logout move every session of the application", [&](Rule& r) {
    Session ro(m, c.slot, false), rw(m, c.slot, true);
    if (!r.expectRv(ro.openRv(), CKR_OK, "C_OpenSession") ||
        !r.expectRv(rw.openRv(), CKR_OK, "C_OpenSession"))
      return;
    // The login goes through the read-only session and the logout further down through the
    // read/write one. Checking the other session each time shows that the state is shared and does
    // not stick to the session used.
    if (!r.expectRv(login(m, ro, CKU_USER, pin), CKR_OK, "C_Login")) return;
    expectState(r, ro, CKS_RO_USER_FUNCTIONS, "after the user's login");
    expectState(r, rw, CKS_RW_USER_FUNCTIONS, "after the user's login in another session");
    // Opened after the login, this session must start in the user state and not in the public one
    // that new sessions otherwise have.
    Session later(m, c.slot, true);
    if (r.expectRv(later.openRv(), CKR_OK, "C_OpenSession while logged in"))
      expectState(r, later, CKS_RW_USER_FUNCTIONS, "when opened after the login");
    r.expectRv(m->C_Logout(rw), CKR_OK, "C_Logout");
    expectState(r, ro, CKS_RO_PUBLIC_SESSION, "after logout");
    expectState(r, rw, CKS_RW_PUBLIC_SESSION, "after logout");
    // If this session failed to open, that has been reported already and there is no handle to ask
    // about.
    if (later.ok()) expectState(r, later, CKS_RW_PUBLIC_SESSION, "after logout");
  });

  c.report.rule("logout-not-logged-in", "C_Logout without a login answers CKR_USER_NOT_LOGGED_IN",
                [&](Rule& r) {
                  Session s(m, c.slot, true);
                  if (!r.expectRv(s.openRv(), CKR_OK, "C_OpenSession")) return;
                  r.expectRv(m->C_Logout(s), CKR_USER_NOT_LOGGED_IN, "C_Logout without a login");
                  if (!r.expectRv(login(m, s, CKU_USER, pin), CKR_OK, "C_Login")) return;
                  r.expectRv(m->C_Logout(s), CKR_OK, "C_Logout");
                  r.expectRv(m->C_Logout(s), CKR_USER_NOT_LOGGED_IN, "a second C_Logout");
                });

  c.report.rule("login-rules", "Double logins, other users, bad handles and unknown user types are refused",
                [&](Rule& r) {
                  Session s(m, c.slot, true);
                  if (!r.expectRv(s.openRv(), CKR_OK, "C_OpenSession")) return;
                  r.expectRv(login(m, CK_INVALID_HANDLE, CKU_USER, pin), CKR_SESSION_HANDLE_INVALID,
                             "C_Login on CK_INVALID_HANDLE");
                  // The bad user type is tried while nobody is logged in; later,
                  // CKR_USER_ALREADY_LOGGED_IN could be a fitting answer and hide whether the type
                  // is checked at all.
                  r.expectRv(login(m, s, 0x7777, pin), CKR_USER_TYPE_INVALID, "C_Login as user type 0x7777");
                  if (!r.expectRv(login(m, s, CKU_USER, pin), CKR_OK, "C_Login")) return;
                  r.expectRv(login(m, s, CKU_USER, pin), CKR_USER_ALREADY_LOGGED_IN, "a second C_Login");
                  // Tried only with an SO PIN at hand and a module expected to support that login.
                  // The PIN is the right one, so the user's login is the only ground for refusal.
                  if (!c.o.soPin.empty() && c.e.soLogin)
                    r.expectRv(login(m, s, CKU_SO, c.o.soPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
                               "C_Login as security officer while the user is logged in");
                  r.expectRv(m->C_Logout(s), CKR_OK, "C_Logout");
                });

  if (c.e.soLogin && !c.o.soPin.empty()) {
    c.report.rule("so-login", "The security officer logs in only with read/write sessions", [&](Rule& r) {
      // Held by pointer so that it can be closed in the middle of the rule while the read/write
      // session stays open.
      auto ro = std::make_unique<Session>(m, c.slot, false);
      Session rw(m, c.slot, true);
      if (!r.expectRv(ro->openRv(), CKR_OK, "C_OpenSession") ||
          !r.expectRv(rw.openRv(), CKR_OK, "C_OpenSession"))
        return;
      r.expectRv(login(m, rw, CKU_SO, c.o.soPin), CKR_SESSION_READ_ONLY_EXISTS,
                 "C_Login as security officer while a read-only session is open");
      // Closing the read-only session removes the obstacle, so the same login with the same PIN
      // must now succeed.
      ro.reset();
      if (!r.expectRv(login(m, rw, CKU_SO, c.o.soPin), CKR_OK, "C_Login as security officer")) return;
      expectState(r, rw, CKS_RW_SO_FUNCTIONS, "after the security officer's login");
      CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
      CK_RV rv = m->C_OpenSession(c.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
      // A read-only session opened here against the rule is closed again, as it would remain open
      // for the rules that follow.
      if (rv == CKR_OK) m->C_CloseSession(h);
      r.expectRv(rv, CKR_SESSION_READ_WRITE_SO_EXISTS,
                 "C_OpenSession read-only while the officer is logged in");
      r.expectRv(m->C_Logout(rw), CKR_OK, "C_Logout");
    });
  } else {
    c.report.skip("so-login", "security officer login",
                  c.e.soLogin ? "no SO PIN given" : "so_login is not expected");
  }

  c.report.rule("logout-on-last-close", "Closing the last session logs the application out", [&](Rule& r) {
    {
      // The inner block ends this session while the user is still logged in, with no C_Logout. It
      // has to be the only one open, since any other session would rightly keep the login alive.
      Session s(m, c.slot, false);
      if (!r.expectRv(s.openRv(), CKR_OK, "C_OpenSession")) return;
      if (!r.expectRv(login(m, s, CKU_USER, pin), CKR_OK, "C_Login")) return;
    }
    Session s(m, c.slot, false);
    if (!r.expectRv(s.openRv(), CKR_OK, "C_OpenSession")) return;
    expectState(r, s, CKS_RO_PUBLIC_SESSION, "after the last session closed while logged in");
    // Logging in again confirms what the state suggests: a module that kept the login answers
    // CKR_USER_ALREADY_LOGGED_IN.
    CK_RV rv = login(m, s, CKU_USER, pin);
    r.expectRv(rv, CKR_OK, "C_Login after the last session closed");
    // Logs out in that case too, so that a failure here does not carry a login over into the
    // object rules.
    if (rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) m->C_Logout(s);
  });
}

// Must be the last group: C_Finalize ends all sessions, and the rule leaves the library finalised.
void finalize(Context& c) {
  const Module& m = c.m;
  c.report.rule("finalize", "C_Finalize ends the library; it can be initialised again", [&](Rule& r) {
    // As wide as a slot ID and naming none: a module that reads a slot pointer there stays within it.
    CK_ULONG reserved = ~CK_ULONG(0);
    // The refused call must leave the library running, as the next line expects a proper
    // C_Finalize to succeed.
    r.expectRv(m->C_Finalize(&reserved), CKR_ARGUMENTS_BAD, "C_Finalize(non-NULL)");
    if (!r.expectRv(m->C_Finalize(nullptr), CKR_OK, "C_Finalize")) return;
    CK_INFO info;
    r.expectRv(m->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED, "C_GetInfo after C_Finalize");
    if (!r.expectRv(m.initialize(), CKR_OK, "C_Initialize after C_Finalize")) return;
    CK_RV rv;
    // Finding the token again shows that the second initialisation brought the slots back and did
    // not merely return CKR_OK.
    r.check(findToken(m, c.o.token, rv).has_value(), "the token is not found again after re-initialisation");
    r.expectRv(m->C_Finalize(nullptr), CKR_OK, "the last C_Finalize");
  });
}

}  // namespace

// Lets a rule bow out when a function it depends on is marked unsupported. The first such function
// marks the rule as skipped and gives false, upon which the caller has to return at once; an empty
// list gives true.
bool Context::needs(Rule& r, std::initializer_list<const char*> functions) const {
  for (const char* f : functions)
    if (!e.supports(f)) {
      r.skip(std::string(f) + " is marked unsupported");
      return false;
    }
  return true;
}

// The order is fixed: the frame rules surround C_Initialize, the token must be found before any
// rule that uses c.slot, and finalize() comes last. A failed initialisation or a missing token is
// fatal, because the remaining rules would only repeat the same failure.
void runConformance(Context& c) {
  frameBeforeInitialize(c);
  const CK_RV rv = c.m.initialize();
  if (rv != CKR_OK) {
    c.report.fatal("initialize", "C_Initialize returned " + rvName(rv));
    return;
  }
  frameAfterInitialize(c);
  CK_RV findRv;
  auto slot = findToken(c.m, c.o.token, findRv);
  if (!slot) {
    // A mistyped label is the usual cause: the labels there are say so.
    std::string present;
    CK_RV listRv;
    for (CK_SLOT_ID s : slotList(c.m, true, listRv)) {
      CK_TOKEN_INFO info{};
      // Tokens that cannot be read or are not initialised are left out, as they have no label that
      // a user could have meant.
      if (c.m->C_GetTokenInfo(s, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED))
        present += (present.empty() ? "" : ", ") + ("\"" + trimmed(info.label, sizeof info.label) + "\"");
    }
    // Gives the most specific reason: the error of the search if there was one, else that no
    // initialised token exists, else the labels found, such as "A", "B".
    c.report.fatal("token", c.o.token.describe() + " is not present (" +
                                (findRv != CKR_OK  ? rvName(findRv)
                                 : present.empty() ? std::string("no slot holds an initialised token")
                                                   : "the tokens present: " + present) +
                                ")");
    // The library is initialised by now, so this early exit has to end it; finalize() is not
    // reached.
    c.m->C_Finalize(nullptr);
    return;
  }
  // Everything below reads the slot from the context, so it must be set before the first of these
  // groups runs.
  c.slot = *slot;
  slotsAndTokens(c);
  mechanisms(c);
  functionSupport(c);
  sessions(c);
  logins(c);
  objectRules(c);
  operationRules(c);
  finalize(c);
}

}  // namespace p11suite
