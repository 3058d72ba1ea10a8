// The frame every web method shares: start record, JSON body, members, result record, one reply.
#pragma once
#include <string>

#include "tq_httpd.h"
#include "tq_json.h"

namespace webapi {

class MethodCall {
 public:
  MethodCall(hs_conn* nc, hs_http_msg* hm, const char* name);
  ~MethodCall();
  MethodCall(const MethodCall&) = delete;
  MethodCall& operator=(const MethodCall&) = delete;

  const std::string& name() const { return name_; }
  // Tokenizes the body; false when it is not one JSON object.
  bool tokenize();
  // The member's token, null when absent.
  const json_tok* find(const std::string& path) const;
  static std::string text(const json_tok* t);
  // Copies a text member. 2005 when required and absent, or longer than maxLength; 0 otherwise
  // (an absent optional member leaves out unchanged).
  int copyText(const json_tok* t, std::string& out, size_t maxLength, bool required) const;
  // Converts a present member with str2int; refusals give refusedCode (str2int logs its own).
  int number(const json_tok* t, int& out, int minimum, int maximum, int refusedCode) const;
  // Elements "<member>[0]" ... while present, at most maxCount, each at most maxLength characters
  // (2005 beyond that).
  int textArray(const std::string& member, int maxCount, size_t maxLength, std::string* out,
                int& count) const;

  std::string where(int line) const;
  // Logs code with its located message (error when not 0, information otherwise).
  void logResult(int code, int line, const std::string& message = "") const;
  // Queues the JSON reply under this request's origin.
  void reply(const std::string& body) const;
  // "{ code, message }" with the message of the code.
  void replyShort(int code) const;

 private:
  hs_conn* nc_;
  hs_http_msg* hm_;
  std::string name_;
  json_tok* toks_ = nullptr;
};

}  // namespace webapi
