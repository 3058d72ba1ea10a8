#include "login_holds.h"

#include <sys/stat.h>
#include <unistd.h>

#include "results.h"
#include "token.h"

namespace hidp11 {
namespace {

std::string hold_path(const std::string& token_id, int type) {
  return plat::holderFilePath("Global\\HidTokenLogin." + token_id + (type == LOGIN_SO ? ".so" : ".user"),
                              ".login");
}

// A file under a hold's name that is not this user's own: another user made it, or it is open to
// others. It is nobody's login of this user's, whatever locks it carries.
bool foreign(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) return false;
  module_log("a login hold that is not this user's own is not counted: " + path + " (owner uid " +
             std::to_string(st.st_uid) + ")");
  return true;
}

// No live process holds that object; one whose holders all died is removed on the way.
bool nobody_holds(const std::string& token_id, int type) {
  const std::string path = hold_path(token_id, type);
  return foreign(path) || plat::removeIfAbandoned(path);
}

}  // namespace

bool login_holds::held(const std::string& token_id, int type) { return !nobody_holds(token_id, type); }

bool login_holds::nobody_logged_in(const std::string& token_id) {
  return nobody_holds(token_id, LOGIN_USER) && nobody_holds(token_id, LOGIN_SO);
}

bool login_holds::take(const std::string& token_id, int type) {
  const std::string path = hold_path(token_id, type);
  if (hold_.create(path, /*ownerOnly=*/true)) return true;
  module_log("C_Login: the login hold " + path + " cannot be taken, so the login is refused");
  return false;
}

}  // namespace hidp11
