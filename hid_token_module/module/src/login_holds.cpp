#include "login_holds.h"

#include "token.h"

namespace hidp11 {
namespace {

std::string hold_path(const std::string& token_id, int type) {
  return plat::holderFilePath("Global\\HidTokenLogin." + token_id + (type == LOGIN_SO ? ".so" : ".user"),
                              ".login");
}

// No live process holds that object; one whose holders all died is removed on the way.
bool nobody_holds(const std::string& token_id, int type) {
  return plat::removeIfAbandoned(hold_path(token_id, type));
}

}  // namespace

bool login_holds::held(const std::string& token_id, int type) { return !nobody_holds(token_id, type); }

bool login_holds::nobody_logged_in(const std::string& token_id) {
  return nobody_holds(token_id, LOGIN_USER) && nobody_holds(token_id, LOGIN_SO);
}

bool login_holds::take(const std::string& token_id, int type) {
  return hold_.create(hold_path(token_id, type), false);
}

}  // namespace hidp11
