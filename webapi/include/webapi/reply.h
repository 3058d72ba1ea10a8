// Reply building shared by the three web API programs. Every text that goes into a JSON reply is
// escaped here, and every reply's Content-Length is that of the body actually sent.
#pragma once
#include <initializer_list>
#include <string>

struct hs_conn;

namespace webapi {

// JSON string contents: quote, backslash and control bytes escaped; bytes that are not part of
// well-formed UTF-8 become \u00XX of their Latin-1 reading.
std::string jsonEscape(const std::string& text);

// One argument of jsonFormat: a whole number for %d, a text for %s (escaped when inserted).
class JsonArg {
 public:
  JsonArg(int v) : isText_(false), number_(v) {}
  JsonArg(long v) : isText_(false), number_(v) {}
  JsonArg(const char* s) : isText_(true), text_(s ? s : "") {}
  JsonArg(const std::string& s) : isText_(true), text_(s) {}
  bool isText() const { return isText_; }
  long number() const { return number_; }
  const std::string& text() const { return text_; }

 private:
  bool isText_;
  long number_ = 0;
  std::string text_;
};

// Fills a reply template whose only markers are %d, %ld and %s ("%%" is a percent sign). Texts are
// escaped; a marker without an argument, or an argument of the wrong kind, inserts nothing.
std::string jsonFormat(const char* pattern, std::initializer_list<JsonArg> args);

// "{ \"tq_opErrorCode\": <code>,  \"tq_opErrorMessage\": \"<message>\" }"
std::string shortReplyBody(int code, const std::string& message);

// Complete HTTP replies. The origin is the value of Access-Control-Allow-Origin ("*" when the origin
// check is off); it travels as data, never as part of a format.
std::string jsonReply(const std::string& origin, const std::string& body);
std::string htmlReply(const std::string& origin, const std::string& body);
// The fixed template for the origin refusal: "*" without the trailing blank of the others.
std::string anyOriginJsonReply(const std::string& body);

void sendReply(hs_conn* nc, const std::string& reply);

}  // namespace webapi
