// The logins that processes hold on one token, counted across processes. The token's security state
// is one for every process that works it, while each process has a login of its own: so a process that
// is logged in holds a named object of the token's (one name for user logins, one for the security
// officer's), taken before the PIN goes to the token and given back at logout, at finalisation, at exit
// and when the token goes; the kernel gives back the holds of a process that dies. The token's state
// may be cleared only when no process holds a login any more, and must be whenever that is found.
//
// The holds are the user's own: created owner-only, and a file of that name that another user made (or
// that others may open) is never joined nor counted, so another user can neither keep the token
// verified nor keep this user from logging in with a lock of theirs.
//
// Callers run these inside the smart-key API's mutex (skapi::api_scope), so that a look at the holds
// and what the token is told next are one step for every process.
#pragma once

#include <plat/objectlife.h>

#include <string>

namespace hidp11 {

class login_holds {
 public:
  // True when a live process of this user holds a login of that type (LOGIN_USER or LOGIN_SO) on the
  // token; a hold whose holders all died is removed on the way.
  static bool held(const std::string& token_id, int type);
  // True when no live process holds a login of either type on the token.
  static bool nobody_logged_in(const std::string& token_id);

  // Joins the holders of that type; false (with a line in the module's log) when the hold cannot be
  // taken.
  bool take(const std::string& token_id, int type);
  // Gives this process's hold back (the last holder of a name removes it).
  void give_back() { hold_.release(); }

 private:
  plat::ObjectHold hold_;
};

}  // namespace hidp11
