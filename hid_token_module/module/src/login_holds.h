// The logins that processes hold on one token, counted across processes. The token's security state
// is one for every process that works it, while each process has a login of its own: so a process that
// is logged in holds a named object of the token's (one name for user logins, one for the security
// officer's), taken at a successful login and given back at logout, at finalisation and when the token
// goes; the kernel gives back the holds of a process that dies. The token's state may be cleared only
// when no process holds a login any more.
//
// Callers run these inside the smart-key API's mutex (skapi::api_scope), so that a look at the holds
// and what the token is told next are one step for every process.
#pragma once

#include <plat/objectlife.h>

#include <string>

namespace hidp11 {

class login_holds {
 public:
  // True when a process holds a login of that type (LOGIN_USER or LOGIN_SO) on the token; asked of
  // the type this process does not hold.
  static bool held(const std::string& token_id, int type);
  // True when no process holds a login of either type on the token.
  static bool nobody_logged_in(const std::string& token_id);

  // Joins the holders of that type; false when the hold could not be taken.
  bool take(const std::string& token_id, int type);
  // Gives this process's hold back (the last holder of a name removes it).
  void give_back() { hold_.release(); }

 private:
  plat::ObjectHold hold_;
};

}  // namespace hidp11
