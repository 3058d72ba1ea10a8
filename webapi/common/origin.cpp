/*
 * Decides whether a request comes from a permitted web origin on this machine, and builds the
 * bridge page that turns window messages into POSTs. checkOrigin wants a socket without a pending
 * error, a loopback peer and an Origin or Referer found in the list, to which addLocalOrigins adds
 * the service's own addresses. A POST from the bridge carries the service's own origin, so the
 * script names the real sender in tq_sender and callerOrigin reads it back. sendOriginRefusal
 * gives a denial in the form the requested path calls for.
 */
#include "webapi/origin.h"

#include <sys/socket.h>

#include <cstring>
#include <vector>

#include "tq_httpd.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

std::string refText(const hs_strref* r) { return r ? std::string(r->p, r->len) : std::string(); }

// Entries are compared whole and byte for byte, so a different port, scheme or letter case is a
// different origin.
bool listHas(const std::string& list, const std::string& entry) {
  for (const std::string& e : splitString(list, ";"))
    if (e == entry) return true;
  return false;
}

// Text placed inside a double-quoted script string: nothing in it can end the string or the script.
std::string scriptString(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '<' || c == '>' || c < 0x20) {
      // "<" becomes \x3c, so a "</script>" inside the text cannot close the script element around
      // it.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The shared script of both bridge pages. Answers go back to the sender's own origin only.
const char kBridgeHead[] = "<html><head><script>\nvar validOriginsStr = \"";
// Begins by closing the string that kBridgeHead opened; the escaped list goes between the two. It
// stops inside onMessage, so whatever follows must finish that function and close its brace. A
// message is the URL, the parameters and an id joined by "#@!", and one with fewer than three
// parts is ignored.
const char kBridgeScript[] = R"JS(";
function isValidOrigin(o) {
  if (validOriginsStr === "") return true;
  var list = validOriginsStr.split(";");
  for (var i = 0; i < list.length; i++) if (list[i] !== "" && list[i] === o) return true;
  return false;
}
function answer(source, origin, text, id) { source.postMessage(text + "#@!" + id, origin); }
// The sender is the bridge's to name: whatever the URL the message gives says of it (a member of that
// name, a fragment the bridge's member would follow, a name split by what the browser takes out of a
// URL) goes before the bridge's own member is added.
function withSender(url, origin) {
  url = String(url).replace(/[\t\n\r]/g, "");
  var hash = url.indexOf("#");
  if (hash >= 0) url = url.substring(0, hash);
  var q = url.indexOf("?");
  var members = q < 0 ? [] : url.substring(q + 1).split("&"), kept = [];
  for (var i = 0; i < members.length; i++)
    if (members[i] !== "" && members[i].split("=")[0] !== "tq_sender") kept.push(members[i]);
  kept.push("tq_sender=" + encodeURIComponent(origin));
  return (q < 0 ? url : url.substring(0, q)) + "?" + kept.join("&");
}
function invoke(url, params, done) {
  var m = /MSIE (\d+)/.exec(navigator.userAgent);
  if (m && parseInt(m[1], 10) <= 9 && window.XDomainRequest) {
    var x = new XDomainRequest();
    x.onload = function () { done(x.responseText); };
    x.onerror = function () { alert("There is a problem in communicating with the \"TQ_Service\""); };
    x.open("POST", url);
    x.send(params);
    return;
  }
  if (window.XMLHttpRequest) {
    var r = new XMLHttpRequest();
    r.onreadystatechange = function () {
      if (r.readyState !== 4) return;
      if (r.status === 200) done(r.responseText);
      else if (r.status === 0) alert("There is a problem in communicating with the \"TQ_Service\"");
      else alert("Invocation Errors Occurred");
    };
    r.open("POST", url, true);
    r.send(params);
    return;
  }
  alert("no XDR");
}
function onMessage(e) {
  var source = e.source, origin = e.origin;
  if (!source) return;
  var parts = String(e.data).split("#@!");
  if (parts.length < 3) return;
)JS";
// The serving end of onMessage: the id in parts[2] is sent back with the answer, so the page can
// match it to its request.
const char kBridgeServe[] = R"JS(  if (!isValidOrigin(origin)) {
    alert("The Domain does not have valid permission to access to service");
    return;
  }
  invoke(withSender(parts[0], origin), parts[1], function (text) { answer(source, origin, text, parts[2]); });
}
)JS";
const char kBridgeTail[] =
    R"JS(if (window.addEventListener) window.addEventListener("message", onMessage, false);
else if (window.attachEvent) window.attachEvent("onmessage", onMessage);
</script></head><body></body></html>
)JS";

}  // namespace

