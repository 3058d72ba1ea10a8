/*
 * Installs an accept check that looks up which local user owns the other end of a connection, and
 * lets in those mayCall approves. Refusals pass through gRefusals, which limits how often one user
 * is reported, and then go to both the event log and the error output.
 */
#include "webapi/peercheck.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "plat/peeruser.h"
#include "plat/process.h"
#include "tq_httpd.h"
#include "webapi/console.h"
#include "webapi/eventlog.h"

namespace webapi {
namespace {

using plat::userText;

// Whom the rule serves beside the program's own user.
std::string servedBeside() {
  // Without root rights the text names root as the other user served; with them it names the seat
  // user, if there is one with an id above 0.
  if (geteuid() != 0) return ", of root";
  const int seat = plat::servedSeatUser();
  return seat > 0 ? " and of " + userText(seat) + ", the user at the seat" : "";
}

plat::RefusalNotes gRefusals;

void tellRefusal(int uid, const sockaddr* peer) {
  if (!gRefusals.tell(uid)) return;
  // These placeholders stand when no peer address is given.
  char ip[INET6_ADDRSTRLEN] = "?";
  std::string from = "?:0";
  if (peer && peer->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(peer);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    from = std::string("[") + ip + "]:" + std::to_string(ntohs(a->sin6_port));
  } else if (peer) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(peer);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    from = std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
  }
  const std::string text = "A connection of " + userText(uid) + " from " + from +
                           " was refused: the program answers only the clients of " +
                           userText(static_cast<int>(geteuid())) + servedBeside() +
                           " (further refusals of this user are not told for a minute)";
  reportEvent(text, kRecordError);
  sayFailure(text);
}

int acceptOwnUser(hs_conn*, int sock, const sockaddr* peer) {
  int uid = plat::localPeerUid(sock);
  // A negative uid means the owner could not be found; that connection is refused and reported
  // like any other.
  if (uid >= 0 && mayCall(uid)) return 1;
  tellRefusal(uid, peer);
  return 0;
}

}  // namespace

// The rule every local service of the suite follows.
bool mayCall(int uid) { return plat::mayServe(uid); }

void answerOwnUserOnly(hs_manager* mgr) {
  // The check covers this manager alone, so each manager needs its own call.
  if (mgr) mgr->accept_check = acceptOwnUser;
}

}  // namespace webapi
