#include "login_holds.h"

#include "results.h"
#include "token.h"

namespace hidp11 {
namespace {

std::string hold_path(const std::string& token_id, int type) {
  return plat::holderFilePath("Global\\HidTokenLogin." + token_id + (type == LOGIN_SO ? ".so" : ".user"),
                              ".login");
}

// No live process of this user holds that object (holds live in the user's own folder, where no other
// user can put anything); one whose holders all died is removed on the way.
bool nobody_holds(const std::string& token_id, int type) {
  return plat::removeIfAbandoned(hold_path(token_id, type));
}

}  // namespace

bool login_holds::held(const std::string& token_id, int type) { return !nobody_holds(token_id, type); }

bool login_holds::nobody_logged_in(const std::string& token_id) {
  return nobody_holds(token_id, LOGIN_USER) && nobody_holds(token_id, LOGIN_SO);
}

bool login_holds::take(const std::string& token_id, int type) {
  const std::string path = hold_path(token_id, type);
  if (hold_.create(path)) return true;
  module_log("C_Login: the login hold " + path + " cannot be taken, so the login is refused");
  return false;
}

}  // namespace hidp11
