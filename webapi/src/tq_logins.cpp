#include "tq_logins.h"

#include <iterator>
#include <map>

#include "app.h"
#include "kmtvxe/kmtvxe.h"
#include "tq_flows.h"
#include "tq_tokens.h"
#include "webapi/eventlog.h"

namespace webapi {
namespace {

// What a page's login leaves in the signing state, kept while other pages call.
struct KeptLogin {
  int slot = -1, userType = 1, signerSlot = -1, loginEntry = -1;
  std::string pin;
  std::string token;  // "<label>::<serial>" of the slot when the login was made
  unsigned long used = 0;
};

// Pages whose logins are kept; past it the one unused longest is forgotten.
constexpr size_t kMaxKept = 16;

struct Logins {
  std::map<std::string, KeptLogin> byOrigin;
  std::string caller;
  // The origin whose login the signing state (and the token) holds, once any method used it.
  std::string holder;
  bool held = false;
  unsigned long clock = 0;
};

Logins& logins() {
  static Logins l;
  return l;
}

void forget(std::map<std::string, KeptLogin>::iterator it) {
  wipe(it->second.pin);
  logins().byOrigin.erase(it);
}

void clearLogin(SignSession& s) {
  s.loggedSlot = s.signerSlot = s.loginEntry = -1;
  s.loggedUserType = 1;
  wipe(s.loginPin);
  for (CertificateEntry& row : app().entries) wipe(row.pin);
}

enum class Restored { Yes, NotThere, Refused };

// Logs the kept login in again, on the token it was made on only: a PIN is never tried on another.
Restored restore(const KeptLogin& k) {
  std::string token;
  if (k.pin.empty() || tokenInfoOf(k.slot, token) != 0 || token != k.token) return Restored::NotThere;
  auto login = app().core.fn<login_fn>("login");
  int status = 0;
  return login && login(k.userType, k.slot, k.pin.c_str(), &status) == 0 && status == 0 ? Restored::Yes
                                                                                        : Restored::Refused;
}

// Whether the token session of the slot's login still stands (a token pulled and put back has lost it).
bool sessionAlive(int slot) {
  auto info = app().core.fn<getTokenSessionInfo_fn>("getTokenSessionInfo");
  int block[10] = {0};
  int status = 0;
  if (!info || info(slot, block, &status) != 0) return true;  // the method itself answers a missing export
  // A session the token lost is answered from a new one, which holds no login (public states 0 and 2).
  return status == 0 && block[2] != 0 && block[2] != 2;
}

// The token refused a kept PIN (changed elsewhere, or the token locked it): no kept PIN of any page is
// tried on it again, for each try would spend one of the token's few.
void forgetToken(const std::string& token) {
  auto& kept = logins().byOrigin;
  for (auto it = kept.begin(); it != kept.end();) {
    auto next = std::next(it);
    if (it->second.token == token) forget(it);
    it = next;
  }
}

// The origin of a page that has none of its own (a local file, a sandboxed frame): every such page
// sends the same "null", so a login kept for it would be any such page's.
bool opaque(const std::string& origin) { return origin == "null"; }

}  // namespace

void enterCallerLogin(const std::string& origin) {
  Logins& l = logins();
  l.caller = origin;
  SignSession& s = app().signSession;
  if (l.held && l.holder == origin && !opaque(origin)) {
    if (s.loggedSlot == -1 || sessionAlive(s.loggedSlot)) return;
    // The token was pulled (or its session closed) under the kept login: there is none any more, and the
    // call meets the login path as a page without one would.
    writeLog(0, kRecordInformation,
             "The kept login of " + (origin.empty() ? "no origin" : origin) +
                 " has ended: its token session is gone");
    if (auto logout = app().core.fn<logout_fn>("logout")) {
      int status = 0;
      logout(s.loggedSlot, &status);  // the core library lets go of the lost session too
    }
    clearLogin(s);
    auto it = l.byOrigin.find(origin);
    if (it != l.byOrigin.end()) forget(it);
    return;
  }
  // Whatever the other page left logged in ends on the token for this caller (any slot: it may have
  // logged in to more than one); that page keeps what logs it in again.
  if (l.held) logoutToken(1, 0);
  clearLogin(s);
  l.held = true;
  l.holder = origin;
  auto it = l.byOrigin.find(origin);
  if (it == l.byOrigin.end()) return;
  const KeptLogin& k = it->second;
  const Restored restored = restore(k);
  if (restored != Restored::Yes) {
    writeLog(0, kRecordInformation,
             "The kept login of " + (origin.empty() ? "no origin" : origin) +
                 " has ended: its token no longer takes it");
    if (restored == Restored::Refused) return forgetToken(std::string(k.token));
    return forget(it);
  }
  s.loggedSlot = k.slot;
  s.loggedUserType = k.userType;
  s.signerSlot = k.signerSlot;
  s.loginEntry = k.loginEntry;
  s.loginPin = k.pin;
}

void leaveCallerLogin() {
  Logins& l = logins();
  SignSession& s = app().signSession;
  auto it = l.byOrigin.find(l.caller);
  if (s.loggedSlot != -1 && opaque(l.caller)) {
    // Nothing tells the next caller of that origin from this one: its login ends with its call.
    logoutToken(1, 0);
    clearLogin(s);
    l.held = false;
  }
  if (s.loggedSlot == -1) {
    if (it != l.byOrigin.end()) forget(it);
    return;
  }
  if (it == l.byOrigin.end()) {
    if (l.byOrigin.size() >= kMaxKept) {
      auto oldest = l.byOrigin.begin();
      for (auto i = l.byOrigin.begin(); i != l.byOrigin.end(); ++i)
        if (i->second.used < oldest->second.used) oldest = i;
      forget(oldest);
    }
    it = l.byOrigin.emplace(l.caller, KeptLogin()).first;
  }
  KeptLogin& k = it->second;
  if (k.token.empty() || k.slot != s.loggedSlot || k.pin != s.loginPin) tokenInfoOf(s.loggedSlot, k.token);
  k.slot = s.loggedSlot;
  k.userType = s.loggedUserType;
  k.signerSlot = s.signerSlot;
  k.loginEntry = s.loginEntry;
  k.pin = s.loginPin;
  k.used = ++l.clock;
}

}  // namespace webapi
