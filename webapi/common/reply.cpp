/*
 * Builds whole HTTP replies as single strings: head writes the status line and headers, the reply
 * functions append the body, and sendReply queues the bytes. The status is always 200, so a
 * failure shows only in the body's code. JSON text arguments go through jsonEscape inside
 * jsonFormat, so callers pass them unescaped.
 */
#include "webapi/reply.h"

#include <cstdio>

#include "tq_httpd.h"
#include "webapi/textutil.h"

namespace webapi {
namespace {

std::string head(const std::string& origin, bool blankAfterOrigin, const char* type, size_t length) {
  std::string h =
      "HTTP/1.1 200 OK\r\nCache-Control:  no-store, no-cache, must-revalidate\r\nPragma: no-cache\r\n"
      "Access-Control-Allow-Origin: ";
  // A header value never carries a line break: an origin holding one is cut there.
  h += origin.substr(0, origin.find_first_of("\r\n"));
  // White space at the end of a header value is not part of it, so the blank changes the bytes
  // sent but not the origin a browser reads.
  if (blankAfterOrigin) h += ' ';
  h += "\r\nContent-Length: " + std::to_string(length) + "\r\nContent-Type: " + type + "\r\n\r\n";
  return h;
}

}  // namespace

std::string jsonEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  char buf[8];
  // The loop has no increment: each branch moves i by the bytes it used, which may be several for
  // a UTF-8 character.
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      if (c == '\n')
        out += "\\n";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\t')
        out += "\\t";
      else {
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      }
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      size_t len = utf8SequenceLength(s + i, n - i);
      if (len == 0) {
        // A byte outside well-formed UTF-8 is read as Latin-1.
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
        ++i;
      } else {
        out.append(text, i, len);
        i += len;
      }
    }
  }
  return out;
}

std::string jsonFormat(const char* pattern, std::initializer_list<JsonArg> args) {
  std::string out;
  auto arg = args.begin();
  for (const char* p = pattern; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == '%') {
      out += '%';
      continue;
    }
    // The length letter is skipped, so "%ld" acts as "%d".
    if (*p == 'l') ++p;
    if (*p != 'd' && *p != 's') {
      // A pattern ending in "%" must stop here, or the loop's increment would step past its
      // closing zero. Another unknown letter writes nothing and uses no argument.
      if (!*p) break;
      continue;
    }
    if (arg != args.end()) {
      // An argument of the wrong kind writes nothing but is still used up, so those after it keep
      // their places.
      if (*p == 'd' && !arg->isText())
        out += std::to_string(arg->number());
      else if (*p == 's' && arg->isText())
        out += jsonEscape(arg->text());
      ++arg;
    }
  }
  return out;
}

std::string shortReplyBody(int code, const std::string& message) {
  return jsonFormat("{ \"tq_opErrorCode\": %d,  \"tq_opErrorMessage\": \"%s\" }", {code, message});
}

std::string jsonReply(const std::string& origin, const std::string& body) {
  return head(origin, true, "application/json", body.size()) + body;
}

std::string htmlReply(const std::string& origin, const std::string& body) {
  return head(origin, true, "text/html", body.size()) + body;
}

std::string anyOriginJsonReply(const std::string& body) {
  return head("*", false, "application/json", body.size()) + body;
}

void sendReply(hs_conn* nc, const std::string& reply) { hs_queue_bytes(nc, reply.data(), reply.size()); }

}  // namespace webapi
