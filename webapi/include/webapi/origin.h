// Origin check of the web API programs and the bridge page that "TQ_BrowserCompatible" serves.
#pragma once
#include <string>

struct hs_conn;
struct hs_http_msg;

namespace webapi {

// The origin a request names: its Origin header, else its Referer reduced to scheme://host[:port];
// empty when it has neither. Case is kept as sent.
std::string requestOrigin(hs_http_msg* hm);

struct OriginSettings {
  bool httpOn = false, httpsOn = false;
  std::string httpPort, httpsPort;  // the ports the listeners use
};

// Adds the program's own localhost origins (http and https on localhost and 127.0.0.1 at its
// ports) to the ";"-separated list unless already there.
void addLocalOrigins(std::string& allowedList, const OriginSettings& settings);

// The page a request comes from: its origin, or, for a request of the bridge page (whose origin is
// the program's own), the sender the bridge names in its "tq_sender" query member.
std::string callerOrigin(hs_http_msg* hm, const std::string& origin, const OriginSettings& settings);

enum OriginVerdict { kOriginDenied = 0, kOriginAccepted = 1 };
// 1 and the accepted origin, 0 (refused: socket error, peer off loopback, no exact match), or 2036
// when the list is empty.
int checkOrigin(hs_conn* nc, hs_http_msg* hm, std::string& allowedList, const OriginSettings& settings,
                std::string& origin);

// The bridge page with its list of accepted senders (";"-separated; empty accepts any sender).
std::string bridgePage(const std::string& allowedList);
// The page served instead when the origin was refused: it answers each message with the refusal.
std::string refusalBridgePage(const std::string& refusalBody);

// Sends the origin refusal (2029): the refusal bridge page for a bridge request, else the short reply
// readable by any origin.
void sendOriginRefusal(hs_conn* nc, hs_http_msg* hm);

}  // namespace webapi
