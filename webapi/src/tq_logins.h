// Token logins kept for the page that made them. A login belongs to the origin of the request that
// made it (requests without one share "no origin"). A method of another origin that may use the token's
// login finds the token as if no login were kept: the token ends the earlier page's login first, and
// that page's login is made again with its PIN when it next calls (on the same token only; once the token
// refused one kept PIN, no kept PIN of any page is tried on it again). A kept login whose token session is
// gone (the token was pulled and put back) is no login any more. A login of a page without an origin of its
// own ("null", which every such page sends) is never kept: it ends with the call that made it.
#pragma once
#include <string>

namespace webapi {

// Before such a method: the signing state and the token hold the caller's own login, or none.
void enterCallerLogin(const std::string& origin);
// After it: the login the method left (none when it logged out) is the caller's.
void leaveCallerLogin();

}  // namespace webapi