std::string requestOrigin(hs_http_msg* hm) {
  if (hs_strref* o = hs_find_header(hm, "Origin")) return trimWhite(refText(o));
  if (hs_strref* r = hs_find_header(hm, "Referer")) {
    std::string v = trimWhite(refText(r));
    size_t slashes = 0;
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i] == '/' && ++slashes == 3) return v.substr(0, i);
    return v;
  }
  return {};
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the query's one member of that name, percent-decoded; false when there is none, more
// than one, or it is malformed.
bool queryValue(const std::string& query, const std::string& name, std::string& value) {
  const std::vector<std::string> members = splitString(query, "&");
  const std::string* found = nullptr;
  for (const std::string& pair : members) {
    // The "=" is part of the comparison, so a longer name such as tq_sender2 does not match
    // tq_sender.
    if (pair.compare(0, name.size() + 1, name + "=") != 0) continue;
    if (found) return false;
    found = &pair;
  }
  if (!found) return false;
  const std::string& pair = *found;
  value.clear();
  for (size_t i = name.size() + 1; i < pair.size(); ++i) {
    if (pair[i] != '%') {
      value += pair[i] == '+' ? ' ' : pair[i];
      continue;
    }
    // Both digits must lie inside the member, so a trailing "%4" fails. For "%3A", hi is 3 and lo
    // is 10, giving 58, a colon.
    int hi = i + 2 < pair.size() ? hexValue(pair[i + 1]) : -1, lo = hi < 0 ? -1 : hexValue(pair[i + 2]);
    if (lo < 0) return false;
    value += static_cast<char>(hi * 16 + lo);
    // Steps over the two digits; the loop's own increment passes the percent sign.
    i += 2;
  }
  return true;
}

// A peer on the loopback network: 127.0.0.0/8, or ::1 (and an IPv4 one mapped into IPv6).
bool loopbackPeer(const hs_conn* nc) {
  // The address is kept in network byte order, so its first byte in memory is the first octet on
  // any machine.
  if (nc->peer.sin_family == AF_INET)
    return reinterpret_cast<const unsigned char*>(&nc->peer.sin_addr.s_addr)[0] == 127;
  if (nc->peer6.sin6_family != AF_INET6) return false;
  const in6_addr& a = nc->peer6.sin6_addr;
  // A mapped address holds its IPv4 octets in bytes 12 to 15.
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

}  // namespace

std::string callerOrigin(hs_http_msg* hm, const std::string& origin, const OriginSettings& settings) {
  std::string own, sender;
  addLocalOrigins(own, settings);
  // tq_sender is believed only when the request comes from the service's own origin, as the
  // bridge's do. From any other page it is ignored, or that page could name an origin not its own.
  if (origin.empty() || !listHas(own, origin)) return origin;
  if (!queryValue(refText(&hm->query_string), "tq_sender", sender) || sender.empty()) return origin;
  return sender;
}

void addLocalOrigins(std::string& list, const OriginSettings& s) {
  // Entries already present are skipped, so calling this again on the same list does not make it
  // grow.
  auto add = [&](const std::string& origin) {
    if (listHas(list, origin)) return;
    if (!list.empty()) list += ";";
    list += origin;
  };
  for (const char* host : {"localhost", "127.0.0.1"}) {
    if (s.httpsOn) add(std::string("https://") + host + ":" + s.httpsPort);
    if (s.httpOn) add(std::string("http://") + host + ":" + s.httpPort);
  }
}

int checkOrigin(hs_conn* nc, hs_http_msg* hm, std::string& list, const OriginSettings& settings,
                std::string& origin) {
  origin.clear();
  int err = 0;
  socklen_t len = sizeof err;
  if (nc->sock < 0 || getsockopt(nc->sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
    return kOriginDenied;
  if (!loopbackPeer(nc)) return kOriginDenied;
  // This changes the caller's list, and the additions stay there even if the request is then
  // denied. The list is empty afterwards only if it came in empty and both protocols are off.
  addLocalOrigins(list, settings);
  if (list.empty()) return kNoValidOrigin;
  std::string sent = requestOrigin(hm);
  if (sent.empty() || !listHas(list, sent)) return kOriginDenied;
  origin = sent;
  return kOriginAccepted;
}

// An empty list makes the script's isValidOrigin accept every sender.
std::string bridgePage(const std::string& allowedList) {
  return kBridgeHead + scriptString(allowedList) + kBridgeScript + kBridgeServe + kBridgeTail;
}

// Finishes onMessage with a fixed answer in place of kBridgeServe: each complete message gets the
// refusal text under its own id, and nothing is forwarded to the service.
std::string refusalBridgePage(const std::string& refusalBody) {
  return kBridgeHead + std::string(kBridgeScript) + "  answer(source, origin, \"" +
         scriptString(refusalBody) + "\", parts[2]);\n}\n" + kBridgeTail;
}

void sendOriginRefusal(hs_conn* nc, hs_http_msg* hm) {
  std::string body = shortReplyBody(kOriginRefused, resultMessage(kOriginRefused));
  static const char kBridgePath[] = "/MirabexWebAPI/TQ_BrowserCompatible";
  // A page that loads the bridge listens for window messages and could not read a JSON body, so it
  // gets a bridge that answers with the refusal.
  if (hs_strref_compare(kBridgePath, &hm->uri) == 0) {
    sendReply(nc, htmlReply("*", refusalBridgePage(body)));
    return;
  }
  sendReply(nc, anyOriginJsonReply(body));
}

}  // namespace webapi
