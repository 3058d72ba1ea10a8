#include "tq_frame.h"

#include <cstdlib>

#include "app.h"
#include "webapi/eventlog.h"
#include "webapi/reply.h"
#include "webapi/resultcodes.h"
#include "webapi/textutil.h"

namespace webapi {

MethodCall::MethodCall(hs_conn* nc, hs_http_msg* hm, const char* name) : nc_(nc), hm_(hm), name_(name) {
  writeLog(0, kRecordInformation, name_ + " is started");
}

MethodCall::~MethodCall() { std::free(toks_); }

bool MethodCall::tokenize() {
  std::free(toks_);
  toks_ = nullptr;
  if (!hm_ || hm_->body.len == 0xFFFFFFFFu || !hm_->body.p) return false;
  toks_ = json_tokenize(hm_->body.p, hm_->body.len);
  return toks_ != nullptr;
}

const json_tok* MethodCall::find(const std::string& path) const {
  return toks_ ? json_find(path.c_str(), toks_) : nullptr;
}

std::string MethodCall::text(const json_tok* t) { return t ? std::string(t->ptr, t->len) : std::string(); }

int MethodCall::copyText(const json_tok* t, std::string& out, size_t maxLength, bool required) const {
  if (!t) return required ? kBadInputJson : 0;
  if (t->len > maxLength) return kBadInputJson;
  out = text(t);
  return 0;
}

int MethodCall::number(const json_tok* t, int& out, int minimum, int maximum, int refusedCode) const {
  if (!t) return 0;
  int v = 0;
  if (str2int(t->ptr, static_cast<int>(t->len), v, minimum, maximum) != 0) return refusedCode;
  out = v;
  return 0;
}

int MethodCall::textArray(const std::string& member, int maxCount, size_t maxLength, std::string* out,
                          int& count) const {
  count = 0;
  for (int i = 0; i < maxCount; ++i) {
    const json_tok* t = find(member + "[" + std::to_string(i) + "]");
    if (!t) break;
    if (t->len > maxLength) return kBadInputJson;
    out[i] = text(t);
    count = i + 1;
  }
  return 0;
}

std::string MethodCall::where(int line) const { return locationTag(line, "tq_webmthod", name_); }

void MethodCall::logResult(int code, int line, const std::string& message) const {
  std::string loc = where(line);
  std::string text = message.empty() ? resultMessage(code, &loc) : prefixWithLocation(message, &loc);
  writeLog(code, code == 0 ? kRecordInformation : kRecordError, text);
}

void MethodCall::reply(const std::string& body) const { sendReply(nc_, jsonReply(app().replyOrigin, body)); }

void MethodCall::replyShort(int code) const { reply(shortReplyBody(code, resultMessage(code))); }

}  // namespace webapi
